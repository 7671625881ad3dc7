// The remembered window geometry: the `window-state` plugin and its file, ".window-state.json"
// in the user's configuration directory.
//
// In call order: plugin init reads the file (anything malformed is set aside, never fatal);
// each window, as it is created, gets its record put back or a new record; moves and close
// requests update the table; the exit hook updates every open window's record and writes
// the whole table beside the old file, then renames it over, so a crash or a full disk leaves
// the previous file whole. GUI thread; the table is behind a lock all the same.
//
// The main window's page zoom rides along in its record as an eleventh field, "zoom",
// written only when it is not 100 %, so a file without zoom keeps its ten fields.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <span>
#include <string>
#include <string_view>

#include "platform/shell/shell.hpp"

namespace ledgerkit {

inline constexpr std::string_view kWindowStateFile = ".window-state.json";

// A file larger than this is not ours: refused unread.
inline constexpr std::size_t kMaxWindowStateBytes = 64 * 1024;

// No window system makes a window wider or taller than this; a record that says otherwise is
// damage, not a window.
inline constexpr std::uint32_t kMaxWindowDimension = 32767;

// x, y, prev_x and prev_y of a window whose place the window system never told (Wayland tells
// none): a place on no monitor, so that no reader of the file, this version or an older one,
// puts a window there, and the fields keep their type.
inline constexpr std::int32_t kNoPosition = std::numeric_limits<std::int32_t>::min();

// One window's record. The field order is the file's.
struct WindowRecord {
    std::uint32_t width = 0; // inner, physical pixels
    std::uint32_t height = 0;
    std::int32_t x = 0; // the frame's top-left corner, physical pixels
    std::int32_t y = 0;
    std::int32_t prev_x = 0; // x and y before the last move
    std::int32_t prev_y = 0;
    bool maximized = false;
    bool visible = false;
    bool decorated = false;
    bool fullscreen = false;
    double zoom = 1.0; // the page zoom; the main window's only

    bool operator==(const WindowRecord&) const = default;
    bool all_zero() const { return *this == WindowRecord {}; }
};

// Window label -> record.
using WindowStateTable = std::map<std::string, WindowRecord, std::less<>>;

// The file's text: a JSON object of records, each with the ten fields and perhaps "zoom".
// Fails with the reason on invalid JSON, a missing field, a wrong type or a value out of its
// range (a zoom outside platform::shell::kMinZoom..kMaxZoom too), and on a size beyond
// kMaxWindowDimension.
std::expected<WindowStateTable, std::string> parse_window_state(std::string_view text);
// Two-space indentation, the fields in order; "zoom" last and only when not 1.0.
std::string serialize_window_state(const WindowStateTable& table);

// Whether some monitor holds at least one corner of the record's rectangle (x, y, width,
// height); a corner on a monitor's right or bottom edge is outside it.
bool on_some_monitor(const WindowRecord& record, std::span<const platform::shell::Rect> monitors);

// A new record for a window as it is now (x and y before the last move: where it is, or
// kNoPosition when the window system does not tell).
WindowRecord record_of(const platform::shell::WindowSnapshot& window);
// The record after a close request or at exit: the flags always; the size (unless zero) and
// the place only while the window is neither maximized, full screen nor minimized, and the
// place only when the window system tells it (else the last one known stays); the zoom
// always.
void update_record(WindowRecord& record, const platform::shell::WindowSnapshot& window);
// The record after the window moved to `position`: x and y become prev_x and prev_y, except
// that the moves of one maximized or full-screen spell (`away`, and `was_away` of the move
// before, which this updates) count as one, so prev_x and prev_y keep the place before it.
void apply_move(
    WindowRecord& record, platform::shell::Position position, bool away, bool& was_away);

// A missing file is an empty table. Anything but a regular file of at most
// kMaxWindowStateBytes is refused without waiting on it (a FIFO, a device) or reading it.
std::expected<WindowStateTable, std::string> read_window_state(const std::filesystem::path& file);
// Creates the directory if needed; writes a new file beside `file`, flushes it to the disk
// and renames it over `file`. On failure `file` is as it was.
std::expected<void, std::string> write_window_state(
    const std::filesystem::path& file, const WindowStateTable& table);

// The `window-state` plugin on `file`: every kind of state, no window left out.
platform::shell::Plugin window_state_plugin(std::filesystem::path file);

} // namespace ledgerkit
