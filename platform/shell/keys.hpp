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

// The find bar counts up to this many matches; more show as "1000+ matches".
inline constexpr unsigned kMaxMatches = 1000;

// The find bar's words: English unless the application gives its own. In `matches` and
// `over_limit`, "{}" stands for the count.
struct FindBarTexts {
    std::string placeholder = "Find in page";
    std::string previous = "Previous match";
    std::string next = "Next match";
    std::string no_matches = "No matches";
    std::string one_match = "1 match";
    std::string matches = "{} matches";
    std::string over_limit = "{}+ matches";
};

// The find bar's count: "No matches", "1 match", "7 matches", "1000+ matches".
std::string match_count_text(unsigned count, const FindBarTexts& texts = {});

} // namespace platform::shell
