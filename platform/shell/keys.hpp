// The keys every shell window answers when the page leaves them unhandled, and the zoom
// steps they walk. GUI thread.
#pragma once

#include <optional>
#include <string>

namespace platform::shell {

enum class Shortcut {
    reload,
    reload_bypassing_cache,
    zoom_in,
    zoom_out,
    zoom_reset,
    find,
    find_next,
    find_previous,
    print,
    back,
    forward,
    close_popup,
    quit,
};

// The modifiers that tell shortcuts apart (lock keys never do).
struct Modifiers {
    bool control = false;
    bool shift = false;
    bool alt = false;
    bool super = false;
    bool operator==(const Modifiers&) const = default;
};

// The shortcut of a key press: `keyval` is the key's symbol (X keysym), upper or lower case.
std::optional<Shortcut> shortcut_for(unsigned keyval, Modifiers modifiers);

inline constexpr double kMinZoom = 0.5;
inline constexpr double kMaxZoom = 3.0;

// The next zoom level from `current` in `direction` (+1 in, -1 out) on the fixed steps
// between kMinZoom and kMaxZoom; a level between steps goes to the nearest one that way.
double next_zoom(double current, int direction);

// The find bar counts up to this many matches; more show as "1000+".
inline constexpr unsigned kMaxMatches = 1000;

// The find bar's words: English unless the application gives its own. In `matches`, "{}"
// stands for the count; in `position`, the first "{}" for the current match, the second for
// the count.
struct FindBarTexts {
    std::string placeholder = "Find in page";
    std::string previous = "Previous match";
    std::string next = "Next match";
    std::string close = "Close search";
    std::string no_matches = "No matches";
    std::string matches = "{} matches";
    std::string position = "{} of {}";
};

// Which match the find bar is on. The engine counts the matches but does not say which one
// it selected, so the bar follows its own moves: a new search selects the first match, and
// next and previous wrap round as the engine does.
class MatchPosition {
public:
    // A new search: on the first match, the count not known yet.
    void restart();
    // The engine's count; above kMaxMatches the end is not known.
    void counted(unsigned count);
    void next();
    void previous();
    // 0: no match, or not known (before a new search, or moved back past the first when the
    // end is not known).
    unsigned current() const { return m_current; }
    std::optional<unsigned> count() const { return m_count; }

private:
    unsigned m_current = 0;
    std::optional<unsigned> m_count;
};

// The find bar's count: "No matches", "2 of 7", "1 of 1000+"; "7 matches" when the
// current one is not known. Empty before the count is known.
std::string match_count_text(const MatchPosition& position, const FindBarTexts& texts = {});

} // namespace platform::shell
