// The saved login against the sandbox's gnome-keyring-daemon on its private session bus,
// checked from outside with secret-tool where the item itself matters.
#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <thread>

#include "src/core/config.hpp"
#include "src/session/credential_store.hpp"
#include "tests/support/sandbox_support.hpp"

namespace ledgerkit::session {
namespace {

using test_support::run;

// Runs the saved-login functions against a real keyring and checks them from two sides: through
// their own return values, and through secret-tool as a separate client. SetUp gives each test an
// account address built from its name and empties the captured log, so tests sharing the keyring
// keep apart and log checks see just their own lines. TearDown clears what is left under that
// account. Tests that add a suffix to the account must remove those entries themselves.
class CredentialStoreTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        test_support::sandbox_state();
        m_account = fmt::format("https://api.{}.example/ledgerkit",
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        log().take();
    }
    void TearDown() override
    {
        // Whatever a test left behind, found the way another client would.
        run({ "secret-tool", "clear", "service", std::string(kIdentifier), "username", m_account });
    }

    static test_support::LogCapture& log() { return test_support::LogCapture::instance(); }

    // What secret-tool finds for our two attributes: one block per item.
    std::vector<std::string> items_from_outside() const
    {
        auto found = run({ "secret-tool", "search", "--all", "service", std::string(kIdentifier),
            "username", m_account });
        std::vector<std::string> items;
        // Standard error follows the whole of standard output here, so lines printed there without
        // a header of their own land in the last block. Tests that look inside a block therefore
        // first assert that there is exactly one.
        std::string text = found.out + found.err;
        std::regex header(R"(^\[/[^\]]*\]$)", std::regex::multiline);
        for (auto it = std::sregex_iterator(text.begin(), text.end(), header);
             it != std::sregex_iterator(); ++it) {
            // Searching from one past the header finds the next block's start. In
            // "[/a]\nx\n[/b]\ny\n" the first block is "[/a]\nx", without its final newline, and
            // the second runs to the end of the text.
            auto end = text.find("\n[", it->position() + 1);
            items.push_back(text.substr(it->position(),
                end == std::string::npos ? std::string::npos : end - it->position()));
        }
        return items;
    }

    // Writes an item as another program would: any attributes, any secret bytes.
    void store_from_outside(
        const std::string& secret, std::vector<std::string> extra_attributes = {}) const
    {
        std::vector<std::string> argv { "secret-tool", "store", "--label=written elsewhere",
            "service", std::string(kIdentifier), "username", m_account };
        // Attributes are name and value pairs, so the extra ones must come in even numbers.
        argv.insert(argv.end(), extra_attributes.begin(), extra_attributes.end());
        auto stored = run(argv, secret);
        ASSERT_EQ(stored.status, 0) << stored.err;
    }

    std::string m_account;
};

TEST_F(CredentialStoreTest, ReadingWithoutAnEntryGivesNoneAndLogsNothing)
{
    auto saved = read_saved_login(m_account);
    // The outer result tells whether the store could be asked, the inner optional whether it held
    // an entry. A missing entry must be a success holding nothing.
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_FALSE(*saved);
    EXPECT_TRUE(log().take().empty());
}

TEST_F(CredentialStoreTest, StoringTwiceLeavesOneItemWithTheSecondToken)
{
    ASSERT_TRUE(store_saved_login(m_account, "first.token.value"));
    // Shorter than the first token, 14 bytes against 17, so a leftover tail of the old secret
    // would show in the comparison.
    ASSERT_TRUE(store_saved_login(m_account, "second.token.v"));

    auto saved = read_saved_login(m_account);
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_EQ(*saved, "second.token.v");

    auto items = items_from_outside();
    ASSERT_EQ(items.size(), 1u);
    EXPECT_NE(items[0].find("\nattribute.service = com.ledgerkit.desktop\n"), std::string::npos)
        << items[0];
    EXPECT_NE(items[0].find(fmt::format("\nattribute.username = {}", m_account)), std::string::npos)
        << items[0];
    // The newlines on both sides make this match the whole line, not just a part of a longer
    // secret.
    EXPECT_NE(items[0].find("\nsecret = second.token.v\n"), std::string::npos) << items[0];
    // Exactly the two lookup attributes.
    std::regex attribute(R"(\nattribute\.)");
    // The distance between the two iterators is the number of matches; an additional attribute on
    // the item would make it 3.
    EXPECT_EQ(std::distance(std::sregex_iterator(items[0].begin(), items[0].end(), attribute),
                  std::sregex_iterator()),
        2)
        << items[0];
    EXPECT_TRUE(log().take().empty());
}

TEST_F(CredentialStoreTest, DeletingSucceedsWhetherOrNotThereIsAnEntry)
{
    // The first and last deletions find nothing and the middle one removes an entry, yet the
    // caller sees success each time.
    ASSERT_TRUE(delete_saved_login(m_account));
    ASSERT_TRUE(store_saved_login(m_account, "a.b.c"));
    ASSERT_TRUE(delete_saved_login(m_account));
    EXPECT_TRUE(items_from_outside().empty());
    ASSERT_TRUE(delete_saved_login(m_account));
}

TEST_F(CredentialStoreTest, ForgetOnlyDeletesTheSameToken)
{
    const std::string saved = "aaaa.bbbb.cccc";
    ASSERT_TRUE(store_saved_login(m_account, saved));
    // Near misses: one byte short, one byte long, a different last byte, empty, and a trailing
    // space. A prefix or trimmed comparison would wrongly delete the entry.
    for (std::string other :
        { "aaaa.bbbb.ccc", "aaaa.bbbb.ccccc", "aaaa.bbbb.cccd", "", "aaaa.bbbb.cccc " }) {
        SCOPED_TRACE(other);
        // Success does not mean that something was deleted. A token that no longer matches leaves
        // the entry alone and still succeeds, which is why the entry is read back.
        ASSERT_TRUE(forget_saved_login_if_unchanged(m_account, other));
        auto kept = read_saved_login(m_account);
        ASSERT_TRUE(kept) << kept.error();
        EXPECT_EQ(*kept, saved);
    }
    ASSERT_TRUE(forget_saved_login_if_unchanged(m_account, saved));
    EXPECT_TRUE(items_from_outside().empty());
    // Nothing left to forget is not a failure.
    EXPECT_TRUE(forget_saved_login_if_unchanged(m_account, saved));
}

TEST_F(CredentialStoreTest, FindsAnItemWrittenByAnotherProgramAndReplacesItsSecret)
{
    // The lookup must go by service and username alone. A search that also matched xdg:schema,
    // where libsecret keeps a schema name, would miss this item.
    store_from_outside(
        "elsewhere.written.token", { "xdg:schema", "org.example.Other", "target", "default" });
    auto saved = read_saved_login(m_account);
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_EQ(*saved, "elsewhere.written.token");

    ASSERT_TRUE(store_saved_login(m_account, "replaced.by.us"));
    auto items = items_from_outside();
    // Creating a fresh item with just our two attributes beside the foreign one would leave two
    // here.
    ASSERT_EQ(items.size(), 1u);
    EXPECT_NE(items[0].find("\nsecret = replaced.by.us\n"), std::string::npos) << items[0];
}

TEST_F(CredentialStoreTest, AnItemOutsideTheDefaultCollectionIsNotOurs)
{
    auto stored = run({ "secret-tool", "store", "--label=in the session collection",
                          "--collection=/org/freedesktop/secrets/collection/session", "service",
                          std::string(kIdentifier), "username", m_account },
        "session.held.token");
    ASSERT_EQ(stored.status, 0) << stored.err;
    auto saved = read_saved_login(m_account);
    ASSERT_TRUE(saved) << saved.error();
    // The item carries both lookup attributes, so its collection is the sole reason it is not
    // found.
    EXPECT_EQ(*saved, std::nullopt);
    ASSERT_TRUE(store_saved_login(m_account, "in.the.default"));
    saved = read_saved_login(m_account);
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_EQ(*saved, "in.the.default");
    ASSERT_TRUE(delete_saved_login(m_account));
    // The outside search does cover the session collection, so the one item left after our
    // deletion is the one held there.
    EXPECT_EQ(items_from_outside().size(), 1u) << "the session item is left alone";
}

TEST_F(CredentialStoreTest, SeveralMatchingItemsAreAFailureNotAGuess)
{
    // The differing copy attribute keeps these as two items; with identical attributes the second
    // store would replace the first.
    store_from_outside("first.of.two", { "copy", "1" });
    store_from_outside("second.of.two", { "copy", "2" });
    const std::string prefix = "credential store failed: Entry is matched by 2 credentials: "
                               "[/org/freedesktop/secrets/";
    auto saved = read_saved_login(m_account);
    ASSERT_FALSE(saved);
    // A search from the end limited to position 0 can match only at the start, so this is a prefix
    // test. The item paths that follow are not fixed.
    EXPECT_EQ(saved.error().rfind(prefix, 0), 0u) << saved.error();
    auto stored = store_saved_login(m_account, "third.of.two");
    ASSERT_FALSE(stored);
    EXPECT_EQ(stored.error().rfind(prefix, 0), 0u) << stored.error();
    EXPECT_EQ(items_from_outside().size(), 2u);

    auto lines = log().take();
    ASSERT_EQ(lines.size(), 2u);
    for (const auto& line : lines) {
        EXPECT_NE(line.find("[ledgerkit_desktop::session][WARN] " + prefix), std::string::npos)
            << line;
        // The stored tokens and the refused one all contain "of.two", so this shows that no secret
        // reached the log.
        EXPECT_EQ(line.find("of.two"), std::string::npos) << line;
    }
}

TEST_F(CredentialStoreTest, ASecretThatIsNotUtf8FailsToRead)
{
    store_from_outside("bad\xff\xfe.utf.8");
    const std::string expected = "credential store failed: Password data is not valid UTF-8";
    auto saved = read_saved_login(m_account);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error(), expected);
    // Forgetting has to read the secret to compare it, so it fails the same way instead of
    // deleting. "bad" is the part before the first invalid byte, which a comparison that stopped
    // there would take for a match.
    auto forgotten = forget_saved_login_if_unchanged(m_account, "bad");
    ASSERT_FALSE(forgotten);
    EXPECT_EQ(forgotten.error(), expected);

    // The second, word for word the same, is held back by the log's repeat filter.
    auto lines = log().take();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(
        lines[0].find("[ledgerkit_desktop::session][WARN] " + expected + "\n"), std::string::npos)
        << lines[0];
    // The entry is still there for whoever wrote it.
    EXPECT_EQ(items_from_outside().size(), 1u);
}

TEST_F(CredentialStoreTest, ParallelOperationsShareTheOneConnection)
{
    std::vector<std::thread> threads;
    std::atomic<int> failures = 0;
    for (int i = 0; i < 8; ++i) {
        // The loop counter is captured by value because it moves on while the threads run. Each
        // thread works on its own suffixed account, so no two of them touch the same item.
        threads.emplace_back([&, i] {
            if (!store_saved_login(m_account + std::to_string(i), fmt::format("t.{}.x", i)))
                ++failures;
            auto saved = read_saved_login(m_account + std::to_string(i));
            if (!saved || *saved != fmt::format("t.{}.x", i))
                ++failures;
            if (!delete_saved_login(m_account + std::to_string(i)))
                ++failures;
        });
    }
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(failures, 0);
}

TEST_F(CredentialStoreTest, ReadsAskedForTogetherGetTheirAccountsAnswerAndSeeEarlierWrites)
{
    ASSERT_TRUE(store_saved_login(m_account, "old.token.1"));
    std::vector<std::thread> threads;
    std::atomic<int> wrong = 0;
    // Thread 16 writes, the 16 odd ones read our account, and the 15 other even ones read an
    // account that has no entry.
    for (int i = 0; i < 32; ++i) {
        threads.emplace_back([&, i] {
            if (i == 16) {
                // A read asked for after a write sees that write.
                if (!store_saved_login(m_account, "new.token.2"))
                    ++wrong;
                auto saved = read_saved_login(m_account);
                // Other reads may be in flight at this moment, but one begun after the write
                // returned must not be given an answer from before it.
                if (!saved || *saved != std::optional<std::string>("new.token.2"))
                    ++wrong;
                return;
            }
            bool ours = i % 2 == 1;
            // Our readers may run on either side of the write, so both tokens are right but no
            // entry is not. A token returned for the other account would mean that answers got
            // mixed up between accounts.
            auto saved = read_saved_login(ours ? m_account : m_account + "/other");
            if (!saved || (!ours && saved->has_value()))
                ++wrong;
            else if (ours && *saved != "old.token.1" && *saved != "new.token.2")
                ++wrong;
        });
    }
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(wrong, 0);
}

} // namespace
} // namespace ledgerkit::session
