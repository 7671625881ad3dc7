#include <gtest/gtest.h>

#include "src/webhost/webhost.hpp"

namespace ledgerkit {
namespace {

TEST(DesktopMarker, JsonHasFourKeysInByteOrder)
{
    auto config = *Config::build();
    EXPECT_EQ(desktop_marker_json(config), R"({"features":["session"],"platform":"linux","shell":"wkgtk","version":"0.2.6"})");
}

TEST(DesktopMarker, ScriptsAreTheTemplatesFilledIn)
{
    auto config = *Config::build();
    EXPECT_EQ(desktop_marker_script(config),
        "if (!('__LEDGERKIT_DESKTOP__' in window)) { Object.defineProperty(window, '__LEDGERKIT_DESKTOP__', "
        "{ value: Object.freeze({\"features\":[\"session\"],\"platform\":\"linux\",\"shell\":\"wkgtk\","
        "\"version\":\"0.2.6\"}) }); }");
    EXPECT_EQ(window_close_script(), "window.close = () => { window.location.href = 'ledgerkit-shell://close'; };");
}

TEST(ShellWindow, RecipeSetsTitleScriptsAndHandlers)
{
    auto config = *Config::build();
    auto window = build_shell_window(config, "popup-3", "about:blank");
    EXPECT_EQ(window.label, "popup-3");
    EXPECT_EQ(window.url, "about:blank");
    EXPECT_EQ(window.title, "Ledgerkit");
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
    EXPECT_EQ(pending.remove("https://app.ledgerkit.example/download/a.pdf"), "/d/a (1).pdf");
    EXPECT_EQ(pending.remove("https://app.ledgerkit.example/download/a.pdf"), std::nullopt);
    EXPECT_EQ(pending.size(), 0u);
}

} // namespace
} // namespace ledgerkit
