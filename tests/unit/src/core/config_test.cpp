/*
 * Pins the values built into the application's configuration and the rule that decides which
 * window and page may call which command. Most tests read one shared Config; the access table runs
 * against it too, one test per row. Two tests cover the failure path instead: parse_frontend must
 * return a fixed message for an unusable address, and stop must print its message and end the
 * process with code 1.
 */
#include <gtest/gtest.h>

#include "src/core/config.hpp"
#include "src/core/stop.hpp"

namespace ledgerkit {
namespace {

const Config& config()
{
    // Built on the first call and kept until the process ends, so the returned reference stays
    // valid and the tests see the same object.
    static const Config built = Config::build().value();
    return built;
}

TEST(Config, FixedValues)
{
    EXPECT_EQ(config().product_name(), "Ledgerkit");
    EXPECT_EQ(config().version_text(), LEDGERKIT_VERSION);
    EXPECT_EQ(config().version().major, 0u);
    EXPECT_EQ(config().version().minor, 2u);
    EXPECT_EQ(config().version().patch, 6u);
    EXPECT_EQ(config().identifier(), "com.ledgerkit.desktop");
    EXPECT_EQ(config().package_name(), "ledgerkit-desktop");
    EXPECT_EQ(config().description(), "Ledgerkit desktop app");
    EXPECT_EQ(config().default_icon_rgba().size(), 4096u);
}

TEST(Config, WebAppUrlKeepsItsSlashWhileTheOriginHasNone)
{
    EXPECT_EQ(config().web_app_url().text, "https://app.ledgerkit.example/");
    EXPECT_EQ(config().web_app_origin(), "https://app.ledgerkit.example");
    EXPECT_EQ(config().api_base_url(), "https://api.ledgerkit.example/ledgerkit");
}

TEST(Config, UpdateSettings)
{
    const auto& update = config().update_settings();
    ASSERT_EQ(update["endpoints"].size(), 1u);
    EXPECT_EQ(
        update["endpoints"][0], "https://releases.ledgerkit.example/desktop/stable/latest.json");
    EXPECT_EQ(update["pubkey"].get<std::string>().size(), 152u);
    // Comparing the dumped text, not just one key, makes the test fail as well when another
    // setting is added to this object.
    EXPECT_EQ(update["windows"].dump(), R"({"installMode":"passive"})");
}

TEST(Config, FrontendThatIsNotAUrlStopsWithItsMessage)
{
    // The last entry has a scheme but no host, so looking for a scheme alone would not be enough
    // to refuse it.
    for (const char* frontend : { "../dist", "dist/index.html", "", "https://" }) {
        auto url = parse_frontend(frontend);
        ASSERT_FALSE(url) << frontend;
        EXPECT_EQ(url.error(), "build.frontendDist must be the URL of the Ledgerkit web app");
    }
}

TEST(Stop, PrintsTheMessageAndFails)
{
    // EXPECT_EXIT runs stop in a child process, so the exit doesn't end the test run. The pattern
    // is matched against standard error and anchored at both ends: nothing may come before the
    // message or after its newline.
    EXPECT_EXIT(stop("build.frontendDist must be the URL of the Ledgerkit web app"),
        testing::ExitedWithCode(1),
        "^build.frontendDist must be the URL of the Ledgerkit web app\n$");
}

struct AccessCase {
    const char* command;
    const char* window;
    const char* page;
    PageSource source;
    Access expected;
};

class CommandAccess : public testing::TestWithParam<AccessCase> { };

TEST_P(CommandAccess, Decides)
{
    const auto& c = GetParam();
    // The row's window fills two fields of the call, so the two agree in every row; a row can't
    // express a call in which they differ.
    CommandCall call { c.command, c.window, c.window, c.page, c.source };
    EXPECT_EQ(check_command_access(config(), call), c.expected)
        << c.command << " from " << c.window << " on " << c.page;
}

// Short names keep most rows of the table below on one line.
constexpr auto R = PageSource::remote;
constexpr auto L = PageSource::local;
constexpr auto yes = Access::permitted;
constexpr auto no = Access::refused;

// A remote call needs a listed command, the window main and the web app's origin all at once, and
// most refused rows break just one of these. Window and command must match exactly: main-2 and
// Session_store are refused. Origins are compared as a whole, so port 443 passes as the https
// default, while a host that merely begins with the app's host name fails, which a prefix test
// would let through. In the last row the source is local and the page has a foreign address, yet
// the call is permitted: for local content the page's address doesn't decide.
INSTANTIATE_TEST_SUITE_P(Table, CommandAccess,
    testing::Values(
        // The main window on any page of the web app origin.
        AccessCase { "session_store", "main", "https://app.ledgerkit.example/", R, yes },
        AccessCase { "session_store", "main", "https://app.ledgerkit.example", R, yes },
        AccessCase {
            "session_refresh", "main", "https://app.ledgerkit.example/a/deep/path", R, yes },
        AccessCase { "session_clear", "main", "https://app.ledgerkit.example/x?q=1#frag", R, yes },
        AccessCase { "session_store", "main", "https://app.ledgerkit.example:443/", R, yes },
        // Other windows, origins, schemes, ports and hosts.
        AccessCase { "session_store", "popup-0", "https://app.ledgerkit.example/", R, no },
        AccessCase { "session_store", "main-2", "https://app.ledgerkit.example/", R, no },
        AccessCase { "session_store", "main", "https://login.idporten.no/", R, no },
        AccessCase { "session_store", "main", "http://app.ledgerkit.example/", R, no },
        AccessCase { "session_store", "main", "https://app.ledgerkit.example:8443/", R, no },
        AccessCase { "session_store", "main", "https://sub.app.ledgerkit.example/", R, no },
        AccessCase {
            "session_store", "main", "https://app.ledgerkit.example.evil.example/", R, no },
        AccessCase { "session_store", "main", "null", R, no },
        AccessCase { "session_store", "main", "about:blank", R, no },
        // Commands outside the list, whatever the page.
        AccessCase { "plugin:dialog|message", "main", "https://app.ledgerkit.example/", R, no },
        AccessCase { "save_window_state", "main", "https://app.ledgerkit.example/", R, no },
        AccessCase { "Session_store", "main", "https://app.ledgerkit.example/", R, no },
        AccessCase { "", "main", "https://app.ledgerkit.example/", R, no },
        // The local grant: built-in content in the main window only.
        AccessCase { "session_store", "main", "ledgerkit://localhost/", L, yes },
        AccessCase { "session_store", "popup-1", "ledgerkit://localhost/", L, no },
        AccessCase { "session_store", "main", "https://other.example/", L, yes }));

} // namespace
} // namespace ledgerkit
