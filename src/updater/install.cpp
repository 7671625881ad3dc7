// The AppImage replacement, in a safe form: the
// backup is a hard link (a copy where linking is impossible) in a private directory on the
// AppImage's file system, and the new file is written beside the AppImage under a temporary
// name, flushed to disk and renamed over it. The path therefore always holds either the whole
// old file or the whole new one, even when the process is killed half-way; a failure leaves
// the old file untouched.
#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <fmt/core.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <system_error>

#include "platform/base/file.hpp"
#include "platform/xdg/user_dirs.hpp"
#include "src/core/logging.hpp"
#include "src/updater/updater.hpp"

namespace ledgerkit::updater {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kBackupPrefix = "ledgerkit-update-";
constexpr std::string_view kBackupName = "current_app.AppImage";

using Result = std::expected<void, std::string>;

// The operating system's description of the error: what the cycle logs and shows.
using platform::base::system_error;
using platform::base::write_all;

// A directory removed with everything in it when this goes away.
class ScratchDir {
public:
    explicit ScratchDir(fs::path path)
        : m_path(std::move(path))
    {
    }
    ScratchDir(ScratchDir&& other) noexcept
        : m_path(std::exchange(other.m_path, {}))
    {
    }
    ScratchDir& operator=(ScratchDir&&) = delete;
    ~ScratchDir()
    {
        std::error_code ignored;
        if (!m_path.empty())
            fs::remove_all(m_path, ignored);
    }
    const fs::path& path() const { return m_path; }

private:
    fs::path m_path;
};

// The first place where a fresh directory lands on `device`; the others are removed again.
std::expected<ScratchDir, std::string> backup_dir(const BackupPlaces& places, dev_t device)
{
    for (const auto& place : places.dirs) {
        std::string pattern = (place / fmt::format("{}XXXXXX", kBackupPrefix)).string();
        if (!mkdtemp(pattern.data()))
            return system_error();
        ScratchDir dir(pattern);
        struct stat st { };
        if (stat(dir.path().c_str(), &st) != 0)
            return system_error();
        if (st.st_dev != device)
            continue; // removed by ~ScratchDir
        if (chmod(dir.path().c_str(), 0700) != 0)
            return system_error();
        return dir;
    }
    return std::unexpected(
        std::string("temp directory is not on the same mount point as the AppImage"));
}

// The new file beside `target` is ".<name>.update-" and six characters of mkstemp's.
constexpr std::string_view kTempTag = "update";
std::string temp_prefix(const fs::path& target)
{
    return fmt::format(".{}.{}-", target.filename().string(), kTempTag);
}

// `name` is `prefix` and six letters or digits: a name mkstemp or mkdtemp made from it.
bool made_from(std::string_view name, std::string_view prefix)
{
    if (!name.starts_with(prefix) || name.size() != prefix.size() + 6)
        return false;
    return std::ranges::all_of(name.substr(prefix.size()),
        [](char c) { return std::isalnum(static_cast<unsigned char>(c)); });
}

// Ours: made by this user, of the kind expected, not a link.
bool owned(const fs::path& path, bool directory)
{
    struct stat st { };
    return lstat(path.c_str(), &st) == 0 && st.st_uid == geteuid()
        && (directory ? S_ISDIR(st.st_mode) : S_ISREG(st.st_mode));
}

// The name's extension as Rust's Path::extension sees it: after the last dot of the last
// component, none for ".name" or "..".
bool has_appimage_extension(std::string_view path)
{
    while (path.ends_with('/'))
        path.remove_suffix(1);
    std::string_view name = path.substr(path.rfind('/') + 1);
    auto dot = name.rfind('.');
    return name != ".." && dot != std::string_view::npos && dot != 0
        && name.substr(dot + 1) == "AppImage";
}

bool leaves_the_directory(std::string_view path)
{
    if (path.starts_with('/'))
        return true;
    while (!path.empty()) {
        auto slash = path.find('/');
        if (path.substr(0, slash) == "..")
            return true;
        path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
    }
    return false;
}

struct ArchiveDeleter {
    void operator()(archive* a) const noexcept { archive_read_free(a); }
};

std::string archive_error(archive* a)
{
    const char* text = archive_error_string(a);
    return text ? text : "the archive could not be read";
}

// Unpacks the first ".AppImage" entry of a gzip tar to `target` with `mode` (the old file's:
// packers often store 0644, and an AppImage that lost its execute bit no longer starts).
// Only the bytes of that one regular-file entry are ever written, and only to `target`; an
// entry whose data does not fill its declared size is refused. Holes stay holes.
Result extract_appimage(const fs::path& target, mode_t mode, std::string_view package)
{
    std::unique_ptr<archive, ArchiveDeleter> reader(archive_read_new());
    if (!reader)
        return std::unexpected(std::string("libarchive could not make a reader"));
    archive_read_support_filter_gzip(reader.get());
    archive_read_support_format_tar(reader.get());
    if (archive_read_open_memory(reader.get(), package.data(), package.size()) != ARCHIVE_OK)
        return std::unexpected(archive_error(reader.get()));

    archive_entry* entry = nullptr;
    while (true) {
        int status = archive_read_next_header(reader.get(), &entry);
        if (status == ARCHIVE_EOF)
            return std::unexpected(
                std::string("binary for the current target not found in the archive"));
        if (status != ARCHIVE_OK && status != ARCHIVE_WARN)
            return std::unexpected(archive_error(reader.get()));
        const char* name = archive_entry_pathname(entry);
        if (name && has_appimage_extension(name))
            break;
    }
    std::string_view name = archive_entry_pathname(entry);
    if (archive_entry_filetype(entry) != AE_IFREG || archive_entry_hardlink(entry)
        || archive_entry_symlink(entry))
        return std::unexpected(fmt::format("the archive entry {} is not a regular file", name));
    if (leaves_the_directory(name))
        return std::unexpected(
            fmt::format("the archive entry {} lies outside the archive's directory", name));
    const la_int64_t declared = archive_entry_size_is_set(entry) ? archive_entry_size(entry) : -1;

    return platform::base::replace_file(
        target, mode,
        [&](int fd) -> Result {
            la_int64_t end = 0;
            while (true) {
                const void* block = nullptr;
                std::size_t size = 0;
                la_int64_t offset = 0;
                int status = archive_read_data_block(reader.get(), &block, &size, &offset);
                if (status == ARCHIVE_EOF) {
                    // The offset is where the entry ends: past `end` after a hole at the end.
                    end = std::max(end, offset);
                    break;
                }
                if (status != ARCHIVE_OK && status != ARCHIVE_WARN)
                    return std::unexpected(archive_error(reader.get()));
                if (offset < end)
                    return std::unexpected(
                        fmt::format("the archive entry {} has overlapping data", name));
                if (offset > end && lseek(fd, offset, SEEK_SET) < 0)
                    return system_error();
                if (auto written
                    = write_all(fd, std::string_view(static_cast<const char*>(block), size));
                    !written)
                    return written;
                end = offset + static_cast<la_int64_t>(size);
            }
            if (end != declared)
                return std::unexpected(fmt::format(
                    "the archive entry {} holds {} bytes, not its {}", name, end, declared));
            // A hole at the end has no data block to write.
            if (ftruncate(fd, end) != 0)
                return system_error();
            return {};
        },
        kTempTag);
}

struct StartEnvironment {
    std::once_flag once;
    std::optional<std::string> appimage;
};

StartEnvironment& start_environment()
{
    static StartEnvironment* env = new StartEnvironment(); // never destroyed
    return *env;
}

} // namespace

void remember_start_environment()
{
    auto& env = start_environment();
    std::call_once(env.once, [&] {
        if (const char* value = std::getenv("APPIMAGE"); value && *value)
            env.appimage = value;
    });
}

std::expected<fs::path, std::string> file_to_replace()
{
    remember_start_environment();
    if (start_environment().appimage)
        return fs::path(*start_environment().appimage);
    std::error_code error;
    auto exe = fs::read_symlink("/proc/self/exe", error);
    if (error)
        return std::unexpected(error.message());
    return exe;
}

BackupPlaces default_backup_places(const fs::path& target)
{
    BackupPlaces places;
    std::error_code ignored;
    places.dirs.push_back(fs::temp_directory_path(ignored));
    if (auto cache = platform::xdg::cache_home())
        places.dirs.push_back(*cache);
    places.dirs.push_back(target.parent_path().empty() ? fs::path(".") : target.parent_path());
    if (places.dirs.front().empty())
        places.dirs.erase(places.dirs.begin());
    return places;
}

void remove_stale_install_files(const fs::path& target, const BackupPlaces& places)
{
    std::error_code error;
    const fs::path dir = target.parent_path().empty() ? fs::path(".") : target.parent_path();
    const std::string prefix = temp_prefix(target);
    for (fs::directory_iterator it(dir, error), end; !error && it != end; it.increment(error)) {
        if (made_from(it->path().filename().string(), prefix) && owned(it->path(), false)) {
            LK_DEBUG(kUpdaterLogTarget, "removing a stale update file {}", it->path().string());
            unlink(it->path().c_str());
        }
    }
    for (const auto& place : places.dirs) {
        for (fs::directory_iterator it(place, error), end; !error && it != end;
             it.increment(error)) {
            const fs::path& found = it->path();
            if (!made_from(found.filename().string(), kBackupPrefix) || !owned(found, true))
                continue;
            LK_DEBUG(kUpdaterLogTarget, "removing a stale update backup {}", found.string());
            // Only what an install puts there; anything else keeps the directory.
            unlink((found / kBackupName).c_str());
            rmdir(found.c_str());
        }
        error.clear();
    }
}

void remove_stale_install_files()
{
    if (auto target = file_to_replace())
        remove_stale_install_files(*target, default_backup_places(*target));
}

std::expected<void, std::string> replaceable(const fs::path& target)
{
    const fs::path dir = target.parent_path().empty() ? fs::path(".") : target.parent_path();
    struct stat file {
    }, folder {};
    if (stat(target.c_str(), &file) != 0 || stat(dir.c_str(), &folder) != 0)
        return system_error();
    // Renaming over the file needs a folder we may write to; a sticky one (like /tmp) also
    // needs the file or the folder to be ours.
    if (access(dir.c_str(), W_OK | X_OK) != 0)
        return system_error();
    if ((folder.st_mode & S_ISVTX) && file.st_uid != geteuid() && folder.st_uid != geteuid())
        return system_error(EPERM);
    return {};
}

std::expected<void, std::string> install_package(const UpdateOffer&, std::string_view package)
{
    auto target = file_to_replace();
    if (!target)
        return std::unexpected(target.error());
    return install_package_at(*target, package, default_backup_places(*target));
}

std::expected<void, std::string> install_package_at(
    const fs::path& target, std::string_view package, const BackupPlaces& places)
{
    struct stat st { };
    if (stat(target.c_str(), &st) != 0)
        return system_error();
    auto dir = backup_dir(places, st.st_dev);
    if (!dir)
        return std::unexpected(dir.error());
    const mode_t mode = st.st_mode & 07777;

    // The backup: the old file stays at its path all along.
    const fs::path backup = dir->path() / kBackupName;
    if (link(target.c_str(), backup.c_str()) != 0) {
        std::error_code error;
        fs::copy_file(target, backup, error);
        if (error)
            return std::unexpected(error.message());
    }

    Result done;
    if (package.size() >= 3 && static_cast<unsigned char>(package[0]) == 0x1F
        && static_cast<unsigned char>(package[1]) == 0x8B
        && static_cast<unsigned char>(package[2]) == 0x08) {
        LK_DEBUG(kUpdaterLogTarget, "extracting AppImage");
        done = extract_appimage(target, mode, package);
    } else {
        LK_DEBUG(kUpdaterLogTarget, "rewriting AppImage");
        done = platform::base::replace_file(
            target, mode, [&](int fd) { return write_all(fd, package); }, kTempTag);
    }
    // The old file was never moved, but should anything have taken it away, put it back.
    if (!done && !fs::exists(target))
        rename(backup.c_str(), target.c_str());
    return done;
}

} // namespace ledgerkit::updater
