/*
 * Checks how the desktop shell presents itself to the web app and what it does with windows,
 * downloads and searches in the page. The marker and close scripts are compared as exact text, and
 * the window recipe must contain those same scripts. New-window requests are sorted by address and
 * size into popup, desktop or drop. Downloads pass through a shared table of pending entries: a
 * start event records the destination, and the finish event takes it out again and decides which
 * file to reveal.
 */
#include <gtest/gtest.h>

#include <fmt/core.h>

#include "src/core/logging.hpp"
#include "src/webhost/webhost.hpp"

namespace ledgerkit {
namespace {

// The JSON is compared as a string, so spacing and key order count: features, platform, shell,
// version. LEDGERKIT_VERSION must be a string literal, because it is joined to its neighbours at
// compile time.
TEST(DesktopMarker, JsonHasFourKeysInByteOrder)
{
    auto config = Config::build().value();
    EXPECT_EQ(desktop_marker_json(config),
        R"({"features":["session"],"platform":"linux","shell":"wkgtk","version":")" LEDGERKIT_VERSION
        R"("})");
}

// The "in window" test lets the script run more than once: defineProperty makes a property that
// cannot be redefined by default, so a second definition with a new object would throw.
TEST(DesktopMarker, ScriptsAreTheTemplatesFilledIn)
{
    auto config = Config::build().value();
    EXPECT_EQ(desktop_marker_script(config),
        "if (!('__LEDGERKIT_DESKTOP__' in window)) { Object.defineProperty(window, "
        "'__LEDGERKIT_DESKTOP__', "
        "{ value: "
        "Object.freeze({\"features\":[\"session\"],\"platform\":\"linux\",\"shell\":\"wkgtk\","
        "\"version\":\"" LEDGERKIT_VERSION "\"}) }); }");
    // Closing is turned into a navigation to a special address. The same address asked for as a
    // new window is dropped, as the table of addresses below shows.
    EXPECT_EQ(window_close_script(),
        "window.close = () => { window.location.href = 'ledgerkit-shell://close'; };");
}

TEST(ShellWindow, RecipeSetsTitleScriptsAndHandlers)
{
    auto config = Config::build().value();
    auto window = build_shell_window(config, "popup-3", "about:blank");
    EXPECT_EQ(window.label, "popup-3");
    EXPECT_EQ(window.url, "about:blank");
    EXPECT_EQ(window.title, "Ledgerkit");
    // The size is asserted first because the next lines index into the list.
    ASSERT_EQ(window.startup_scripts.size(), 2u);
    EXPECT_EQ(window.startup_scripts[0], desktop_marker_script(config));
    EXPECT_EQ(window.startup_scripts[1], window_close_script());
    EXPECT_TRUE(window.on_navigation && window.on_new_window && window.on_download);
    // This handler is left empty by the recipe, unlike the three above.
    EXPECT_FALSE(window.on_title_changed);
}

TEST(NewWindowPolicy, EveryKindOfAddress)
{
    auto app = platform::url::parse("https://app.ledgerkit.example/").value();
    using enum NewWindowAction;
    // The scheme decides first: data, file, javascript, ftp and the shell's own scheme are dropped
    // even with a size, and mail and phone links go to the desktop. A web address becomes a popup
    // if it has the app's origin, a listed host or a size. Host case and the default port 443 do
    // not change the origin. Listed hosts match whole labels, so "a.b.idporten.no" matches but
    // "evilidporten.no" does not.
    struct Case {
        const char* url;
        bool sized;
        NewWindowAction action;
    } cases[] = {
        { "about:blank", false, popup },
        { "blob:https://app.ledgerkit.example/3f1c", false, popup },
        { "https://app.ledgerkit.example/report?id=1", false, popup },
        { "https://APP.ledgerkit.example:443/x", false, popup },
        { "https://idporten.no/login", false, popup },
        { "https://login.idporten.no/", false, popup },
        { "https://a.b.idporten.no/", false, popup },
        { "https://altinn.no/", false, popup },
        { "https://tt02.altinn.no/", false, popup },
        { "http://login.idporten.no/", false, popup }, // trusted by host, either scheme
        { "https://other.example/", true, popup }, // a size asks for a popup
        { "https://evilidporten.no/", false, desktop },
        { "https://idporten.no.evil.example/", false, desktop },
        { "https://xaltinn.no/", false, desktop },
        { "http://app.ledgerkit.example/", false, desktop }, // another scheme: another origin
        { "https://app.ledgerkit.example:8443/", false, desktop },
        { "https://sub.app.ledgerkit.example/", false, desktop },
        { "https://other.example/", false, desktop },
        { "mailto:a@b.example", false, desktop },
        { "tel:+4712345678", false, desktop },
        { "mailto:a@b.example", true, desktop }, // a size does not make mail a popup
        { "data:text/html,hi", false, drop },
        { "file:///etc/passwd", false, drop },
        { "javascript:alert(1)", false, drop },
        { "ftp://files.example/", true, drop },
        { "ledgerkit-shell://close", false, drop },
    };
    for (const auto& c : cases) {
        auto url = platform::url::parse(c.url);
        // A failed parse ends the whole test here, since the next line dereferences the result.
        ASSERT_TRUE(url) << c.url;
        EXPECT_EQ(classify_new_window(*url, app, c.sized), c.action)
            << c.url << " sized=" << c.sized;
    }
}

TEST(NewWindowPolicy, OnlyTheWebAppOpensWindowsWithoutAGesture)
{
    // Origins are written without a trailing slash, unlike the parsed address in the test above.
    // "null" is how browsers write an opaque origin, and it must not match.
    const std::string app = "https://app.ledgerkit.example";
    EXPECT_TRUE(may_open_without_gesture(app, app));
    for (const char* other : { "", "https://other.example", "https://app.ledgerkit.example:8443",
             "http://app.ledgerkit.example", "null" })
        EXPECT_FALSE(may_open_without_gesture(other, app)) << other;
}

TEST(PendingDownloads, SameAddressSharesOneEntryAndTheLatestWins)
{
    PendingDownloads pending;
    pending.insert("https://app.ledgerkit.example/download/a.pdf", "/d/a.pdf");
    // The second insert replaces the path instead of adding an entry, so one remove is enough to
    // empty the table.
    pending.insert("https://app.ledgerkit.example/download/a.pdf", "/d/a (1).pdf");
    EXPECT_EQ(pending.size(), 1u);
    EXPECT_EQ(pending.remove("https://app.ledgerkit.example/download/a.pdf"), "/d/a (1).pdf");
    EXPECT_EQ(pending.remove("https://app.ledgerkit.example/download/a.pdf"), std::nullopt);
    EXPECT_EQ(pending.size(), 0u);
}

} // namespace
} // namespace ledgerkit

namespace ledgerkit {
namespace {

using Kind = platform::shell::DownloadEvent::Kind;

TEST(TrackDownload, RevealsTheSavedFileOrTheRecordedDestinationOnlyOnSuccess)
{
    PendingDownloads pending;
    const std::string url = "https://app.ledgerkit.example/download/r.pdf";
    // Both lambdas capture pending by reference, so every step of the test works on the same
    // table, and each step depends on what the earlier ones left there.
    auto started = [&](const char* path) {
        return track_download(pending, { Kind::started, url, std::filesystem::path(path), false });
    };
    auto finished = [&](std::optional<std::filesystem::path> path, bool success) {
        return track_download(pending, { Kind::finished, url, std::move(path), success });
    };

    EXPECT_EQ(started("/d/r.pdf"), std::nullopt);
    // The path in the finish event wins over the one recorded at the start.
    EXPECT_EQ(finished("/d/r (saved).pdf", true), "/d/r (saved).pdf");
    EXPECT_EQ(pending.size(), 0u);

    started("/d/r.pdf");
    EXPECT_EQ(finished(std::nullopt, true), "/d/r.pdf"); // no path in the event
    started("/d/r.pdf");
    // The event does carry a path here, so the empty result comes from the failure alone.
    EXPECT_EQ(finished("/d/r.pdf", false), std::nullopt); // failed: nothing to show, no entry left
    EXPECT_EQ(pending.size(), 0u);
    EXPECT_EQ(finished(std::nullopt, true), std::nullopt); // never started: nothing known
}

TEST(RevealDownloadedFile, AFileThatIsGoneGivesOneWarning)
{
    // mkdtemp writes the final name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char dir[] = "/tmp/lk-reveal-XXXXXX";
    ASSERT_TRUE(mkdtemp(dir));
    // The logger is installed before the capture starts, so only output from the reveal call is
    // counted. Its log directory lies inside the temporary one and is removed with it.
    ASSERT_TRUE(install_logger(Config::build().value(), std::filesystem::path(dir) / "logs"));
    testing::internal::CaptureStdout();
    reveal_downloaded_file(std::filesystem::path(dir) / "gone.pdf");
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1);
    // The search stops after the colon, leaving the reason for the failure unchecked.
    EXPECT_NE(
        out.find(fmt::format("[ledgerkit_desktop][WARN] could not reveal {}/gone.pdf: ", dir)),
        std::string::npos);
    std::filesystem::remove_all(dir);
}

} // namespace
} // namespace ledgerkit

namespace ledgerkit {
namespace {

TEST(FindBar, SpeaksTheUsersLanguage)
{
    platform::shell::MatchPosition none, second, many;
    none.restart();
    none.counted(0);
    // After counted(7) the position is the first match, so one next() gives "2 of 7".
    second.restart();
    second.counted(7);
    second.next();
    many.restart();
    // A count of 5000 is shown as "1000+" with no position, even after a step backwards.
    many.counted(5000);
    many.previous();
    struct Case {
        Language language;
        // A reference, so the three positions above must outlive the table of cases.
        const platform::shell::MatchPosition& position;
        std::string_view text;
    };
    for (const auto& c :
        std::initializer_list<Case> { { Language::english, none, "No matches" },
            { Language::english, second, "2 of 7" }, { Language::english, many, "1000+ matches" },
            { Language::norwegian, none, "Ingen treff" }, { Language::norwegian, second, "2 av 7" },
            { Language::norwegian, many, "1000+ treff" } }) {
        EXPECT_EQ(platform::shell::match_count_text(c.position, find_bar_texts(c.language)), c.text)
            << c.text;
    }
    auto norwegian = find_bar_texts(Language::norwegian);
    EXPECT_EQ(norwegian.placeholder, "S\u00f8k p\u00e5 siden");
    EXPECT_EQ(norwegian.previous, "Forrige treff");
    EXPECT_EQ(norwegian.next, "Neste treff");
    EXPECT_EQ(norwegian.close, "Lukk s\u00f8k");
}

} // namespace
} // namespace ledgerkit
