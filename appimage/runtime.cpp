// The program at the front of every Ledgerkit AppImage (a type-2 AppImage runtime).
//
// The file is this ELF followed by a squashfs image. Run, it makes the image's files
// reachable in a private directory and runs their `AppRun` with the arguments it was given:
//
//   main -> image_offset (end of our own ELF, from its section headers)
//        -> --appimage-version | --appimage-offset | --appimage-extract, or:
//        -> a private directory (mkdtemp) -> start_watcher
//        -> Mount (FUSE, served by squashfuse on a thread of this process)
//           or, when FUSE is missing or refuses, extract_image into the directory
//        -> start_app (APPIMAGE, APPDIR, OWD, ARGV0 set) -> wait_for_app (signals forwarded)
//        -> unmount or remove the directory -> exit with the app's status.
//
// If this process is killed outright, the app dies with it (PR_SET_PDEATHSIG) and the
// watcher, a small process in a session of its own, unmounts and removes the directory.

#define FUSE_USE_VERSION 32

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <elf.h>
#include <expected>
#include <fcntl.h>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

extern "C" {
#include <squashfuse/ll.h>
#include <squashfuse/traverse.h>
}

// Only its header-only parts: the runtime links nothing of the program.
#include "platform/base/file.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Filled in by the packaging step (objcopy --update-section) with the AppImage's version.
__attribute__((section(".appimage.version"), used)) char appimage_version[64] = "";

template <typename T>
using Result = std::expected<T, std::string>;

std::string errno_text(std::string_view what)
{
    return std::string(what) + ": " + std::strerror(errno);
}

using Fd = platform::base::UniqueFd;

bool read_at(int fd, void* buffer, size_t size, off_t offset)
{
    return ::pread(fd, buffer, size, offset) == static_cast<ssize_t>(size);
}

// The image starts where our ELF ends: after the section header table, which the linker
// puts last.
Result<off_t> image_offset(const char* path)
{
    Fd fd(::open(path, O_RDONLY | O_CLOEXEC));
    if (!fd)
        return std::unexpected(errno_text(path));
    Elf64_Ehdr header {};
    struct stat info { };
    if (!read_at(fd.get(), &header, sizeof header, 0) || ::fstat(fd.get(), &info) != 0
        || std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0
        || header.e_ident[EI_CLASS] != ELFCLASS64)
        return std::unexpected(std::string(path) + ": not a 64-bit ELF file");
    off_t end = static_cast<off_t>(header.e_shoff)
        + static_cast<off_t>(header.e_shnum) * header.e_shentsize;
    char magic[4] {};
    if (end <= 0 || end + 96 > info.st_size || !read_at(fd.get(), magic, 4, end)
        || std::memcmp(magic, "hsqs", 4) != 0)
        return std::unexpected(std::string(path) + ": no squashfs image after the runtime (offset "
            + std::to_string(end) + "); the AppImage is damaged or incomplete");
    return end;
}

// ---- the private directory and its watcher ------------------------------------------

// A directory made with mkdtemp (mode 0700), removed with everything in it when dropped
// unless it is still a mount point.
class PrivateDir {
public:
    static Result<PrivateDir> create(std::string_view kind)
    {
        const char* tmp = std::getenv("TMPDIR");
        std::string base = tmp && tmp[0] == '/' ? tmp : "/tmp";
        std::string pattern = base + "/appimage-" + std::string(kind) + ".XXXXXX";
        if (!::mkdtemp(pattern.data()))
            return std::unexpected(errno_text("cannot make a directory in " + base));
        return PrivateDir(pattern);
    }
    PrivateDir(PrivateDir&& other) noexcept
        : m_path(std::exchange(other.m_path, {}))
    {
    }
    PrivateDir& operator=(PrivateDir&&) = delete;
    ~PrivateDir()
    {
        if (!m_path.empty())
            remove_tree(m_path);
    }
    const std::string& path() const { return m_path; }

    // Not across file systems: a mount point that could not be unmounted stays as it is.
    // Relative paths too (`--appimage-extract` writes to "squashfs-root").
    static void remove_tree(const std::string& path)
    {
        std::error_code ignored;
        struct stat dir {
        }, parent {};
        if (::lstat(path.c_str(), &dir) == 0 && S_ISDIR(dir.st_mode)
            && ::lstat((path + "/..").c_str(), &parent) == 0 && dir.st_dev == parent.st_dev) {
            open_up(path, dir.st_dev);
            fs::remove_all(path, ignored);
        } else {
            ::rmdir(path.c_str());
        }
    }

private:
    // Gives every directory under `path` (links not followed, on `device` only) 0700: an
    // image's read-only folders would otherwise keep what they hold.
    static void open_up(const std::string& path, dev_t device)
    {
        struct stat st { };
        if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_dev != device)
            return;
        if ((st.st_mode & 0700) != 0700)
            ::chmod(path.c_str(), 0700);
        std::error_code error;
        for (fs::directory_iterator it(path, error), end; !error && it != end; it.increment(error))
            open_up(it->path().string(), device);
    }

    explicit PrivateDir(std::string path)
        : m_path(std::move(path))
    {
    }
    std::string m_path;
};

void detach_mount(const std::string& path)
{
    if (::umount2(path.c_str(), MNT_DETACH) == 0 || errno != EPERM)
        return;
    // Mounted for an ordinary user through the setuid helper: only it can unmount.
    pid_t pid = ::fork();
    if (pid == 0) {
        ::execlp("fusermount3", "fusermount3", "-u", "-q", "-z", "--", path.c_str(), nullptr);
        ::_exit(127);
    }
    if (pid > 0)
        ::waitpid(pid, nullptr, 0);
}

// Returns the write end of a pipe that only this process holds. The watcher waits for it to
// close, which happens however this process ends, then cleans up what may be left.
Fd start_watcher(const std::string& dir)
{
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0)
        return {};
    Fd read_end(ends[0]), write_end(ends[1]);
    pid_t pid = ::fork();
    if (pid != 0)
        return pid > 0 ? std::move(write_end) : Fd();
    // A session of its own, so a kill of our process group or a closed terminal spares it.
    ::setsid();
    ::signal(SIGINT, SIG_IGN);
    ::signal(SIGHUP, SIG_IGN);
    write_end = Fd();
    if (::chdir("/") != 0)
        ::_exit(1);
    char byte;
    while (::read(read_end.get(), &byte, 1) < 0 && errno == EINTR) { }
    // Unconditionally: a mount whose server died answers every look with ENOTCONN.
    detach_mount(dir);
    PrivateDir::remove_tree(dir);
    ::_exit(0);
}

// ---- FUSE ---------------------------------------------------------------------------

struct LlDeleter {
    void operator()(sqfs_ll* ll) const
    {
        sqfs_ll_destroy(ll);
        std::free(ll);
    }
};

// The image mounted read-only at a directory, served by squashfuse on a thread of ours.
class Mount {
public:
    static Result<std::unique_ptr<Mount>> create(
        const char* image, off_t offset, const std::string& dir)
    {
        if (::access("/dev/fuse", R_OK | W_OK) != 0)
            return std::unexpected(errno_text("/dev/fuse"));
        std::unique_ptr<sqfs_ll, LlDeleter> ll(sqfs_ll_open(image, offset));
        if (!ll)
            return std::unexpected(std::string("cannot read the squashfs image"));
        auto mount = std::unique_ptr<Mount>(new Mount(dir));
        mount->m_ll = std::move(ll);

        static fuse_lowlevel_ops ops = [] {
            fuse_lowlevel_ops o {};
            o.getattr = sqfs_ll_op_getattr;
            o.opendir = sqfs_ll_op_opendir;
            o.releasedir = sqfs_ll_op_releasedir;
            o.readdir = sqfs_ll_op_readdir;
            o.lookup = sqfs_ll_op_lookup;
            o.open = sqfs_ll_op_open;
            o.create = sqfs_ll_op_create;
            o.release = sqfs_ll_op_release;
            o.read = sqfs_ll_op_read;
            o.readlink = sqfs_ll_op_readlink;
            o.listxattr = sqfs_ll_op_listxattr;
            o.getxattr = sqfs_ll_op_getxattr;
            o.forget = sqfs_ll_op_forget;
            o.statfs = stfs_ll_op_statfs;
            return o;
        }();
        std::string name = fs::path(image).filename().string();
        std::replace_if(
            name.begin(), name.end(),
            [](unsigned char c) { return !std::isalnum(c) && c != '.' && c != '-' && c != '_'; },
            '_');
        std::string options = "ro,nodev,nosuid,subtype=appimage,fsname=" + name;
        const char* argv[] = { "appimage", "-o", options.c_str(), nullptr };
        fuse_args args = FUSE_ARGS_INIT(3, const_cast<char**>(argv));
        if (sqfs_ll_mount(
                &mount->m_channel, dir.c_str(), &args, &ops, sizeof ops, mount->m_ll.get())
            != SQFS_OK)
            return std::unexpected(std::string("the FUSE mount failed"));
        mount->m_mounted = true;
        mount->m_loop = std::thread([m = mount.get()] {
            fuse_session_loop(m->m_channel.session);
            m->m_loop_done = true;
        });
        return mount;
    }

    Mount(const Mount&) = delete;
    Mount& operator=(const Mount&) = delete;
    ~Mount()
    {
        if (!m_mounted)
            return;
        // Another process started from the image (a helper of the app) may still use it for
        // a moment: wait for that before detaching, so it is not cut off mid-read.
        for (auto waited = 0ms; waited < 5s && busy(); waited += 100ms)
            std::this_thread::sleep_for(100ms);
        fuse_session_exit(m_channel.session);
        detach_mount(m_dir);
        // The loop ends once the kernel drops the mount. If a straggler still holds it after
        // a lazy detach, leave the loop to the process exit, which closes the connection.
        for (auto waited = 0ms; waited < 2s && !m_loop_done; waited += 20ms)
            std::this_thread::sleep_for(20ms);
        if (!m_loop_done) {
            m_loop.detach();
            (void)m_ll.release();
            return;
        }
        m_loop.join();
        fuse_session_destroy(m_channel.session);
    }

private:
    explicit Mount(std::string dir)
        : m_dir(std::move(dir))
    {
    }
    // True while an unmount is refused because something still uses the mount. Mounts made
    // through the setuid helper cannot be asked that way; they are taken as free.
    bool busy() const { return ::umount2(m_dir.c_str(), 0) != 0 && errno == EBUSY; }

    std::string m_dir;
    std::unique_ptr<sqfs_ll, LlDeleter> m_ll;
    sqfs_ll_chan m_channel {};
    bool m_mounted = false;
    std::atomic<bool> m_loop_done = false;
    std::thread m_loop;
};

// ---- extraction ---------------------------------------------------------------------

struct Sqfs {
    sqfs fs {};
    Fd fd;
    bool open = false;
    ~Sqfs()
    {
        if (open)
            sqfs_destroy(&fs);
    }
};

struct Traversal {
    sqfs_traverse trv {};
    bool open = false;
    ~Traversal()
    {
        if (open)
            sqfs_traverse_close(&trv);
    }
};

Result<void> copy_file(sqfs& image, sqfs_inode& inode, int dir, const std::string& name)
{
    Fd out(::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!out)
        return std::unexpected(errno_text(name));
    std::vector<char> buffer(1 << 20);
    const auto size = static_cast<sqfs_off_t>(inode.xtra.reg.file_size);
    for (sqfs_off_t done = 0; done < size;) {
        sqfs_off_t piece = std::min<sqfs_off_t>(size - done, buffer.size());
        if (sqfs_read_range(&image, &inode, done, &piece, buffer.data()) != SQFS_OK || piece <= 0)
            return std::unexpected("cannot read " + name + " from the image");
        for (sqfs_off_t written = 0; written < piece;) {
            ssize_t n = ::write(out.get(), buffer.data() + written, piece - written);
            if (n < 0 && errno != EINTR)
                return std::unexpected(errno_text(name));
            written += std::max<ssize_t>(n, 0);
        }
        done += piece;
    }
    // Set-id bits are not carried over.
    if (::fchmod(out.get(), inode.base.mode & 0777) != 0)
        return std::unexpected(errno_text(name));
    return {};
}

// Unpacks the image into `target`, an empty directory. Every name is checked and every file
// made relative to its parent's descriptor without following links, so no entry of a crafted
// image can write outside `target`. Devices, pipes and sockets are refused.
Result<void> extract_image(const char* path, off_t offset, const std::string& target)
{
    Sqfs image;
    image.fd = Fd(::open(path, O_RDONLY | O_CLOEXEC));
    if (!image.fd)
        return std::unexpected(errno_text(path));
    if (sqfs_init(&image.fs, image.fd.get(), offset) != SQFS_OK)
        return std::unexpected(std::string("cannot read the squashfs image in ") + path);
    image.open = true;
    Traversal walk;
    if (sqfs_traverse_open(&walk.trv, &image.fs, sqfs_inode_root(&image.fs)) != SQFS_OK)
        return std::unexpected(std::string("cannot read the image's root directory"));
    walk.open = true;

    std::vector<std::pair<Fd, mode_t>> dirs;
    // The target keeps its own mode (0 here: left alone).
    dirs.emplace_back(
        Fd(::open(target.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)), 0);
    if (!dirs.back().first)
        return std::unexpected(errno_text(target));
    sqfs_err err = SQFS_OK;
    while (sqfs_traverse_next(&walk.trv, &err)) {
        if (walk.trv.dir_end) {
            if (dirs.size() > 1) {
                ::fchmod(dirs.back().first.get(), dirs.back().second);
                dirs.pop_back();
            }
            continue;
        }
        std::string name(sqfs_dentry_name(&walk.trv.entry), sqfs_dentry_name_size(&walk.trv.entry));
        if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos
            || name.find('\0') != std::string::npos)
            return std::unexpected("refusing the image entry name \"" + name + "\"");
        sqfs_inode inode {};
        if (sqfs_inode_get(&image.fs, &inode, sqfs_dentry_inode(&walk.trv.entry)) != SQFS_OK)
            return std::unexpected("cannot read the image entry " + std::string(walk.trv.path));
        int parent = dirs.back().first.get();
        switch (inode.base.inode_type) {
        case SQUASHFS_DIR_TYPE:
        case SQUASHFS_LDIR_TYPE: {
            if (::mkdirat(parent, name.c_str(), 0700) != 0)
                return std::unexpected(errno_text(walk.trv.path));
            Fd dir(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (!dir)
                return std::unexpected(errno_text(walk.trv.path));
            dirs.emplace_back(std::move(dir), inode.base.mode & 0777);
            break;
        }
        case SQUASHFS_REG_TYPE:
        case SQUASHFS_LREG_TYPE:
            if (auto copied = copy_file(image.fs, inode, parent, name); !copied)
                return std::unexpected(copied.error());
            break;
        case SQUASHFS_SYMLINK_TYPE:
        case SQUASHFS_LSYMLINK_TYPE: {
            size_t size = 0;
            if (sqfs_readlink(&image.fs, &inode, nullptr, &size) != SQFS_OK)
                return std::unexpected("cannot read the link " + std::string(walk.trv.path));
            std::string link(size + 1, '\0');
            if (sqfs_readlink(&image.fs, &inode, link.data(), &size) != SQFS_OK)
                return std::unexpected("cannot read the link " + std::string(walk.trv.path));
            link.resize(std::strlen(link.c_str()));
            if (::symlinkat(link.c_str(), parent, name.c_str()) != 0)
                return std::unexpected(errno_text(walk.trv.path));
            break;
        }
        default:
            return std::unexpected("refusing the image entry " + std::string(walk.trv.path)
                + ": not a file, directory or link");
        }
    }
    if (err != SQFS_OK)
        return std::unexpected(std::string("cannot read the squashfs image in ") + path);
    return {};
}

// ---- the app ------------------------------------------------------------------------

sigset_t handled_signals()
{
    sigset_t set;
    sigemptyset(&set);
    for (int sig : { SIGCHLD, SIGTERM, SIGINT, SIGHUP, SIGQUIT })
        sigaddset(&set, sig);
    return set;
}

// Starts AppRun with our arguments. The child dies with this process rather than run on
// from a mount nobody serves any more.
Result<pid_t> start_app(const std::string& appdir, char** argv)
{
    std::string app_run = appdir + "/AppRun";
    std::vector<char*> args { app_run.data() };
    for (char** arg = argv + 1; *arg; ++arg)
        args.push_back(*arg);
    args.push_back(nullptr);
    pid_t parent = ::getpid();
    pid_t pid = ::fork();
    if (pid < 0)
        return std::unexpected(errno_text("fork"));
    if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent)
            ::_exit(127);
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::execv(app_run.c_str(), args.data());
        // Only async-signal-safe calls here: other threads may hold locks.
        const char message[] = "appimage: cannot start AppRun\n";
        [[maybe_unused]] auto ignored = ::write(STDERR_FILENO, message, sizeof message - 1);
        ::_exit(127);
    }
    return pid;
}

// Forwards termination signals to the app and returns its exit status the way a shell
// reports it (128 + signal for a signalled end).
int wait_for_app(pid_t app)
{
    sigset_t set = handled_signals();
    for (;;) {
        siginfo_t info {};
        if (::sigwaitinfo(&set, &info) < 0)
            continue;
        if (info.si_signo != SIGCHLD) {
            ::kill(app, info.si_signo);
            continue;
        }
        int status = 0;
        pid_t done = ::waitpid(app, &status, WNOHANG);
        if (done == app)
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
}

int fail(const std::string& message)
{
    std::fprintf(stderr, "appimage: %s\n", message.c_str());
    return 1;
}

Result<std::string> self_path()
{
    std::error_code error;
    auto path = fs::read_symlink("/proc/self/exe", error);
    if (error)
        return std::unexpected("/proc/self/exe: " + error.message());
    return path.string();
}

int extract_here(const char* image, off_t offset)
{
    std::string target = "squashfs-root";
    if (::mkdir(target.c_str(), 0755) != 0)
        return fail(errno_text(target));
    if (auto done = extract_image(image, offset, target); !done) {
        PrivateDir::remove_tree(target);
        return fail(done.error());
    }
    std::printf("%s\n", target.c_str());
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    auto self = self_path();
    if (!self)
        return fail(self.error());
    auto offset = image_offset(self->c_str());
    std::string_view option = argc > 1 ? argv[1] : "";
    if (option == "--appimage-version") {
        std::printf("%s\n", appimage_version[0] ? appimage_version : "unknown");
        return 0;
    }
    if (!offset)
        return fail(offset.error());
    if (option == "--appimage-offset") {
        std::printf("%lld\n", static_cast<long long>(*offset));
        return 0;
    }
    if (option == "--appimage-extract")
        return extract_here(self->c_str(), *offset);
    if (option.starts_with("--appimage-"))
        return fail("unknown option " + std::string(option)
            + " (known: --appimage-extract, --appimage-offset, --appimage-version)");

    // Signals wait in sigwaitinfo; threads and children made from here on inherit the mask.
    sigset_t set = handled_signals();
    ::sigprocmask(SIG_BLOCK, &set, nullptr);

    std::error_code error;
    fs::path owd = fs::current_path(error);
    // Closed last, after everything below is cleaned up, so the watcher finds nothing to do.
    Fd watcher;
    auto dir = PrivateDir::create("run");
    if (!dir)
        return fail(dir.error());
    watcher = start_watcher(dir->path());
    ::setenv("APPIMAGE", self->c_str(), 1);
    ::setenv("APPDIR", dir->path().c_str(), 1);
    ::setenv("OWD", owd.c_str(), 1);
    ::setenv("ARGV0", argv[0], 1);

    auto mount = Mount::create(self->c_str(), *offset, dir->path());
    if (!mount) {
        // No FUSE here (no device, no helper, or the mount was refused): unpack instead.
        if (auto done = extract_image(self->c_str(), *offset, dir->path()); !done)
            return fail(done.error());
    }
    auto app = start_app(dir->path(), argv);
    if (!app)
        return fail(app.error());
    return wait_for_app(*app);
}
