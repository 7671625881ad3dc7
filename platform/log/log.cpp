#include "platform/log/log.hpp"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/base/base.hpp"
#include "platform/base/file.hpp"

namespace platform::log {

namespace {

std::string errno_text(int error)
{
    return std::strerror(error);
}

using base::write_all;

std::atomic<Level> g_max_level { Level::off };
std::atomic<Logger*> g_logger { nullptr };
std::atomic<Observer> g_observer { nullptr };
std::mutex g_install_mutex;

} // namespace

std::string_view level_name(Level level)
{
    switch (level) {
    case Level::error:
        return "ERROR";
    case Level::warn:
        return "WARN";
    case Level::info:
        return "INFO";
    case Level::debug:
        return "DEBUG";
    case Level::trace:
        return "TRACE";
    case Level::off:
        break;
    }
    return "OFF";
}

std::string format_line(const Record& record)
{
    std::time_t seconds = std::chrono::system_clock::to_time_t(record.time);
    std::tm utc {};
    gmtime_r(&seconds, &utc);
    return fmt::format("[{:04}-{:02}-{:02}][{:02}:{:02}:{:02}][{}][{}] {}\n", utc.tm_year + 1900,
        utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, record.target,
        level_name(record.level), record.message);
}

std::expected<void, std::string> StdoutOutput::write(std::string_view line)
{
    std::lock_guard lock(m_mutex);
    if (std::fwrite(line.data(), 1, line.size(), stdout) != line.size()
        || std::fflush(stdout) != 0) {
        int error = errno;
        std::clearerr(stdout);
        return std::unexpected(errno_text(error));
    }
    return {};
}

RotatingFile::RotatingFile(std::filesystem::path path, std::uintmax_t max_bytes)
    : m_path(std::move(path))
    , m_max_bytes(max_bytes)
{
}

RotatingFile::~RotatingFile()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

std::expected<std::unique_ptr<RotatingFile>, std::string> RotatingFile::open(
    const std::filesystem::path& dir, std::string_view file_name, std::uintmax_t max_bytes)
{
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec)
        return std::unexpected(fmt::format("could not create the log directory: {}", ec.message()));
    std::unique_ptr<RotatingFile> file(new RotatingFile(dir / file_name, max_bytes));
    file->m_fd = ::open(file->m_path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (file->m_fd < 0)
        return std::unexpected(fmt::format("could not open the log file: {}", errno_text(errno)));
    struct stat st { };
    if (::fstat(file->m_fd, &st) != 0)
        return std::unexpected(
            fmt::format("could not read the log file's size: {}", errno_text(errno)));
    file->m_size = static_cast<std::uintmax_t>(st.st_size);
    // A full log from an earlier run makes way for a fresh one at once.
    if (file->m_size >= max_bytes) {
        if (auto rotated = file->reopen_empty(); !rotated)
            return std::unexpected(rotated.error());
    }
    return file;
}

std::expected<void, std::string> RotatingFile::reopen_empty()
{
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = -1;
    if (::unlink(m_path.c_str()) != 0 && errno != ENOENT)
        return std::unexpected(
            fmt::format("could not remove the full log file: {}", errno_text(errno)));
    m_fd = ::open(m_path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (m_fd < 0)
        return std::unexpected(fmt::format("could not open the log file: {}", errno_text(errno)));
    m_size = 0;
    return {};
}

std::expected<void, std::string> RotatingFile::write(std::string_view line)
{
    std::lock_guard lock(m_mutex);
    if (m_fd < 0 || (m_size != 0 && m_size + line.size() > m_max_bytes)) {
        if (auto rotated = reopen_empty(); !rotated)
            return rotated;
    }
    auto written = write_all(m_fd, line);
    if (!written)
        return written;
    m_size += line.size();
    return {};
}

std::uintmax_t RotatingFile::size() const
{
    std::lock_guard lock(m_mutex);
    return m_size;
}

Logger::Logger(Level max_level, std::vector<std::unique_ptr<Output>> outputs)
    : m_max_level(max_level)
    , m_outputs(std::move(outputs))
{
}

void Logger::log(const Record& record)
{
    if (record.level > m_max_level || record.level == Level::off)
        return;
    std::string line = format_line(record);
    for (auto& output : m_outputs) {
        if (auto written = output->write(line); !written) {
            std::string report = fmt::format("failed to write the log line {:?}: {}\n",
                std::string_view(line).substr(0, line.size() - 1), written.error());
            (void)write_all(STDERR_FILENO, report);
        }
    }
}

std::expected<void, std::string> install(std::unique_ptr<Logger> logger)
{
    std::lock_guard lock(g_install_mutex);
    if (g_logger.load())
        return std::unexpected(std::string("a logger is already installed"));
    Level level = logger->max_level();
    // The logger lives as long as the process; threads may log during exit().
    static base::NoDestructor<std::unique_ptr<Logger>> keeper;
    *keeper = std::move(logger);
    g_logger.store(keeper->get());
    g_max_level.store(level);
    return {};
}

bool enabled(Level level) noexcept
{
    return level != Level::off && level <= g_max_level.load(std::memory_order_relaxed);
}

void write(Level level, std::string_view target, std::string_view message)
{
    write(level, target, message, message);
}

std::optional<std::string> RepeatFilter::pass(
    Level level, std::string_view target, std::string_view message, Clock::time_point now)
{
    if (level != Level::warn && level != Level::error)
        return std::string(message);
    // A hash, not the text: a long line is not kept a second time.
    std::size_t key = std::hash<std::string> {}(
        fmt::format("{}\n{}\n{}", static_cast<int>(level), target, message));
    std::uint64_t held_back = 0;
    {
        std::lock_guard lock(m_mutex);
        // Bounded: a flood of distinct lines forgets the closed windows, then everything.
        if (m_seen.size() >= 1024)
            std::erase_if(
                m_seen, [&](const auto& entry) { return now - entry.second.opened >= m_window; });
        if (m_seen.size() >= 1024)
            m_seen.clear();
        auto [seen, inserted] = m_seen.try_emplace(key, Seen { now, 0 });
        if (!inserted) {
            if (now - seen->second.opened < m_window) {
                ++seen->second.held_back;
                return std::nullopt;
            }
            held_back = seen->second.held_back;
            seen->second = Seen { now, 0 };
        }
    }
    if (held_back == 0)
        return std::string(message);
    return fmt::format("{} (repeated {} more times)", message, held_back + 1);
}

namespace {

RepeatFilter& repeats()
{
    static base::NoDestructor<RepeatFilter> filter(std::chrono::minutes(1));
    return *filter;
}

} // namespace

void write(
    Level level, std::string_view target, std::string_view message, std::string_view shared_message)
{
    Logger* logger = g_logger.load();
    if (!logger)
        return;
    auto passed = repeats().pass(level, target, message, RepeatFilter::Clock::now());
    if (!passed)
        return;
    std::string shared;
    if (*passed != message) {
        shared
            = fmt::format("{}{}", shared_message, std::string_view(*passed).substr(message.size()));
        message = *passed;
        shared_message = shared;
    }
    Record record { level, target, message, std::chrono::system_clock::now(), shared_message };
    logger->log(record);
    if (Observer observer = g_observer.load(); observer && enabled(level))
        observer(record);
}

void set_observer(Observer observer) noexcept
{
    g_observer.store(observer);
}

} // namespace platform::log
