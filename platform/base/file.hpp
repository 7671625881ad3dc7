// Files by descriptor: an owner that closes, a write that finishes, and a replacement that a
// crash can never leave half-written.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <cerrno>

#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

namespace platform::base {

// Owns one file descriptor; closes it when it goes away.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) noexcept
        : m_fd(fd)
    {
    }
    UniqueFd(UniqueFd&& other) noexcept
        : m_fd(std::exchange(other.m_fd, -1))
    {
    }
    UniqueFd& operator=(UniqueFd&& other) noexcept
    {
        reset(std::exchange(other.m_fd, -1));
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }

    int get() const noexcept { return m_fd; }
    explicit operator bool() const noexcept { return m_fd >= 0; }
    [[nodiscard]] int release() noexcept { return std::exchange(m_fd, -1); }
    void reset(int fd = -1) noexcept
    {
        if (int old = std::exchange(m_fd, fd); old >= 0)
            ::close(old);
    }
    // Closes now and says whether the kernel reported a failure (a delayed write error).
    std::expected<void, std::string> close();

private:
    int m_fd = -1;
};

// Failures are the system's description of the error ("No space left on device").
std::unexpected<std::string> system_error(int error = errno);

// Writes all of `bytes`, retrying after signals and short writes.
std::expected<void, std::string> write_all(int fd, std::string_view bytes);

// Writes a new file beside `target` through `fill`, gives it `mode`, flushes it to the disk and
// renames it over `target`, then flushes the directory. On failure the temporary file is gone
// and `target` is untouched, so the path always holds either the whole old or the whole new file.
// The temporary file is named ".<target's name>.<tag>-XXXXXX", so its owner can find leftovers.
using FillFile = std::function<std::expected<void, std::string>(int fd)>;
std::expected<void, std::string> replace_file(const std::filesystem::path& target, mode_t mode,
    const FillFile& fill, std::string_view tag = "tmp");

} // namespace platform::base
