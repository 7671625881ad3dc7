// platform/log: the process-wide logging facility: records, the level check, line
// formatting, and the outputs (standard output and a size-capped rotating file).
// Any thread may log; each output writes a whole line under its own lock.
// Depends on fmt only.
#pragma once

#include <fmt/core.h>

#include <chrono>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace platform::log {

enum class Level : int { off = 0, error = 1, warn = 2, info = 3, debug = 4, trace = 5 };

std::string_view level_name(Level level); // "ERROR", "WARN", "INFO", "DEBUG", "TRACE"

struct Record {
    Level level;
    std::string_view target;
    std::string_view message;
    std::chrono::system_clock::time_point time;
};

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

// Installs the process-wide logger. Fails if one is installed already.
std::expected<void, std::string> install(std::unique_ptr<Logger> logger);

// Whether a record of `level` would be written; false until a logger is installed.
bool enabled(Level level) noexcept;

// Writes through the process-wide logger (nothing when none is installed).
void write(Level level, std::string_view target, std::string_view message);

// Sees every record that write() passes to the logger, on the writing thread, after the
// outputs. One observer per process; it must not log.
using Observer = void (*)(const Record& record) noexcept;
void set_observer(Observer observer) noexcept;

} // namespace platform::log

// Formats only when the level passes.
#define LK_LOG(level, target, ...)                                                                 \
    do {                                                                                           \
        if (::platform::log::enabled(level))                                                       \
            ::platform::log::write(level, target, ::fmt::format(__VA_ARGS__));                     \
    } while (0)
#define LK_ERROR(target, ...) LK_LOG(::platform::log::Level::error, target, __VA_ARGS__)
#define LK_WARN(target, ...) LK_LOG(::platform::log::Level::warn, target, __VA_ARGS__)
#define LK_INFO(target, ...) LK_LOG(::platform::log::Level::info, target, __VA_ARGS__)
#define LK_DEBUG(target, ...) LK_LOG(::platform::log::Level::debug, target, __VA_ARGS__)
