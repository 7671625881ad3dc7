// Where minidumps go, and scope changes as the main process sends them to its reporter.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform/sentry/scope.hpp"
#include "src/crash_reporting/crash_reporting.hpp"
#include "tests/support/test_support.hpp"

namespace {

namespace fs = std::filesystem;
using platform::sentry::ScopeChange;

// A null or empty TMPDIR falls back to /tmp, and trailing slashes are dropped before "/Crashes" is
// added, so "/var/tmp//" gives "/var/tmp/Crashes". The root keeps its slash and gives "//Crashes".
TEST(CrashReporterTest, MinidumpsGoToCrashesInTheTemporaryDirectory)
{
    struct Case {
        const char* tmpdir;
        const char* directory;
    };
    for (auto [tmpdir, directory] : { Case { nullptr, "/tmp/Crashes" }, Case { "", "/tmp/Crashes" },
             Case { "/var/tmp", "/var/tmp/Crashes" }, Case { "/var/tmp//", "/var/tmp/Crashes" },
             Case { "/", "//Crashes" } })
        EXPECT_EQ(ledgerkit::crash_directory(tmpdir), directory) << (tmpdir ? tmpdir : "unset");
}

// A temporary directory standing in for TMPDIR.
class TempDir {
public:
    TempDir()
    {
        // mkdtemp writes the chosen name over the X's in place, so the pattern has to be a
        // modifiable string.
        std::string pattern = (fs::temp_directory_path() / "crashes-test-XXXXXX").string();
        m_path = ::mkdtemp(pattern.data());
    }
    // remove_all deletes a symbolic link itself and not what it points to, so a planted link does
    // not empty its target here.
    ~TempDir() { fs::remove_all(m_path); }
    const fs::path& path() const { return m_path; }

private:
    fs::path m_path;
};

// A bare number is enough: chown, setresgid and setresuid need no account of that id. It serves as
// the group id too.
constexpr uid_t kOtherUser = 4321;

// Five states of tmp/Crashes fall into two outcomes. With nothing there, or the user's own 0700
// directory, the dump goes into Crashes itself. With the user's own 0755 directory, a link or
// another user's directory, it goes into a new directory beside Crashes.
TEST(CrashReporterTest, AMinidumpIsKeptPrivatelyWhateverSitsAtCrashes)
{
    enum class Planted { nothing, own_private, own_open, link, other_user };
    for (auto planted : { Planted::nothing, Planted::own_private, Planted::own_open, Planted::link,
             Planted::other_user }) {
        SCOPED_TRACE(static_cast<int>(planted));
        if (planted == Planted::other_user && ::geteuid() != 0)
            continue; // planting another user's directory takes root
        // A fresh pair for each state, so nothing carries over. elsewhere is the link's target and
        // has to stay empty.
        TempDir tmp, elsewhere;
        auto crashes = tmp.path() / "Crashes";
        if (planted == Planted::own_private || planted == Planted::own_open
            || planted == Planted::other_user)
            fs::create_directory(crashes);
        // The mode is set explicitly because the one create_directory gives depends on the umask.
        // The link is left out since permissions would follow it and change elsewhere.
        if (planted != Planted::nothing && planted != Planted::link)
            fs::permissions(crashes, fs::perms(planted == Planted::own_private ? 0700 : 0755));
        if (planted == Planted::other_user) {
            ASSERT_EQ(::chown(crashes.c_str(), kOtherUser, kOtherUser), 0);
        }
        if (planted == Planted::link)
            fs::create_directory_symlink(elsewhere.path(), crashes);

        auto saved = ledgerkit::save_minidump("MDMP bytes", tmp.path().c_str());
        ASSERT_TRUE(saved) << saved.error();
        bool shared_usable = planted == Planted::nothing || planted == Planted::own_private;
        fs::path directory = fs::path(saved->path).parent_path();
        // Comparing the two bools checks both directions: Crashes is used when it is usable, and
        // not used when it isn't.
        EXPECT_EQ(directory == crashes, shared_usable) << saved->path;
        // made_directory is filled in only when a directory was made for this one dump;
        // remove_minidump below is then expected to take that directory away as well.
        EXPECT_EQ(saved->made_directory.empty(), shared_usable);
        EXPECT_EQ(directory.parent_path(), tmp.path());
        struct stat st { };
        // lstat does not follow links, so a link in the directory's place would fail S_ISDIR
        // instead of passing as its target.
        ASSERT_EQ(::lstat(directory.c_str(), &st), 0);
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        EXPECT_EQ(st.st_uid, ::geteuid());
        // The mask drops the file type bits and leaves the permissions alone.
        EXPECT_EQ(st.st_mode & 0777, 0700u);
        ASSERT_EQ(::lstat(saved->path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        EXPECT_EQ(test_support::read_file(saved->path), "MDMP bytes");
        EXPECT_TRUE(fs::is_empty(elsewhere.path())) << "a link is never followed";

        // The dump goes in every case, but the shared Crashes directory stays, as it may hold
        // other dumps.
        ledgerkit::remove_minidump(*saved);
        EXPECT_FALSE(fs::exists(saved->path));
        EXPECT_EQ(fs::exists(directory), shared_usable) << "a directory made for one dump goes";
    }
}

TEST(CrashReporterTest, TwoUsersCrashingWithOneTemporaryDirectoryBothKeepTheirDumps)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "a second user takes root";
    TempDir tmp;
    // mkdtemp made the directory 0700, which the other user could not enter. With 01777 both can
    // create entries, and the sticky bit stops the other user from removing or renaming the first
    // one's.
    fs::permissions(tmp.path(), fs::perms(01777)); // like /tmp
    // Run as root, this leaves a Crashes that belongs to root, so the second save has to find a
    // place of its own.
    auto first = ledgerkit::save_minidump("first", tmp.path().c_str());
    ASSERT_TRUE(first) << first.error();
    // The other user's reporter, in a child that has become that user.
    int out[2];
    // The child's memory is separate after the fork, so the path it saved to comes back through a
    // pipe.
    ASSERT_EQ(::pipe(out), 0);
    pid_t child = ::fork();
    if (child == 0) {
        ::close(out[0]);
        // Failures travel the same way as the path: the parent's prefix check fails on this text
        // and prints it.
        std::string result = "setresuid failed";
        // The group has to change first; once the user id is no longer root's, the process may not
        // switch groups.
        if (::setresgid(kOtherUser, kOtherUser, kOtherUser) == 0
            && ::setresuid(kOtherUser, kOtherUser, kOtherUser) == 0) {
            auto saved = ledgerkit::save_minidump("second", tmp.path().c_str());
            result = saved ? saved->path : "error: " + saved.error();
        }
        (void)!::write(out[1], result.data(), result.size());
        ::_exit(0);
    }
    ::close(out[1]);
    std::string second;
    char buffer[512];
    // read returns 0 only when every write end is closed, which is why the parent closed its own
    // copy before this loop.
    for (ssize_t n; (n = ::read(out[0], buffer, sizeof(buffer))) > 0;)
        second.append(buffer, static_cast<std::size_t>(n));
    ::close(out[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(second.starts_with(tmp.path().string())) << second;
    // The parent is still root, so it can read inside the other user's 0700 directory.
    EXPECT_EQ(test_support::read_file(second), "second");
    struct stat st { };
    ASSERT_EQ(::stat(fs::path(second).parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, kOtherUser);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(test_support::read_file(first->path), "first");
}

// The temporary directory given is a regular file, so no directory can be created under it.
TEST(CrashReporterTest, AMinidumpThatCannotBeKeptIsAnErrorThatLeavesNothing)
{
    TempDir tmp;
    auto file = tmp.path() / "not-a-directory";
    std::ofstream(file) << "x";
    auto saved = ledgerkit::save_minidump("bytes", file.c_str());
    ASSERT_FALSE(saved);
    // rfind with position 0 can match only at the start, so this checks the prefix and leaves the
    // system's reason free to vary.
    EXPECT_EQ(saved.error().rfind("could not create a minidump directory: ", 0), 0u)
        << saved.error();
    // The one entry left is the regular file made above.
    EXPECT_EQ(std::distance(fs::directory_iterator(tmp.path()), fs::directory_iterator()), 1);
}

// Each change is encoded and decoded again, and must come back equal. The message has a multi-byte
// character, quotes and a newline to exercise the JSON escaping.
TEST(CrashReporterTest, ScopeChangesArriveAsTheyWereMade)
{
    ScopeChange crumb;
    crumb.breadcrumb.type = "error";
    crumb.breadcrumb.category = "ledgerkit_desktop::session";
    crumb.breadcrumb.message = "refresh failed: \xe2\x80\x83 \"quoted\"\n";
    crumb.breadcrumb.level = platform::sentry::Level::warning;
    crumb.breadcrumb.data = { { "status", 503 } };
    auto extra = ScopeChange { ScopeChange::Kind::extra_set, {}, "weights", { 1, 2.5, "x" } };
    auto removed = ScopeChange { ScopeChange::Kind::extra_removed, {}, "weights", {} };
    auto tag = ScopeChange { ScopeChange::Kind::tag_set, {}, "channel", "stable" };
    for (const auto& change : { crumb, extra, removed, tag }) {
        auto decoded = platform::sentry::decode_scope_change(encode_scope_change(change));
        ASSERT_TRUE(decoded) << decoded.error();
        EXPECT_EQ(decoded->kind, change.kind);
        EXPECT_EQ(decoded->key, change.key);
        EXPECT_EQ(decoded->value, change.value);
        // The other kinds leave their breadcrumb empty, so it is compared for this kind only,
        // through its JSON form.
        if (change.kind == ScopeChange::Kind::breadcrumb) {
            EXPECT_EQ(platform::sentry::to_json(decoded->breadcrumb),
                platform::sentry::to_json(change.breadcrumb));
        }
    }
}

// The inputs go from text that is not JSON, through missing or mistyped fields and unknown names,
// to times out of range. 9223372036854776 microseconds is just too many for a signed 64-bit count
// of nanoseconds, whose limit is 9223372036854775807.
TEST(CrashReporterTest, MalformedScopeChangesAreRefusedWithAReason)
{
    for (const char* text :
        { "", "not json", "[]", "{}", R"({"kind": 3})", R"({"kind": "user"})",
            R"({"kind": "breadcrumb"})",
            R"({"kind": "breadcrumb", "breadcrumb": {"time_us": 1, "type": "x", "level": "loud"}})",
            R"({"kind": "extra_set", "key": "k"})",
            R"({"kind": "tag_set", "key": "k", "value": 1})",
            R"({"kind": "extra_removed", "key": 7})",
            // beyond what the clock can hold
            R"({"kind": "breadcrumb", "breadcrumb": {"time_us": -9223372036854775808, "type": "x", "level": "info"}})",
            R"({"kind": "breadcrumb", "breadcrumb": {"time_us": 9223372036854776, "type": "x", "level": "info"}})",
            R"({"kind": "breadcrumb", "breadcrumb": {"time_us": 1e30, "type": "x", "level": "info"}})" }) {
        auto decoded = platform::sentry::decode_scope_change(text);
        EXPECT_FALSE(decoded) << text;
        if (!decoded) {
            EXPECT_FALSE(decoded.error().empty());
        }
    }
}

TEST(CrashReporterTest, ADeeplyNestedScopeChangeIsRefusedBeforeItIsKept)
{
    // Kept, an extra this deep would be copied one stack frame per level.
    std::string deep = std::string(400000, '[') + std::string(400000, ']');
    // An arbitrary JSON value can sit in an extra's value or in a breadcrumb's data, so the depth
    // limit is tried in both.
    for (const auto& text :
        { R"({"kind": "extra_set", "key": "k", "value": )" + deep + "}",
            R"({"kind": "breadcrumb", "breadcrumb": {"time_us": 1, "type": "x", "level": "info", "data": {"d": )"
                + deep + "}}}" }) {
        auto decoded = platform::sentry::decode_scope_change(text);
        ASSERT_FALSE(decoded);
        // The exact text shows that the depth limit refused it and not some other parsing error.
        EXPECT_EQ(decoded.error(), "a scope change nested more than 128 levels deep");
    }
}

} // namespace
