#include <gtest/gtest.h>

#include "platform/shell/keys.hpp"

namespace platform::shell {
namespace {

// X keysyms, as the toolkit reports them.
constexpr unsigned kR = 0x72;
constexpr unsigned kUpperR = 0x52;
constexpr unsigned kPlus = 0x2b;
constexpr unsigned kF5 = 0xffc2;
constexpr unsigned kLeft = 0xff51;
constexpr unsigned kBack = 0x1008ff26; // a keyboard's or mouse's Back key
constexpr unsigned kW = 0x77;

TEST(Keys, ShortcutsNeedTheirExactModifiers)
{
    constexpr Modifiers none {};
    constexpr Modifiers ctrl { .control = true };
    constexpr Modifiers ctrl_shift { .control = true, .shift = true };
    constexpr Modifiers alt { .alt = true };
    struct Case {
        unsigned keyval;
        Modifiers modifiers;
        std::optional<Shortcut> shortcut;
    } cases[] = {
        { kR, ctrl, Shortcut::reload },
        { kF5, none, Shortcut::reload },
        // Shift makes the letter upper case; the shortcut is the same key.
        { kUpperR, ctrl_shift, Shortcut::reload_bypassing_cache },
        { kR, none, std::nullopt },
        { kR, { .control = true, .alt = true }, std::nullopt },
        { kR, { .control = true, .super = true }, std::nullopt },
        // Plus needs Shift on most layouts, not on a keypad or some others.
        { kPlus, ctrl_shift, Shortcut::zoom_in },
        { kPlus, ctrl, Shortcut::zoom_in },
        { kBack, none, Shortcut::back },
        // Alt+Left is the page's own script's: arrows never come back from the page.
        { kLeft, alt, std::nullopt },
        { kW, ctrl, Shortcut::close_popup },
    };
    for (const auto& c : cases)
        EXPECT_EQ(shortcut_for(c.keyval, c.modifiers), c.shortcut) << std::hex << c.keyval;
}

TEST(Keys, ZoomWalksItsStepsAndStopsAtTheEnds)
{
    struct Case {
        double from;
        int direction;
        double to;
    } cases[] = {
        { 1.0, +1, 1.1 },
        { 1.0, -1, 0.9 },
        { 1.1, -1, 1.0 },
        { 3.0, +1, 3.0 },
        { 0.5, -1, 0.5 },
        // Between steps (a level from an older file or the engine's rounding): the nearest
        // step that way.
        { 1.05, +1, 1.1 },
        { 1.05, -1, 1.0 },
        { 1.1000001, +1, 1.25 },
    };
    for (const auto& c : cases)
        EXPECT_EQ(next_zoom(c.from, c.direction), c.to) << c.from << " " << c.direction;
}

TEST(Keys, TheFindBarCountsInWords)
{
    EXPECT_EQ(match_count_text(0), "No matches");
    EXPECT_EQ(match_count_text(1), "1 match");
    EXPECT_EQ(match_count_text(7), "7 matches");
    EXPECT_EQ(match_count_text(kMaxMatches + 1), "1000+ matches");
}

} // namespace
} // namespace platform::shell
