// platform/log: the process-wide logging facility: records, the level check, line
// formatting, and the outputs (standard output and a size-capped rotating file).
// Any thread may log; each output writes a whole line under its own lock.
// Depends on fmt only.
#pragma once

#include <fmt/core.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace platform::log {

enum class Level : int { off = 0, error = 1, warn = 2, info = 3, debug = 4, trace = 5 };

std::string_view level_name(Level level); // "ERROR", "WARN", "INFO", "DEBUG", "TRACE"

struct Record {
    Level level;
    std::string_view target;
    std::string_view message;
    std::chrono::system_clock::time_point time;
    // The message with every private_path() value replaced by "<path>": what observers may
    // send off the machine. The log's own outputs write `message`.
    std::string_view shared_message;
};

// A file name or path in a log line: written into the log as it is, "<path>" in the
// record's shared message.
struct PrivatePath {
    std::string_view value;
};
inline PrivatePath private_path(std::string_view value)
{
    return { value };
}

// "[2025-03-04][08:09:10][target][INFO] message\n", the time in UTC.
std::string format_line(const Record& record);

// Where formatted lines go. write() reports failure as text; the logger passes it on.
class Output {
public:
    virtual ~Output() = default;
    virtual std::expected<void, std::string> write(std::string_view line) = 0;
};

// Standard output, flushed after every line.
class StdoutOutput final : public Output {
public:
    std::expected<void, std::string> write(std::string_view line) override;

private:
    std::mutex m_mutex;
};

// One file that never grows past `max_bytes`: a line that would push it past the limit
// starts a new, empty file (older lines are gone). A single line longer than the limit is
// still written whole into the empty file.
class RotatingFile final : public Output {
public:
    static std::expected<std::unique_ptr<RotatingFile>, std::string> open(
        const std::filesystem::path& dir, std::string_view file_name, std::uintmax_t max_bytes);
    ~RotatingFile() override;
    std::expected<void, std::string> write(std::string_view line) override;
    std::uintmax_t size() const;

private:
    RotatingFile(std::filesystem::path path, std::uintmax_t max_bytes);
    std::expected<void, std::string> reopen_empty();

    mutable std::mutex m_mutex;
    std::filesystem::path m_path;
    std::uintmax_t m_max_bytes;
    std::uintmax_t m_size = 0;
    int m_fd = -1;
};

// A logger writes every record that passes its level to its outputs, in order. A failing
// output is reported on standard error with the lost line and the reason.
class Logger {
public:
    Logger(Level max_level, std::vector<std::unique_ptr<Output>> outputs);
    Level max_level() const { return m_max_level; }
    void log(const Record& record);

private:
    Level m_max_level;
    std::vector<std::unique_ptr<Output>> m_outputs;
};

// Holds back warnings and errors that repeat one of the same level and target word for word:
// the first is written and opens a window; repeats inside it are only counted; the first
// repeat after it is written with the count ("... (repeated N more times)") and opens the
// next. The process-wide write() uses one with a minute's window.
class RepeatFilter {
public:
    using Clock = std::chrono::steady_clock;
    explicit RepeatFilter(Clock::duration window)
        : m_window(window)
    {
    }
    // The text to write for this record, or nothing when it is held back.
    std::optional<std::string> pass(
        Level level, std::string_view target, std::string_view message, Clock::time_point now);

private:
    struct Seen {
        Clock::time_point opened;
        std::uint64_t held_back = 0;
    };
    Clock::duration m_window;
    std::mutex m_mutex;
    std::unordered_map<std::size_t, Seen> m_seen;
};

// Installs the process-wide logger. Fails if one is installed already.
std::expected<void, std::string> install(std::unique_ptr<Logger> logger);

// Whether a record of `level` would be written; false until a logger is installed.
bool enabled(Level level) noexcept;

// Writes through the process-wide logger (nothing when none is installed). Without
// `shared_message` the message is shared as it is.
void write(Level level, std::string_view target, std::string_view message);
void write(Level level, std::string_view target, std::string_view message,
    std::string_view shared_message);

// Sees every record that write() passes to the logger, on the writing thread, after the
// outputs. One observer per process; it must not log.
using Observer = void (*)(const Record& record) noexcept;
void set_observer(Observer observer) noexcept;

namespace detail {

// Set while the shared message is formatted; set by a private value that was formatted.
inline thread_local bool g_sharing = false;
inline thread_local bool g_private_formatted = false;

// Formats once, and a second time for the shared message only when a private value took part.
template <typename Format>
void write_formatted(Level level, std::string_view target, Format format)
{
    g_private_formatted = false;
    std::string message = format();
    if (!g_private_formatted)
        return write(level, target, message);
    g_sharing = true;
    std::string shared;
    try {
        shared = format();
    } catch (...) {
        g_sharing = false;
        throw;
    }
    g_sharing = false;
    write(level, target, message, shared);
}

} // namespace detail

} // namespace platform::log

template <>
struct fmt::formatter<platform::log::PrivatePath> {
    constexpr auto parse(fmt::format_parse_context& context) { return context.begin(); }
    auto format(const platform::log::PrivatePath& path, fmt::format_context& context) const
    {
        platform::log::detail::g_private_formatted = true;
        std::string_view text = platform::log::detail::g_sharing ? "<path>" : path.value;
        return std::copy(text.begin(), text.end(), context.out());
    }
};

// Formats only when the level passes.
#define LK_LOG(level, target, ...)                                                                 \
    do {                                                                                           \
        if (::platform::log::enabled(level))                                                       \
            ::platform::log::detail::write_formatted(                                              \
                level, target, [&] { return ::fmt::format(__VA_ARGS__); });                        \
    } while (0)
#define LK_ERROR(target, ...) LK_LOG(::platform::log::Level::error, target, __VA_ARGS__)
#define LK_WARN(target, ...) LK_LOG(::platform::log::Level::warn, target, __VA_ARGS__)
#define LK_INFO(target, ...) LK_LOG(::platform::log::Level::info, target, __VA_ARGS__)
#define LK_DEBUG(target, ...) LK_LOG(::platform::log::Level::debug, target, __VA_ARGS__)
