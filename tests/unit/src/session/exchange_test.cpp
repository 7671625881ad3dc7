// The refresh and revoke exchanges against the sandbox's API server behind the test CA, whose
// answers each case scripts.
#include <gtest/gtest.h>

#include "tests/support/test_config.hpp"

#include <chrono>
#include <future>
#include <regex>

#include "src/core/config.hpp"
#include "src/session/exchange.hpp"
#include "tests/support/sandbox_support.hpp"

namespace ledgerkit::session {
namespace {

using namespace std::chrono_literals;
using test_support::header_values;
using test_support::requests;
using test_support::script;

// Has to be the host of config().api_base_url(): the requests go to that base URL, while scripts
// and the request log are looked up under this name.
constexpr const char* kApiHost = "api.ledgerkit.example";
// The bearer value sent by both exchanges. The tests look for it in the Authorization header and
// make sure no outcome text repeats it.
constexpr const char* kToken = "c2F2ZWQ.cmVmcmVzaA.dG9rZW4";

// The exchanges answer on the network thread; the tests wait for that answer.
std::expected<Exchange, std::string> refresh(
    std::string_view api, std::chrono::milliseconds time_limit = kRefreshTimeLimit)
{
    // The callback captures this local by reference, which works because the wait at the end keeps
    // the function from returning before the value is set. A second call of the callback would
    // make set_value throw.
    std::promise<std::expected<Exchange, std::string>> answer;
    exchange_refresh_token(
        config(), api, kToken, [&](auto outcome) { answer.set_value(std::move(outcome)); },
        time_limit);
    return answer.get_future().get();
}

// Takes no time limit, so the revocation runs under its own default. A test that lets the server
// hang waits for that limit in full.
std::expected<void, std::string> revoke(std::string_view api)
{
    std::promise<std::expected<void, std::string>> answer;
    revoke_refresh_token(
        config(), api, kToken, [&](auto outcome) { answer.set_value(std::move(outcome)); });
    return answer.get_future().get();
}

// Flattens the three possible refresh outcomes into one line of text, so that a single expected
// column can serve both exchanges in the table.
std::string describe(const std::expected<Exchange, std::string>& outcome)
{
    if (!outcome)
        return "failure: " + outcome.error();
    // A success without a NewToken is reported as rejected; in the table that is the answer to a
    // 401.
    if (auto* fresh = std::get_if<NewToken>(&*outcome))
        return "token: " + fresh->token;
    return "rejected";
}

std::string describe(const std::expected<void, std::string>& outcome)
{
    return outcome ? "revoked" : "failure: " + outcome.error();
}

class ExchangeTest : public ::testing::Test {
protected:
    void SetUp() override { test_support::clear_records(); }
    const std::string m_api = config().api_base_url();
    // Builds the name a script is stored under: host, method and path, separated by spaces. The
    // method keeps the two exchanges apart, since both use the same path.
    static std::string key(std::string_view method)
    {
        return fmt::format("{} {} /ledgerkit/api/v1/auth/refresh-token", kApiHost, method);
    }
};

TEST_F(ExchangeTest, OutcomeFollowsTheAnswer)
{
    // One scripted answer and the text it must lead to. The method also picks the exchange: POST
    // runs the refresh, DELETE the revocation.
    struct Case {
        const char* method;
        nlohmann::json response;
        std::string expected;
    };
    const std::string no_token = "failure: refreshing the login returned no token";
    // For a refresh, a 200 or 201 needs a string under the exact key "token"; an empty string
    // still counts, while null, a number, an object or "Token" does not. A 401 means rejected
    // whatever the body says, and the other statuses shown are failures. For a revocation a 401 is
    // a plain failure, with no separate outcome.
    const Case cases[] = {
        { "POST", { { "json", { { "token", "new-access" }, { "user", { { "id", 1 } } } } } },
            "token: new-access" },
        { "POST", { { "status", 201 }, { "json", { { "token", "created" } } } }, "token: created" },
        { "POST", { { "json", { { "token", "" } } } }, "token: " },
        { "POST", { { "status", 204 } }, no_token },
        { "POST", { { "body", "" } }, no_token },
        { "POST", { { "body", "token=abc" } }, no_token },
        { "POST", { { "json", nlohmann::json::array({ "token", "abc" }) } }, no_token },
        { "POST", { { "json", { { "token", nullptr } } } }, no_token },
        { "POST", { { "json", { { "token", 5 } } } }, no_token },
        { "POST", { { "json", { { "token", { { "value", "abc" } } } } } }, no_token },
        { "POST", { { "json", { { "Token", "abc" } } } }, no_token },
        { "POST", { { "status", 401 }, { "body", "expired" } }, "rejected" },
        { "POST", { { "status", 401 }, { "json", { { "token", "ignored" } } } }, "rejected" },
        { "POST", { { "status", 400 } }, "failure: refreshing the login returned 400 Bad Request" },
        { "POST", { { "status", 403 }, { "json", { { "token", "x" } } } },
            "failure: refreshing the login returned 403 Forbidden" },
        { "POST", { { "status", 500 } },
            "failure: refreshing the login returned 500 Internal Server Error" },
        { "POST", { { "status", 302 }, { "headers", { { "Location", "/elsewhere" } } } },
            "failure: refreshing the login returned 302 Found" },
        { "POST", { { "status", 599 } },
            "failure: refreshing the login returned 599 <unknown status code>" },
        { "DELETE", { { "status", 200 } }, "revoked" },
        { "DELETE", { { "status", 204 } }, "revoked" },
        { "DELETE", { { "status", 401 } },
            "failure: could not revoke the login: https://api.ledgerkit.example answered with "
            "the error status 401 "
            "Unauthorized" },
        { "DELETE", { { "status", 404 } },
            "failure: could not revoke the login: https://api.ledgerkit.example answered with "
            "the error status 404 Not "
            "Found" },
        { "DELETE", { { "status", 503 } },
            "failure: could not revoke the login: https://api.ledgerkit.example answered with "
            "the error status 503 "
            "Service Unavailable" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{} {}", c.method, c.response.dump()));
        // SetUp runs once for the whole table, so each row starts its own log; otherwise the count
        // of one request below would include earlier rows.
        test_support::clear_records();
        script(key(c.method), c.response);
        // The string_view makes this a comparison of text; comparing two const char* values would
        // compare addresses.
        std::string outcome = std::string_view(c.method) == "POST" ? describe(refresh(m_api))
                                                                   : describe(revoke(m_api));
        EXPECT_EQ(outcome, c.expected);
        EXPECT_EQ(outcome.find(kToken), std::string::npos);

        auto seen = requests(kApiHost);
        // Stops the test here if the count differs, because the lines below index the first
        // request. It also shows that the 302 row is not followed: a second request to the same
        // host would be counted.
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0]["method"], c.method);
        EXPECT_EQ(seen[0]["path"], "/ledgerkit/api/v1/auth/refresh-token");
        EXPECT_EQ(seen[0]["query"], "");
        EXPECT_EQ(seen[0]["body"], "");
        // Comparing the whole vector checks the number of headers as well as the value, so a
        // header sent twice would fail.
        EXPECT_EQ(header_values(seen[0], "Authorization"),
            std::vector<std::string> { fmt::format("Bearer {}", kToken) });
        EXPECT_EQ(header_values(seen[0], "User-Agent"),
            std::vector<std::string> { "Ledgerkit-Desktop/" LEDGERKIT_VERSION });
        EXPECT_TRUE(header_values(seen[0], "Cookie").empty());
    }
}

TEST_F(ExchangeTest, TimeLimitsDefaultToTwentyAndFiveSeconds)
{
    EXPECT_EQ(kRefreshTimeLimit, 20s);
    EXPECT_EQ(kRevokeTimeLimit, 5s);
}

TEST_F(ExchangeTest, AServerThatNeverAnswersRunsIntoTheLimit)
{
    script(key("POST"), { { "hang", true } });
    script(key("DELETE"), { { "hang", true } });
    // A short limit of its own keeps the wait brief and shows that the argument replaces the 20
    // second default.
    auto refreshed = refresh(m_api, 300ms);
    ASSERT_FALSE(refreshed);
    // Searching backwards from position 0 can match only at the very start, so a result of 0 means
    // the text begins with this prefix.
    EXPECT_EQ(refreshed.error().rfind("could not refresh the login: ", 0), 0u) << refreshed.error();
    EXPECT_NE(refreshed.error().find("timed out"), std::string::npos) << refreshed.error();

    // The revocation's own default limit ends it.
    auto revoked = revoke(m_api);
    ASSERT_FALSE(revoked);
    EXPECT_EQ(revoked.error().rfind("could not revoke the login: ", 0), 0u) << revoked.error();
    // Holds iterators into the error text, not a copy, so the outcome it came from must stay alive
    // and unchanged until the number has been read.
    std::smatch waited;
    ASSERT_TRUE(std::regex_search(
        revoked.error(), waited, std::regex(R"(timed out after (\d+) milliseconds)")))
        << revoked.error();
    // The reported wait tells the limits apart: at least 5000 ms fits the revocation's default,
    // and staying below 20000 ms rules out the refresh's longer one.
    EXPECT_GE(std::stoi(waited[1]), 5000);
    EXPECT_LT(std::stoi(waited[1]), 20000);
}

TEST_F(ExchangeTest, AnUnreachableOrUntrustedServerIsAFailure)
{
    test_support::TempDir dir;
    auto untrusted = test_support::start_peer(
        TEST_PEERS_SCRIPT, "untrusted-tls", { dir.path().string() }, dir.path());
    struct Case {
        std::string api;
        std::string detail;
    };
    // Three ways to fail before an answer arrives: a running TLS server whose certificate is not
    // accepted, a local port where a refused connection is expected, and a name under .invalid, a
    // domain reserved so that it does not resolve. The detail is the part of the message that
    // tells the cause or the address.
    const Case cases[] = {
        { fmt::format("https://127.0.0.1:{}/ledgerkit", untrusted.port), "certificate" },
        { "https://127.0.0.1:1/ledgerkit", "127.0.0.1" },
        { "https://api.unknown.invalid/ledgerkit", "api.unknown.invalid" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.api);
        auto refreshed = refresh(c.api);
        ASSERT_FALSE(refreshed) << describe(refreshed);
        EXPECT_EQ(refreshed.error().rfind("could not refresh the login: ", 0), 0u)
            << refreshed.error();
        EXPECT_NE(refreshed.error().find(c.detail), std::string::npos) << refreshed.error();
        EXPECT_EQ(refreshed.error().find(kToken), std::string::npos);
        auto revoked = revoke(c.api);
        ASSERT_FALSE(revoked);
        EXPECT_EQ(revoked.error().rfind("could not revoke the login: ", 0), 0u) << revoked.error();
    }
}

} // namespace
} // namespace ledgerkit::session
