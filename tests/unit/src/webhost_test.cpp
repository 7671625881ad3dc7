/*
 * Checks the marker and close scripts, the recipe for a shell window, and the path of a download
 * from its start event to the file being revealed. The expected marker text contains a fixed
 * version number. The download tests share the rule that a finish event removes the pending entry
 * whether or not the download succeeded.
 */
#include <gtest/gtest.h>

#include <fmt/core.h>

#include "src/logging.hpp"
#include "src/webhost/webhost.hpp"

namespace ledgerkit {
namespace {

// The version is written out here and in the script test below, so both strings must change when
// the version that the JSON reports does.
TEST(DesktopMarker, JsonHasFourKeysInByteOrder)
{
    auto config = *Config::build();
    EXPECT_EQ(desktop_marker_json(config),
        R"({"features":["session"],"platform":"linux","shell":"wkgtk","version":"0.2.6"})");
}

TEST(DesktopMarker, ScriptsAreTheTemplatesFilledIn)
{
    auto config = *Config::build();
    EXPECT_EQ(desktop_marker_script(config),
        "if (!('__LEDGERKIT_DESKTOP__' in window)) { Object.defineProperty(window, "
        "'__LEDGERKIT_DESKTOP__', "
        "{ value: "
        "Object.freeze({\"features\":[\"session\"],\"platform\":\"linux\",\"shell\":\"wkgtk\","
        "\"version\":\"0.2.6\"}) }); }");
    EXPECT_EQ(window_close_script(),
        "window.close = () => { window.location.href = 'ledgerkit-shell://close'; };");
}

TEST(ShellWindow, RecipeSetsTitleScriptsAndHandlers)
{
    auto config = *Config::build();
    auto window = build_shell_window(config, "popup-3", "about:blank");
    EXPECT_EQ(window.label, "popup-3");
    EXPECT_EQ(window.url, "about:blank");
    EXPECT_EQ(window.title, "Ledgerkit");
    // Stops the test if the count is wrong, before the entries are read by index. The order
    // matters too: marker first, close script second.
    ASSERT_EQ(window.startup_scripts.size(), 2u);
    EXPECT_EQ(window.startup_scripts[0], desktop_marker_script(config));
    EXPECT_EQ(window.startup_scripts[1], window_close_script());
    EXPECT_TRUE(window.on_navigation && window.on_new_window && window.on_download);
    EXPECT_FALSE(window.on_title_changed);
}

TEST(PendingDownloads, SameAddressSharesOneEntryAndTheLatestWins)
{
    PendingDownloads pending;
    pending.insert("https://app.ledgerkit.example/download/a.pdf", "/d/a.pdf");
    pending.insert("https://app.ledgerkit.example/download/a.pdf", "/d/a (1).pdf");
    EXPECT_EQ(pending.size(), 1u);
    // Removing returns the stored path and erases the entry, which is why the same call on the
    // next line finds nothing.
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
    // A start event gives nothing to reveal; its effect is the entry it leaves in pending for the
    // finish event with the same URL.
    auto started = [&](const char* path) {
        return track_download(pending, { Kind::started, url, std::filesystem::path(path), false });
    };
    auto finished = [&](std::optional<std::filesystem::path> path, bool success) {
        return track_download(pending, { Kind::finished, url, std::move(path), success });
    };

    EXPECT_EQ(started("/d/r.pdf"), std::nullopt);
    EXPECT_EQ(finished("/d/r (saved).pdf", true), "/d/r (saved).pdf");
    EXPECT_EQ(pending.size(), 0u);

    started("/d/r.pdf");
    // With no path in the event, the destination recorded by the start event is used instead.
    EXPECT_EQ(finished(std::nullopt, true), "/d/r.pdf"); // no path in the event
    started("/d/r.pdf");
    // A path is passed on purpose, to show that success = false alone is enough to reveal nothing.
    EXPECT_EQ(finished("/d/r.pdf", false), std::nullopt); // failed: nothing to show, no entry left
    EXPECT_EQ(pending.size(), 0u);
    EXPECT_EQ(finished(std::nullopt, true), std::nullopt); // never started: nothing known
}

TEST(RevealDownloadedFile, AFileThatIsGoneGivesOneWarning)
{
    char dir[] = "/tmp/lk-reveal-XXXXXX";
    ASSERT_TRUE(mkdtemp(dir));
    // Set before the configuration is built and the logger installed, so that code reading the
    // variable in either step gets the temporary directory. The 1 replaces a value that is already
    // set.
    setenv("XDG_DATA_HOME", dir, 1);
    ASSERT_TRUE(install_logger(*Config::build()));
    testing::internal::CaptureStdout();
    reveal_downloaded_file(std::filesystem::path(dir) / "gone.pdf");
    std::string out = testing::internal::GetCapturedStdout();
    // One newline means one line of output, so a warning split over two lines or logged twice
    // would fail.
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1);
    EXPECT_NE(
        out.find(fmt::format("[ledgerkit_desktop][WARN] could not reveal {}/gone.pdf: ", dir)),
        std::string::npos);
    std::filesystem::remove_all(dir);
}

} // namespace
} // namespace ledgerkit
