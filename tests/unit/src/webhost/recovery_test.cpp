/*
 * Pins down what the user sees when a page fails to load or stops: the wait before each new try,
 * the failure and stopped pages in English and Norwegian, and the recovery settings given to a
 * window. The pages are checked as plain strings, by searching for markup and script fragments, so
 * no browser runs. Two helpers compute colour contrast so that the focus ring can be measured from
 * the page's own CSS. The last test ties the parts together: the settings must carry the same
 * retry address and stopped page as the page builders use.
 */
#include <gtest/gtest.h>

#include <fmt/core.h>

#include <algorithm>
#include <cmath>
#include <regex>

#include "src/webhost/webhost.hpp"

namespace ledgerkit {
namespace {

using platform::shell::LoadFailure;
using namespace std::chrono_literals;

// Attempts 0 and 1 both wait 2 s, then the wait doubles: attempt 5 gives 32 s, and attempt 6 would
// give 64 s but is cut to 60 s. The rows for 40 and 4'000'000'000 show that the limit must hold
// before any doubling can overflow.
TEST(Recovery, RetryDelaysDoubleFromTwoSecondsUpToAMinute)
{
    const std::pair<unsigned, std::chrono::milliseconds> cases[]
        = { { 0, 2s }, { 1, 2s }, { 2, 4s }, { 3, 8s }, { 4, 16s }, { 5, 32s }, { 6, 60s },
              { 7, 60s }, { 40, 60s }, { 4'000'000'000u, 60s } };
    for (auto [attempt, delay] : cases)
        EXPECT_EQ(retry_delay(attempt), delay) << "attempt " << attempt;
}

TEST(Recovery, FailurePagesNameTheProductTheKindAndRetryInBothLanguages)
{
    struct Case {
        Language language;
        LoadFailure failure;
        std::string_view headline;
        std::string_view button;
    };
    const Case cases[] = {
        { Language::english, LoadFailure::offline, "You are offline", "Retry" },
        { Language::english, LoadFailure::unreachable, "Ledgerkit cannot be reached", "Retry" },
        { Language::english, LoadFailure::insecure, "The connection is not secure", "Retry" },
        { Language::english, LoadFailure::server_error, "Ledgerkit has a problem", "Retry" },
        { Language::norwegian, LoadFailure::offline, "Du er frakoblet", "Prøv igjen" },
        { Language::norwegian, LoadFailure::unreachable, "Ledgerkit kan ikke nås", "Prøv igjen" },
        { Language::norwegian, LoadFailure::insecure, "Forbindelsen er ikke sikker", "Prøv igjen" },
        { Language::norwegian, LoadFailure::server_error, "Ledgerkit har et problem",
            "Prøv igjen" },
    };
    for (const auto& c : cases) {
        std::string page = failure_page(c.language, "Ledgerkit", c.failure);
        SCOPED_TRACE(page);
        // The tags are part of the search, so the same words elsewhere in the page, such as in the
        // title, do not count as the headline.
        EXPECT_NE(page.find(fmt::format("<h1>{}</h1>", c.headline)), std::string::npos);
        EXPECT_NE(page.find(fmt::format(">{}</button>", c.button)), std::string::npos);
        EXPECT_NE(page.find(fmt::format("<title>Ledgerkit</title>")), std::string::npos);
        // The button works by navigating to kRetryUrl, so the page and the window settings must
        // agree on that address.
        EXPECT_NE(page.find(fmt::format("location.href = '{}'", kRetryUrl)), std::string::npos);
        EXPECT_NE(page.find(c.language == Language::norwegian ? "lang=\"nb\"" : "lang=\"en\""),
            std::string::npos);
        // A remaining "{}" would be a placeholder that was never filled in. It also means that the
        // page's CSS and script may not contain an empty pair of braces.
        EXPECT_EQ(page.find("{}"), std::string::npos);
    }
    // The next automatic try is counted down from the seconds left, rounded up.
    std::string counted
        = failure_page(Language::norwegian, "Ledgerkit", LoadFailure::unreachable, 3'200ms);
    // 3'200 ms is 3.2 s, so the script starts at 4; rounding to the nearest second would give 3.
    EXPECT_NE(counted.find("let left = 4;"), std::string::npos);
    // The "@s" is still in the text because the page is inspected before its script has run.
    EXPECT_NE(counted.find("Neste forsøk om @s s."), std::string::npos);
    EXPECT_NE(counted.find("Prøver igjen …"), std::string::npos);
    // A certificate problem cannot be waved through.
    EXPECT_NE(failure_page(Language::english, "Ledgerkit", LoadFailure::insecure)
                  .find("This cannot be bypassed."),
        std::string::npos);
}

TEST(Recovery, StoppedPageOffersReload)
{
    std::string english = stopped_page(Language::english, "Ledgerkit");
    EXPECT_NE(english.find("<h1>Ledgerkit stopped unexpectedly</h1>"), std::string::npos);
    EXPECT_NE(english.find(">Reload</button>"), std::string::npos);
    std::string norwegian = stopped_page(Language::norwegian, "Ledgerkit");
    EXPECT_NE(norwegian.find("<h1>Ledgerkit stoppet uventet</h1>"), std::string::npos);
    EXPECT_NE(norwegian.find(">Last inn på nytt</button>"), std::string::npos);
}

// WCAG's relative luminance of "#rrggbb".
double luminance(const std::string& hex)
{
    double sum = 0;
    // The weights add up to 1, so white has luminance 1 and black 0.
    const double weights[] = { 0.2126, 0.7152, 0.0722 };
    for (int i = 0; i < 3; ++i) {
        // Needs "#" and six hex digits. For "#9bb8f0" the first pass reads "9b", which is 155, or
        // about 0.608 of full scale.
        double c = std::stoi(hex.substr(1 + 2 * i, 2), nullptr, 16) / 255.0;
        // Undoes the sRGB curve, since luminance adds up linear light: 0.608 becomes about 0.328.
        c = c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
        sum += weights[i] * c;
    }
    return sum;
}

double contrast(const std::string& a, const std::string& b)
{
    double first = luminance(a), second = luminance(b);
    // The lighter colour goes on top, so the argument order does not matter. Equal colours give 1,
    // and black on white gives 1.05 / 0.05 = 21.
    return (std::max(first, second) + 0.05) / (std::min(first, second) + 0.05);
}

TEST(Recovery, TheFocusRingStandsOutFromThePageInBothColourSchemes)
{
    // A user who moves with the keyboard must see where the button is (3:1 against what is
    // next to the ring: the ring stands off the button, on the page's background).
    std::string page = failure_page(Language::english, "Ledgerkit", LoadFailure::unreachable);
    // The matches hold iterators into page, so page must stay alive and unchanged until the last
    // use of light and dark.
    std::smatch light, dark;
    // "[^}]*" keeps the background search inside the html rule, while "[\s\S]*?" crosses line
    // breaks to the nearest focus rule after it.
    ASSERT_TRUE(std::regex_search(page, light,
        std::regex(R"(html \{[^}]*background: (#[0-9a-f]{6});[\s\S]*?)"
                   R"(button:focus-visible \{ outline: 3px solid (#[0-9a-f]{6}))")));
    // The dark block overrides just the outline's colour, so this pattern looks for outline-color,
    // not the full outline.
    ASSERT_TRUE(std::regex_search(page, dark,
        std::regex(R"(prefers-color-scheme: dark\) \{\s*html \{[^}]*background: (#[0-9a-f]{6});)"
                   R"([\s\S]*?button:focus-visible \{ outline-color: (#[0-9a-f]{6}))")));
    EXPECT_GE(contrast(light[1], light[2]), 3.0) << light[2] << " on " << light[1];
    EXPECT_GE(contrast(dark[1], dark[2]), 3.0) << dark[2] << " on " << dark[1];
    // Checks the helpers against a known pair: luminances of about 0.48 and 0.93 give 0.98 / 0.53,
    // or roughly 1.86.
    EXPECT_NEAR(contrast("#9bb8f0", "#f6f7f9"), 1.86, 0.01); // the old ring, which failed
}

TEST(Recovery, OnlyTheMainWindowCoversTheWebAppsDocuments)
{
    auto config = Config::build().value();
    auto main = recovery_description(config, Language::english, true);
    // covers is empty for popups, so it is checked before it is called.
    ASSERT_TRUE(main.covers);
    // Scheme, host and port must all equal the web app's; path and query play no part. A subdomain
    // or port 8443 is therefore not covered.
    const std::pair<std::string_view, bool> addresses[] = {
        { "https://app.ledgerkit.example/", true },
        { "https://app.ledgerkit.example/ledger?year=2026", true },
        { "https://app.ledgerkit.example:8443/", false },
        { "http://app.ledgerkit.example/", false },
        { "https://sub.app.ledgerkit.example/", false },
        { "https://login.idporten.no/", false },
    };
    for (auto [address, covered] : addresses)
        EXPECT_EQ(main.covers(platform::url::parse(address).value()), covered) << address;
    EXPECT_EQ(main.loading_label, "Connecting …");
    EXPECT_EQ(
        recovery_description(config, Language::norwegian, true).loading_label, "Kobler til …");
    EXPECT_EQ(recovery_description(config, Language::norwegian, true).crash_reload_message,
        "Ledgerkit ble lastet inn på nytt etter en feil. Tekst som ikke var lagret, kan ha gått "
        "tapt.");
    EXPECT_EQ(main.retry_url, kRetryUrl);
    EXPECT_TRUE(main.refuse_file_navigation);

    // Popups keep the engine's handling of failed loads and show no loading state, but are
    // still reloaded, warned about and kept from dropped files.
    auto popup = recovery_description(config, Language::norwegian, false);
    EXPECT_FALSE(popup.covers);
    EXPECT_TRUE(popup.loading_label.empty());
    EXPECT_EQ(popup.unresponsive_message, "Ledgerkit svarer ikke.");
    EXPECT_EQ(popup.stopped_page, stopped_page(Language::norwegian, "Ledgerkit"));
    EXPECT_TRUE(popup.refuse_file_navigation);
}

} // namespace
} // namespace ledgerkit
