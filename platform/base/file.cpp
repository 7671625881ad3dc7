#include "platform/base/file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <system_error>

namespace platform::base {

std::expected<void, std::string> UniqueFd::close()
{
    if (m_fd < 0)
        return {};
    if (::close(std::exchange(m_fd, -1)) != 0 && errno != EINTR)
        return system_error();
    return {};
}

std::unexpected<std::string> system_error(int error)
{
    return std::unexpected(std::system_category().message(error));
}

std::expected<void, std::string> write_all(int fd, std::string_view bytes)
{
    while (!bytes.empty()) {
        ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return system_error(written < 0 ? errno : EIO);
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return {};
}

std::expected<void, std::string> replace_file(
    const std::filesystem::path& target, mode_t mode, const FillFile& fill, std::string_view tag)
{
    // Beside the target, so the rename stays on one file system and replaces it in one step.
    std::filesystem::path dir = target.parent_path().empty() ? "." : target.parent_path();
    std::string temp
        = (dir / ("." + target.filename().string() + "." + std::string(tag) + "-XXXXXX")).string();
    UniqueFd fd(::mkostemp(temp.data(), O_CLOEXEC));
    if (!fd)
        return system_error();
    auto done = fill(fd.get());
    if (done && ::fchmod(fd.get(), mode) != 0)
        done = system_error();
    // On the disk before the rename, or a crash could leave an empty file in its place.
    if (done && ::fsync(fd.get()) != 0)
        done = system_error();
    if (auto closed = fd.close(); done && !closed)
        done = closed;
    if (done && ::rename(temp.c_str(), target.c_str()) != 0)
        done = system_error();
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
