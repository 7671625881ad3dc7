#include "platform/base/file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

namespace platform::base {

void UniqueFd::reset(int fd) noexcept
{
    if (int old = std::exchange(m_fd, fd); old >= 0)
        ::close(old);
}

std::expected<void, std::error_code> UniqueFd::close() noexcept
{
    if (m_fd < 0)
        return {};
    if (::close(std::exchange(m_fd, -1)) != 0 && errno != EINTR)
        return std::unexpected(last_error());
    return {};
}

std::error_code last_error() noexcept
{
    return { errno, std::system_category() };
}

std::expected<void, std::error_code> write_all(int fd, std::string_view bytes) noexcept
{
    while (!bytes.empty()) {
        ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return std::unexpected(
                written < 0 ? last_error() : std::make_error_code(std::errc::io_error));
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return {};
}

std::expected<void, std::error_code> replace_file(
    const std::filesystem::path& target, mode_t mode, const FillFile& fill, std::string_view tag)
{
    // Beside the target, so the rename stays on one file system and replaces it in one step.
    std::filesystem::path dir = target.parent_path().empty() ? "." : target.parent_path();
    std::string temp
        = (dir / ("." + target.filename().string() + "." + std::string(tag) + "-XXXXXX")).string();
    UniqueFd fd(::mkostemp(temp.data(), O_CLOEXEC));
    if (!fd)
        return std::unexpected(last_error());
    auto done = fill(fd.get());
    if (done && ::fchmod(fd.get(), mode) != 0)
        done = std::unexpected(last_error());
    // On the disk before the rename, or a crash could leave an empty file in its place.
    if (done && ::fsync(fd.get()) != 0)
        done = std::unexpected(last_error());
    if (auto closed = fd.close(); done && !closed)
        done = closed;
    if (done && ::rename(temp.c_str(), target.c_str()) != 0)
        done = std::unexpected(last_error());
    if (!done) {
        ::unlink(temp.c_str());
        return done;
    }
    // The rename itself, on the disk.
    if (UniqueFd directory(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); directory)
        ::fsync(directory.get());
    return {};
}

} // namespace platform::base
