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

// Moves: 'r' a new search, 'n' next, 'p' previous, a digit string the engine's count.
MatchPosition walk(std::initializer_list<std::string_view> moves)
{
    MatchPosition position;
    for (std::string_view move : moves) {
        if (move == "r")
            position.restart();
        else if (move == "n")
            position.next();
        else if (move == "p")
            position.previous();
        else
            position.counted(static_cast<unsigned>(std::stoul(std::string(move))));
    }
    return position;
}

TEST(Keys, TheFindBarFollowsTheCurrentMatchRoundTheEnds)
{
    struct Case {
        std::initializer_list<std::string_view> moves;
        std::string_view text;
    };
    const auto over = std::to_string(kMaxMatches + 1);
    for (const auto& c : std::initializer_list<Case> {
             { {}, "" },
             { { "r" }, "" }, // the count has not come yet
             { { "r", "0" }, "No matches" },
             { { "r", "0", "n", "p" }, "No matches" },
             { { "r", "1" }, "1 of 1" },
             { { "r", "1", "n", "n" }, "1 of 1" },
             { { "r", "3", "n" }, "2 of 3" },
             { { "r", "3", "n", "n", "n" }, "1 of 3" }, // round the end
             { { "r", "3", "p" }, "3 of 3" }, // back round the start
             { { "r", "3", "n", "n", "n", "p" }, "3 of 3" },
             { { "r", "n", "n", "n", "3" }, "1 of 3" }, // moved before the count came
             { { "r", "3", "n", "r", "5" }, "1 of 5" }, // a new search starts again
             { { "r", over, "n" }, "2 of 1000+" },
             { { "r", over, "p" }, "1000+ matches" }, // the last of more than the bar counts
             { { "r", over, "p", "n" }, "1000+ matches" },
         }) {
        std::string moves;
        for (auto move : c.moves)
            moves += std::string(move) + " ";
        EXPECT_EQ(match_count_text(walk(c.moves)), c.text) << moves;
    }
}

} // namespace
} // namespace platform::shell
