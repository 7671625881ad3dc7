// What the session commands decide before they touch the credential store or the network:
// who may call them, which tokens they accept, and how the handler reads its arguments.
#include <fmt/core.h>
#include <gtest/gtest.h>

#include "tests/support/test_config.hpp"

#include "src/core/config.hpp"
#include "src/session/session.hpp"

namespace ledgerkit::session {
namespace {

// Calls the caller judgement and the token check directly over tables of inputs, and runs the
// commands without a web view by taking them from session_commands(), handing over a hand-built
// Invocation and catching the answer in a local optional through the Reply callback. Each table
// row carries its own expected outcome, so a new case is a new row. The command tests lean on each
// other: one pins the order of the command table, and the next picks session_store by its
// position.
TEST(SessionCaller, OnlyTheMainWindowOnTheWebAppOriginGetsTheApi)
{
    // The rows below spell these addresses out, so a changed test configuration stops here instead
    // of showing up as a run of puzzling mismatches.
    ASSERT_EQ(config().web_app_origin(), "https://app.ledgerkit.example");
    const std::string api = config().api_base_url();
    ASSERT_EQ(api, "https://api.ledgerkit.example/ledgerkit");
    struct Case {
        std::string_view label;
        std::optional<std::string> address;
        std::string expected; // the API base URL or the failure text
    };
    const std::string refused(kCallerRefused);
    // Scheme, host and port decide. Port 443 is the https default and host names ignore case, so
    // those rows match, and path, query, fragment and user info play no part. Plain http, port
    // 8443 or an added subdomain is a different origin. The label, by contrast, must match
    // exactly: "Main" is refused.
    const Case cases[] = {
        { "main", "https://app.ledgerkit.example/", api },
        { "main", "https://app.ledgerkit.example:443/", api },
        { "main", "https://APP.ledgerkit.example/books/2024?year=1#top", api },
        { "main", "https://someone:pw@app.ledgerkit.example/", api },
        { "main", "http://app.ledgerkit.example/", refused },
        { "main", "https://app.ledgerkit.example:8443/", refused },
        { "main", "https://sub.app.ledgerkit.example/", refused },
        { "main", "https://app.ledgerkit.example.evil.example/", refused },
        { "main", "about:blank", refused },
        { "main", "data:text/html,hello", refused },
        { "main", "file:///home/user/index.html", refused },
        { "main", "ledgerkit-shell://close", refused },
        { "popup-0", "https://app.ledgerkit.example/", refused },
        { "Main", "https://app.ledgerkit.example/", refused },
        { "main", std::nullopt, "the calling web view is gone" },
        { "main", "", "the calling page's address is not a valid URL" },
        { "main", "no address", "the calling page's address is not a valid URL" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{} {}", c.label, c.address.value_or("(gone)")));
        auto judged = judge_session_caller(config().web_app_origin(), api, c.label, c.address);
        EXPECT_EQ(judged ? *judged : judged.error(), c.expected);
    }
}

TEST(SessionTokenForm, AcceptsThreeNonEmptyUrlSafeParts)
{
    // 4092 letters plus the four characters of ".b.c" make 4096, so the limit counts the whole
    // token, dots included. Adding one more "c" keeps the form valid, which leaves length as the
    // sole reason to refuse it.
    const std::string at_limit = std::string(4092, 'a') + ".b.c";
    ASSERT_EQ(at_limit.size(), 4096u);
    struct Case {
        std::string token;
        bool accepted;
    };
    // The last row passes its length, 6, because the string would otherwise end at the NUL and
    // become "a.b", refused for having two parts without testing the NUL at all.
    const Case cases[] = {
        { "a.b.c", true },
        { "AZaz09-_.x.y", true },
        { "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.c2ln-_", true },
        { at_limit, true },
        { at_limit + "c", false }, // 4,097 bytes
        { "", false },
        { "a.b", false },
        { "a.b.c.d", false },
        { "a..c", false },
        { ".b.c", false },
        { "a.b.", false },
        { "..", false },
        { "a=.b.c", false },
        { "a+.b.c", false },
        { "a/.b.c", false },
        { "a .b.c", false },
        { " a.b.c", false },
        { "a.b.c\n", false },
        { "a.b\xc3\xa9.c", false },
        { std::string("a.b\0.c", 6), false },
    };
    for (const auto& c : cases)
        EXPECT_EQ(is_refresh_token_form(c.token), c.accepted)
            << "'" << c.token << "' (" << c.token.size() << " bytes)";
}

TEST(SessionCommands, TheTableHoldsExactlyTheThreeCommands)
{
    std::vector<std::string> names;
    for (const auto& [name, command] : session_commands(config()))
        names.push_back(name);
    // Comparing vectors checks the order as well as the names.
    EXPECT_EQ(
        names, (std::vector<std::string> { "session_store", "session_refresh", "session_clear" }));
}

TEST(SessionCommands, StoreRefusesAMissingOrNonStringTokenWithTheBridgeArgumentError)
{
    auto commands = session_commands(config());
    // A reference into the table, so commands has to stay alive while store is used.
    const auto& store = commands.front().second;
    struct Case {
        nlohmann::json args;
        std::string error;
    };
    const std::string prefix = "invalid args `refreshToken` for command `session_store`: ";
    // A braced pair whose first element is a string becomes a JSON object with that key. The empty
    // case needs object(), since plain braces would give null.
    const Case cases[] = {
        { nlohmann::json::object(),
            prefix + "command session_store missing required key refreshToken" },
        { { { "token", "a.b.c" } },
            prefix + "command session_store missing required key refreshToken" },
        { { { "refreshToken", 42 } }, prefix + "invalid type: number, expected a string" },
        { { { "refreshToken", nullptr } }, prefix + "invalid type: null, expected a string" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.dump());
        // No web view: an argument error must come before the caller check.
        platform::shell::Invocation call { .command = "session_store", .args = c.args };
        std::optional<platform::shell::CommandResult> result;
        store(call, platform::shell::Reply([&](auto answer) { result = std::move(answer); }));
        // Three layers are unwrapped in turn: an answer arrived, it is a failure, and its text
        // matches. The answer has to be there as soon as the call returns, as nothing here waits
        // for it.
        ASSERT_TRUE(result);
        ASSERT_FALSE(*result);
        EXPECT_EQ(result->error(), c.error);
    }
}

TEST(SessionCommands, AReplyDroppedUnansweredStillAnswers)
{
    std::optional<platform::shell::CommandResult> result;
    {
        // Destroying the reply at the closing brace is what produces the answer, so result is
        // declared outside the block to outlive it.
        platform::shell::Reply reply([&](auto answer) { result = std::move(answer); });
    }
    ASSERT_TRUE(result);
    ASSERT_FALSE(*result);
    EXPECT_EQ(result->error(), "the command ended without an answer");
}

} // namespace
} // namespace ledgerkit::session
