/*
 * Carries window geometry between runs: at init a size-checked file is parsed into a table, window
 * events keep that table current, and the exit hook refreshes it from the open windows and writes
 * it back. The parser and the update rules are free functions over plain records; one class joins
 * them to the plugin hooks and owns the table. Beside each record it keeps a flag that is not in
 * the file and is worked out from the maximized and full-screen flags. Loading has to come before
 * the first window is created, because that event looks up the record and also logs a failed load.
 */
#include "src/desktop/window_state.hpp"

#include <fcntl.h>
#include <fmt/core.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>

#include "platform/base/file.hpp"
#include "platform/json/json.hpp"
#include "src/core/logging.hpp"
#include "src/webhost/webhost.hpp"

namespace ledgerkit {

namespace {

using platform::shell::Position;
using platform::shell::WindowEvent;
using platform::shell::WindowSnapshot;

// A JSON integer in [low, high], as the file's integer types allow.
std::expected<std::int64_t, std::string> integer_field(const nlohmann::json& record,
    std::string_view name, std::int64_t low, std::int64_t high, std::string_view type)
{
    auto it = record.find(name);
    if (it == record.end())
        return std::unexpected(fmt::format("a window's record has no `{}`", name));
    std::optional<std::int64_t> value;
    // The library calls a number without a sign unsigned, and is_number_integer is true for both
    // kinds, so the unsigned test has to come first. A value past the signed 64-bit maximum, such
    // as 9223372036854775808, leaves `value` empty. A fraction such as 800.5 matches neither
    // branch and is a type error.
    if (it->is_number_unsigned()) {
        auto unsigned_value = it->get<std::uint64_t>();
        if (unsigned_value <= std::uint64_t(std::numeric_limits<std::int64_t>::max()))
            value = std::int64_t(unsigned_value);
    } else if (it->is_number_integer()) {
        value = it->get<std::int64_t>();
    } else {
        return std::unexpected(
            fmt::format("`{}` of a window's record: invalid type: {}, expected {}", name,
                it->type_name(), type));
    }
    // The emptiness test goes first, as the comparisons read the value. Both ends are allowed: for
    // a signed 32-bit field 2147483647 passes and 2147483648 is refused.
    if (!value || *value < low || *value > high)
        return std::unexpected(fmt::format(
            "`{}` of a window's record: {} out of range, expected {}", name, it->dump(), type));
    return *value;
}

std::expected<bool, std::string> bool_field(const nlohmann::json& record, std::string_view name)
{
    auto it = record.find(name);
    if (it == record.end())
        return std::unexpected(fmt::format("a window's record has no `{}`", name));
    if (!it->is_boolean())
        return std::unexpected(
            fmt::format("`{}` of a window's record: invalid type: {}, expected a boolean", name,
                it->type_name()));
    return it->get<bool>();
}

std::expected<WindowRecord, std::string> parse_record(const nlohmann::json& value)
{
    if (!value.is_object())
        return std::unexpected(fmt::format(
            "a window's record: invalid type: {}, expected an object", value.type_name()));
    WindowRecord record;
    constexpr auto u32_max = std::int64_t(std::numeric_limits<std::uint32_t>::max());
    constexpr auto i32_min = std::int64_t(std::numeric_limits<std::int32_t>::min());
    constexpr auto i32_max = std::int64_t(std::numeric_limits<std::int32_t>::max());
    // Each name is paired with the address of its member in the local record, so one loop reads
    // and stores fields of one type. An error drops the half-filled record, and the caller gets
    // only the message.
    for (auto [name, field] : std::array<std::pair<std::string_view, std::uint32_t*>, 2> {
             { { "width", &record.width }, { "height", &record.height } } }) {
        auto read = integer_field(value, name, 0, u32_max, "an unsigned 32-bit integer");
        if (!read)
            return std::unexpected(read.error());
        // Tighter than the type's range: 40000 fits 32 bits but is refused, while 32767 passes.
        if (*read > kMaxWindowDimension)
            return std::unexpected(fmt::format(
                "`{}` of a window's record: {} is larger than any window", name, *read));
        *field = std::uint32_t(*read);
    }
    for (auto [name, field] :
        std::array<std::pair<std::string_view, std::int32_t*>, 4> { { { "x", &record.x },
            { "y", &record.y }, { "prev_x", &record.prev_x }, { "prev_y", &record.prev_y } } }) {
        auto read = integer_field(value, name, i32_min, i32_max, "a signed 32-bit integer");
        if (!read)
            return std::unexpected(read.error());
        *field = std::int32_t(*read);
    }
    for (auto [name, field] : std::array<std::pair<std::string_view, bool*>, 4> {
             { { "maximized", &record.maximized }, { "visible", &record.visible },
                 { "decorated", &record.decorated }, { "fullscreen", &record.fullscreen } } }) {
        auto read = bool_field(value, name);
        if (!read)
            return std::unexpected(read.error());
        *field = *read;
    }
    // The one field that may be absent; the record then keeps its default of 1.0. An integer such
    // as 1 is accepted as well as a fraction.
    if (auto zoom = value.find("zoom"); zoom != value.end()) {
        if (!zoom->is_number())
            return std::unexpected(
                fmt::format("`zoom` of a window's record: invalid type: {}, expected a number",
                    zoom->type_name()));
        double level = zoom->get<double>();
        if (!(level >= platform::shell::kMinZoom && level <= platform::shell::kMaxZoom))
            return std::unexpected(
                fmt::format("`zoom` of a window's record: {} out of range, expected {} to {}",
                    zoom->dump(), platform::shell::kMinZoom, platform::shell::kMaxZoom));
        record.zoom = level;
    }
    return record;
}

std::string errno_text()
{
    // Copied at once, because a later strerror call may reuse the buffer. Call this before
    // anything that could change errno.
    return std::strerror(errno);
}

} // namespace

std::expected<WindowStateTable, std::string> parse_window_state(std::string_view text)
{
    // Comes before the parser, so text nested too deeply is refused before a document tree is
    // built from it.
    if (auto depth = platform::json::check_depth(text); !depth)
        return std::unexpected("invalid JSON: " + depth.error());
    nlohmann::json document;
    try {
        document = nlohmann::json::parse(text);
    } catch (const nlohmann::json::parse_error& error) {
        return std::unexpected(fmt::format("invalid JSON at byte {}", error.byte));
    } catch (const nlohmann::json::out_of_range&) {
        // A number such as 1e999 is well-formed JSON but too large for a double; the library
        // throws this type for it, not parse_error.
        return std::unexpected(std::string("invalid JSON: a number out of range"));
    }
    if (!document.is_object())
        return std::unexpected(
            fmt::format("invalid type: {}, expected an object", document.type_name()));
    WindowStateTable table;
    for (const auto& [label, value] : document.items()) {
        auto record = parse_record(value);
        // One bad record refuses the whole file, including the good records before it.
        if (!record)
            return std::unexpected(record.error());
        table.emplace(label, *record);
    }
    return table;
}

std::string serialize_window_state(const WindowStateTable& table)
{
    // Ordered, so the fields come out in the record's order.
    nlohmann::ordered_json document = nlohmann::ordered_json::object();
    for (const auto& [label, record] : table) {
        nlohmann::ordered_json fields;
        fields["width"] = record.width;
        fields["height"] = record.height;
        fields["x"] = record.x;
        fields["y"] = record.y;
        fields["prev_x"] = record.prev_x;
        fields["prev_y"] = record.prev_y;
        fields["maximized"] = record.maximized;
        fields["visible"] = record.visible;
        fields["decorated"] = record.decorated;
        fields["fullscreen"] = record.fullscreen;
        // An exact comparison is enough: a missing zoom is read back as exactly 1.0, so leaving it
        // out loses nothing.
        if (record.zoom != 1.0)
            fields["zoom"] = record.zoom;
        document[label] = std::move(fields);
    }
    return document.dump(2);
}

bool on_some_monitor(const WindowRecord& record, std::span<const platform::shell::Rect> monitors)
{
    // Widened before adding, since a signed x plus an unsigned width would be computed as
    // unsigned: -1000 + 800 would give 4294967096 and not -200. The 64-bit sums cannot overflow
    // for any 32-bit values.
    std::int64_t left = record.x;
    std::int64_t top = record.y;
    std::int64_t right = left + record.width;
    std::int64_t bottom = top + record.height;
    for (const auto& monitor : monitors) {
        auto inside = [&](std::int64_t x, std::int64_t y) {
            return x >= monitor.x && x < std::int64_t(monitor.x) + monitor.width && y >= monitor.y
                && y < std::int64_t(monitor.y) + monitor.height;
        };
        // One corner is enough. A window filling a 1920x1080 monitor at 0,0 has its right corners
        // at x = 1920, outside, and still counts by its top-left corner. A record at kNoPosition
        // stays far to the left of ordinary monitors even with the largest width added.
        if (inside(left, top) || inside(right, top) || inside(left, bottom)
            || inside(right, bottom))
            return true;
    }
    return false;
}

std::expected<WindowStateTable, std::string> read_window_state(const std::filesystem::path& file)
{
    // Non-blocking, so a FIFO in the file's place cannot stop the start in open().
    platform::base::UniqueFd in(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!in) {
        // Only a missing file means a first run; another failure, such as a denied permission, is
        // returned as an error.
        if (errno == ENOENT)
            return WindowStateTable {}; // a first run
        return std::unexpected(fmt::format("could not open the file: {}", errno_text()));
    }
    struct stat status { };
    // Asks about the open descriptor, not the path, so the type and size belong to the very file
    // that is read below, even if the path is replaced meanwhile.
    if (::fstat(in.get(), &status) != 0)
        return std::unexpected(fmt::format("could not read the file: {}", errno_text()));
    if (!S_ISREG(status.st_mode))
        return std::unexpected(std::string("the file is not a regular file"));
    const std::string too_large
        = fmt::format("the file is larger than {} KiB", kMaxWindowStateBytes / 1024);
    if (std::uint64_t(status.st_size) > kMaxWindowStateBytes)
        return std::unexpected(too_large);
    std::string text;
    char buffer[16384];
    for (;;) {
        ssize_t n = ::read(in.get(), buffer, sizeof buffer);
        // A signal interrupted the read before any data came; trying again loses nothing.
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return std::unexpected(fmt::format("could not read the file: {}", errno_text()));
        if (n == 0)
            break;
        text.append(buffer, std::size_t(n));
        // Checked after each block, so the text holds at most 65536 + 16384 = 81920 bytes before a
        // growing file is refused.
        if (text.size() > kMaxWindowStateBytes) // grown since fstat
            return std::unexpected(too_large);
    }
    return parse_window_state(text);
}

std::expected<void, std::string> write_window_state(
    const std::filesystem::path& file, const WindowStateTable& table)
{
    std::filesystem::path dir = file.parent_path();
    std::error_code ec;
    // A directory that already exists makes this return false without setting `ec`, so the error
    // code is tested and not the result.
    std::filesystem::create_directories(dir, ec);
    if (ec)
        return std::unexpected(fmt::format("could not create the directory: {}", ec.message()));

    std::string text = serialize_window_state(table);
    auto replaced = platform::base::replace_file(
        file, 0644, [&](int fd) { return platform::base::write_all(fd, text); });
    if (!replaced)
        return std::unexpected(fmt::format("could not write the file: {}", replaced.error()));
    return {};
}

WindowRecord record_of(const WindowSnapshot& window)
{
    WindowRecord record;
    // A negative size becomes 0. Cast directly, -1 would be 4294967295, and the parser would then
    // refuse the whole file at the next start.
    record.width = std::uint32_t(std::max(0, window.inner_size.width));
    record.height = std::uint32_t(std::max(0, window.inner_size.height));
    Position place = window.position.value_or(Position { kNoPosition, kNoPosition });
    // No move has been seen yet, so the place before the last move is the present one.
    record.x = record.prev_x = place.x;
    record.y = record.prev_y = place.y;
    record.maximized = window.maximized;
    record.visible = window.visible;
    record.decorated = window.decorated;
    record.fullscreen = window.fullscreen;
    record.zoom = window.zoom;
    return record;
}

void update_record(WindowRecord& record, const WindowSnapshot& window)
{
    // The flags come before the early return below, so a maximized window is still saved as
    // maximized while its record keeps the earlier size.
    record.maximized = window.maximized;
    record.fullscreen = window.fullscreen;
    record.decorated = window.decorated;
    record.visible = window.visible;
    record.zoom = window.zoom;
    // A maximized, full-screen or minimized window's geometry is the window system's, not the
    // one to come back to.
    if (window.maximized || window.fullscreen || window.minimized)
        return;
    // Width and height change together or not at all, so one zero side cannot leave a mixed size.
    // prev_x and prev_y are left to apply_move.
    if (window.inner_size.width > 0 && window.inner_size.height > 0) {
        record.width = std::uint32_t(window.inner_size.width);
        record.height = std::uint32_t(window.inner_size.height);
    }
    if (window.position) {
        record.x = window.position->x;
        record.y = window.position->y;
    }
}

void apply_move(WindowRecord& record, Position position, bool away, bool& was_away)
{
    // A repeated report of the same place must not count as a move: it would copy x and y over
    // prev_x and prev_y and lose the earlier place.
    if (record.x == position.x && record.y == position.y)
        return;
    // The window system may move a maximized window more than once (openbox does after the
    // window was minimized); the place to come back to is the one before the first of them.
    if (!(away && was_away)) {
        // Example: a window at 100,100 is maximized and moved to 0,0, then to 0,27. The first move
        // saves 100,100 here; the second finds `away` and `was_away` both true and skips this, so
        // prev stays 100,100. The move back to 100,100 has `away` false, so prev becomes 0,27.
        record.prev_x = record.x;
        record.prev_y = record.y;
    }
    record.x = position.x;
    record.y = position.y;
    was_away = away;
}

namespace {

// Shared state of the plugin's hooks. An entry stays after its window closes, so a window created
// later under the same label gets that record back within the same run.
class WindowStateMemory {
public:
    explicit WindowStateMemory(std::filesystem::path file)
        : m_file(std::move(file))
    {
    }

    void load()
    {
        // Read before the lock is taken, so no disk access happens under it. On failure the table
        // stays empty, windows start as new ones, and the save at exit replaces the file.
        auto table = read_window_state(m_file);
        std::lock_guard lock(m_mutex);
        if (table) {
            for (auto& [label, record] : *table)
                m_table.emplace(label, Entry { record, record.maximized || record.fullscreen });
        } else {
            m_load_problem = table.error(); // told once the log is there
        }
    }

    void on_window_event(
        platform::shell::Application& app, platform::shell::Window& window, WindowEvent event)
    {
        switch (event) {
        case WindowEvent::created:
            // The exchange empties the message, so the first window created reports it and later
            // ones find nothing to report.
            if (auto problem = std::exchange(m_load_problem, {}); !problem.empty())
                LK_WARN(kLogTarget, "ignored the saved window state: {}", problem);
            restore(app, window);
            break;
        case WindowEvent::moved: {
            auto now = window.snapshot();
            // Without a usable place the entry stays as it is, so prev_x and prev_y survive a
            // minimize.
            if (now.minimized || !now.position)
                break;
            bool away = now.maximized || now.fullscreen;
            // No snapshot is passed along, so a move of a window without an entry is ignored; the
            // created event has normally stored one.
            modify(window.label(),
                [&](Entry& entry) { apply_move(entry.record, *now.position, away, entry.away); });
            break;
        }
        case WindowEvent::close_requested:
            // Taken now because the save at exit visits only the windows the application still
            // lists.
            update_from(window);
            break;
        }
    }

    void save(platform::shell::Application& app)
    {
        for (auto* window : app.windows())
            update_from(*window);
        WindowStateTable table;
        {
            // Only the copying is done under the lock; the slow write works on the copy. The
            // `away` flags are left behind, as the file has no field for them.
            std::lock_guard lock(m_mutex);
            for (const auto& [label, entry] : m_table)
                table.emplace(label, entry.record);
        }
        if (auto written = write_window_state(m_file, table); !written)
            LK_WARN(kLogTarget, "could not save the window state: {}", written.error());
    }

private:
    struct Entry {
        WindowRecord record;
        // x and y are a place the window system chose for a maximized or full-screen window.
        bool away = false;
    };

    static Entry entry_of(const WindowSnapshot& window)
    {
        return { record_of(window), window.maximized || window.fullscreen };
    }

    std::optional<WindowRecord> lookup(std::string_view label)
    {
        std::lock_guard lock(m_mutex);
        // The record is returned as a copy, so nothing points into the table once the lock is
        // released.
        auto it = m_table.find(label);
        return it == m_table.end() ? std::nullopt : std::optional(it->second.record);
    }

    void store(const std::string& label, Entry entry)
    {
        std::lock_guard lock(m_mutex);
        m_table.insert_or_assign(label, entry);
    }

    // Changes the entry of `label` (made from the window first if there is none).
    template <typename F>
    void modify(const std::string& label, F change, const WindowSnapshot* fresh = nullptr)
    {
        // Held while `change` runs, and the mutex is not recursive: `change` must not call lookup,
        // store or modify.
        std::lock_guard lock(m_mutex);
        auto it = m_table.find(label);
        if (it == m_table.end()) {
            if (!fresh)
                return;
            it = m_table.emplace(label, entry_of(*fresh)).first;
        }
        change(it->second);
    }

    void update_from(platform::shell::Window& window)
    {
        auto now = window.snapshot();
        // Reset in the snapshot itself, so a new entry and an updated one both get 1.0.
        if (window.label() != kMainWindowLabel)
            now.zoom = 1.0; // a popup's page is a new one each time
        modify(
            window.label(), [&](Entry& entry) { update_record(entry.record, now); }, &now);
    }

    // Runs before the window is first shown, so no move of the window system can come in
    // between: its moves arrive later, from the event loop.
    void restore(platform::shell::Application& app, platform::shell::Window& window)
    {
        auto record = lookup(window.label());
        // A record equal to a default one holds nothing to put back, so the window is treated as
        // new, then shown and focused.
        if (!record || record->all_zero()) {
            store(window.label(), entry_of(window.snapshot()));
        } else {
            // Works `away` out again from the saved flags. For a window saved maximized it starts
            // true, so the moves that follow while it is maximized leave prev_x and prev_y alone.
            store(window.label(), { *record, record->maximized || record->fullscreen });
            window.set_decorated(record->decorated);
            if (window.label() == kMainWindowLabel)
                window.set_zoom(record->zoom);
            // Where the window system keeps places to itself, it chooses this one too.
            if (window.snapshot().position && on_some_monitor(*record, app.monitor_areas())) {
                // Maximized or full screen, x and y are where the window system put it; the
                // place to come back to is the one before that move.
                bool away = record->maximized || record->fullscreen;
                window.move_to(away ? Position { record->prev_x, record->prev_y }
                                    : Position { record->x, record->y });
            }
            // A size the window cannot take ends the putting back here.
            if (record->width == 0 || record->height == 0)
                return;
            // The size goes in before maximizing: for a maximized window the record still holds
            // its normal size, since update_record skips the maximized one.
            window.set_inner_size({ int(record->width), int(record->height) });
            if (record->maximized)
                window.maximize();
            window.set_fullscreen(record->fullscreen);
            // A window saved while hidden stays hidden: this skips both the show and the focus
            // below.
            if (!record->visible)
                return;
        }
        window.show();
        window.focus();
    }

    std::filesystem::path m_file;
    std::mutex m_mutex;
    // The transparent comparison lets lookup search by string_view without building a string.
    std::map<std::string, Entry, std::less<>> m_table;
    std::string m_load_problem; // GUI thread only
};

} // namespace

platform::shell::Plugin window_state_plugin(std::filesystem::path file)
{
    // Shared by the three hooks below, so the table lives as long as any of them does.
    auto memory = std::make_shared<WindowStateMemory>(std::move(file));
    platform::shell::Plugin plugin;
    plugin.name = "window-state";
    plugin.init = [memory](platform::shell::Application&) -> std::expected<void, std::string> {
        memory->load();
        return {};
    };
    plugin.on_exit = [memory](platform::shell::Application& app) { memory->save(app); };
    plugin.on_window_event
        = [memory](platform::shell::Application& app, platform::shell::Window& window,
              WindowEvent event) { memory->on_window_event(app, window, event); };
    return plugin;
}

} // namespace ledgerkit
