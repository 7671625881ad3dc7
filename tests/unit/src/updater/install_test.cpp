// install_package on real files: archives made here with libarchive, backup places on other
// file systems (tmpfs mounted inside the sandbox's mount namespace), and installs killed with
// SIGKILL at random moments.
#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>

#include "tests/support/test_support.hpp"

#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/core.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <iostream>
#include <random>
#include <set>
#include <sstream>

#include "src/updater/updater.hpp"
#include "tests/support/sandbox_support.hpp"

namespace ledgerkit::updater {
namespace {

namespace fs = std::filesystem;

// Describes one tar entry for targz. The data counts for files only and the link for the two link
// kinds; the mode is written for every kind.
struct Entry {
    enum Kind { file, symlink, hardlink, directory, device } kind = file;
    std::string path;
    std::string data;
    std::string link; // symlink or hardlink target
    int mode = 0755;
};

// A gzip writer in `format` appending to `out`.
archive* gzip_writer(std::string& out, int (*format)(archive*))
{
    // The filter and the format have to be set before the archive is opened. The format comes in
    // as a function, so the same gzip setup serves real tar archives and the hand-written one.
    archive* a = archive_write_new();
    archive_write_add_filter_gzip(a);
    format(a);
    // The address of the caller's string is handed to libarchive as user data, so the string must
    // outlive the archive; closing still writes to it.
    archive_write_open(
        a, &out, nullptr,
        [](archive*, void* user, const void* data, size_t size) -> la_ssize_t {
            static_cast<std::string*>(user)->append(static_cast<const char*>(data), size);
            // Reporting the full size tells libarchive that the block was taken completely; a
            // smaller number would make it offer the rest again.
            return static_cast<la_ssize_t>(size);
        },
        nullptr);
    // The caller owns the archive and must close and free it.
    return a;
}

// Packs the entries in the given order, which matters because the install takes the first AppImage
// it meets. Paths go in unchanged, including ".." and absolute ones.
std::string targz(const std::vector<Entry>& entries)
{
    std::string out;
    archive* a = gzip_writer(out, archive_write_set_format_pax_restricted);
    for (const auto& e : entries) {
        archive_entry* entry = archive_entry_new();
        archive_entry_set_pathname(entry, e.path.c_str());
        archive_entry_set_perm(entry, e.mode);
        switch (e.kind) {
        case Entry::file:
            archive_entry_set_filetype(entry, AE_IFREG);
            // A tar header comes before the data, so the size has to be known and match what is
            // written afterwards.
            archive_entry_set_size(entry, e.data.size());
            break;
        case Entry::symlink:
            archive_entry_set_filetype(entry, AE_IFLNK);
            archive_entry_set_symlink(entry, e.link.c_str());
            break;
        case Entry::hardlink:
            // Tar stores a hard link as an entry that names its target and has no data. The type
            // alone looks like a regular file, so the reader has to look at the link name as well.
            archive_entry_set_filetype(entry, AE_IFREG);
            archive_entry_set_hardlink(entry, e.link.c_str());
            break;
        case Entry::directory:
            archive_entry_set_filetype(entry, AE_IFDIR);
            break;
        case Entry::device:
            archive_entry_set_filetype(entry, AE_IFCHR);
            // Device 1,3 is /dev/null on Linux. Writing the entry needs no privileges, as nothing
            // is created on disk.
            archive_entry_set_rdev(entry, makedev(1, 3));
            break;
        }
        EXPECT_EQ(archive_write_header(a, entry), ARCHIVE_OK) << archive_error_string(a);
        if (e.kind == Entry::file && !e.data.empty())
            archive_write_data(a, e.data.data(), e.data.size());
        archive_entry_free(entry);
    }
    // Closing writes the end of the tar and the last compressed bytes into the string, so it has
    // to happen before the string is returned.
    archive_write_close(a);
    archive_write_free(a);
    return out;
}

void write(const fs::path& path, const std::string& data, fs::perms mode)
{
    std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
    // Set after writing, because a newly created file gets its mode from the umask, and an
    // existing file keeps the one it had.
    fs::permissions(path, mode);
}

fs::perms mode_of(const fs::path& path)
{
    return fs::status(path).permissions();
}

// Pseudo-random content that is the same for the same seed, so tests can rebuild what they expect.
// It hardly compresses, which keeps the archives about as large as their data.
std::string bytes(std::size_t size, unsigned seed)
{
    std::string out(size, '\0');
    std::mt19937_64 random(seed);
    // Fills whole groups of eight bytes; a remainder stays zero. For a size of 20, bytes 0 to 15
    // are random and the last four are not.
    for (std::size_t i = 0; i + 8 <= size; i += 8) {
        auto value = random();
        std::memcpy(out.data() + i, &value, 8);
    }
    return out;
}

// Every path under `root`, for "nothing was created" checks.
std::set<std::string> tree(const fs::path& root)
{
    std::set<std::string> paths;
    for (const auto& entry : fs::recursive_directory_iterator(root))
        paths.insert(fs::relative(entry.path(), root).string());
    return paths;
}

// A gzip tar of one old-style GNU sparse entry ('S'), written by hand: libarchive's writers
// always close a sparse map at the entry's size. `map` lists (offset, length) data blocks,
// stored one after another; `size` is the size the header declares.
std::string gnu_sparse_targz(const std::string& path,
    const std::vector<std::pair<std::size_t, std::size_t>>& map, std::size_t size)
{
    // One 512-byte tar header, zeroed first so that fields shorter than their space end in NUL
    // without further work.
    std::string header(512, '\0');
    auto field
        = [&](std::size_t at, std::string_view text) { header.replace(at, text.size(), text); };
    // Writes width - 1 digits and leaves the final NUL in place: 0755 in a field of eight becomes
    // "0000755" followed by a zero byte.
    auto octal = [&](std::size_t at, std::size_t width, std::uint64_t value) {
        field(at, fmt::format("{:0{}o}", value, width - 1));
    };
    // The ordinary size field counts the bytes really stored. Two blocks of 4096 give 8192 there,
    // even if the declared size is 8 MiB.
    std::size_t stored = 0;
    for (const auto& [offset, length] : map)
        stored += length;
    field(0, path);
    octal(100, 8, 0755);
    octal(108, 8, 0);
    octal(116, 8, 0);
    octal(124, 12, stored);
    octal(136, 12, 0);
    header[156] = 'S';
    // The explicit length is needed because the magic includes its trailing NUL, which a
    // conversion from a plain C string would drop.
    field(257, std::string_view("ustar  \0", 8));
    // The header has room for four map entries of 24 bytes each from offset 386, ending at 482. A
    // fifth would run into the declared size at 483.
    EXPECT_LE(map.size(), 4u);
    for (std::size_t i = 0; i < map.size(); ++i) {
        octal(386 + 24 * i, 12, map[i].first);
        octal(386 + 24 * i + 12, 12, map[i].second);
    }
    octal(483, 12, size);
    // The checksum is taken over the header with its own field read as eight spaces. It is then
    // stored as six octal digits and a NUL, and the last space stays. It has to come after all the
    // other fields, since a later change would invalidate it.
    header.replace(148, 8, 8, ' ');
    unsigned sum = 0;
    // Reading the bytes as unsigned keeps values above 127 from being subtracted.
    for (unsigned char c : header)
        sum += c;
    field(148, fmt::format("{:06o}", sum));
    header[154] = '\0';

    std::string tar = header;
    // The seeds are 20, 21 and so on, one per block; the sparse test rebuilds its expected file
    // with the same numbers.
    for (std::size_t i = 0; i < map.size(); ++i)
        tar += bytes(map[i].second, 20 + static_cast<unsigned>(i));
    // Rounds up to whole 512-byte blocks and adds the two zero blocks that end a tar. One block of
    // 1 MiB gives 512 + 1048576 = 1049088 bytes, already a multiple of 512, and 1050112 in the
    // end.
    tar.resize((tar.size() + 511) / 512 * 512 + 1024, '\0');

    std::string out;
    // The raw format adds no headers of its own, so the output is exactly the hand-made tar in
    // gzip.
    archive* a = gzip_writer(out, archive_write_set_format_raw);
    archive_entry* entry = archive_entry_new();
    archive_entry_set_filetype(entry, AE_IFREG);
    EXPECT_EQ(archive_write_header(a, entry), ARCHIVE_OK) << archive_error_string(a);
    archive_write_data(a, tar.data(), tar.size());
    archive_entry_free(entry);
    archive_write_close(a);
    archive_write_free(a);
    return out;
}

// A tmpfs mounted in the sandbox's own mount namespace, unmounted with this object.
class Tmpfs {
public:
    explicit Tmpfs(fs::path path)
        : m_path(std::move(path))
    {
        fs::create_directories(m_path);
        // A failed mount is only remembered, so that a test can skip itself where it lacks the
        // right to mount.
        m_mounted = mount("tmpfs", m_path.c_str(), "tmpfs", 0, "size=64m,mode=0777") == 0;
    }
    ~Tmpfs()
    {
        // Detaching works even while something still uses the mount. A Tmpfs is a local of its
        // test, so it is gone before the fixture removes the directory above it.
        if (m_mounted)
            umount2(m_path.c_str(), MNT_DETACH);
    }
    bool mounted() const { return m_mounted; }
    const fs::path& path() const { return m_path; }

private:
    fs::path m_path;
    bool m_mounted = false;
};

// Gives each test a fresh root with an installed AppImage and three places for the backup. The
// directories lie under one root, so a place on another file system has to be mounted by the test
// itself.
class InstallTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        for (const auto& dir : { m_temp, m_cache, m_apps })
            fs::create_directories(dir);
        write(m_target, m_old, fs::perms(0755));
    }
    // No backup directory and no half-written file is left anywhere.
    void expect_clean()
    {
        // Walks the whole root, because the backup directory may have been made in any of the
        // places and the half-written file lies beside the AppImage.
        for (const auto& entry : fs::recursive_directory_iterator(m_root.path())) {
            std::string name = entry.path().filename().string();
            EXPECT_FALSE(name.starts_with("ledgerkit-update-")) << entry.path();
            EXPECT_FALSE(name.starts_with(".Ledgerkit.AppImage.update-")) << entry.path();
        }
    }
    // The order is the order of trying: system temp, cache, then the AppImage's own directory.
    BackupPlaces places() const { return { { m_temp, m_cache, m_apps } }; }

    // Must stay the first member: the paths below are built from it, and members are initialised
    // in order of declaration.
    test_support::TempDir m_root;
    fs::path m_temp = m_root.path() / "tmp";
    fs::path m_cache = m_root.path() / "cache";
    fs::path m_apps = m_root.path() / "apps";
    fs::path m_target = m_apps / "Ledgerkit.AppImage";
    // The readable start differs from the gzip magic, so these contents count as plain packages
    // when installed directly.
    std::string m_old = "old AppImage " + bytes(4096, 1);
    std::string m_new = "new AppImage " + bytes(8192, 2);
};

TEST_F(InstallTest, ATarGzInstallsItsAppImageEntry)
{
    // The AppImage lies in a subdirectory behind two entries to skip, and a second one follows it,
    // so the test fails if the last match wins.
    auto package = targz({
        { .path = "README", .data = "read me" },
        { .kind = Entry::directory, .path = "Ledgerkit/" },
        { .path = "Ledgerkit/Ledgerkit_0.3.0_amd64.AppImage", .data = m_new, .mode = 0755 },
        { .path = "Second.AppImage", .data = "not this one" },
    });
    ASSERT_EQ(static_cast<unsigned char>(package[0]), 0x1F);
    // Taken before the install so that the comparison afterwards also finds unpacked extras such
    // as README.
    auto before = tree(m_root.path());
    auto done = install_package_at(m_target, package, places());
    ASSERT_TRUE(done) << done.error();
    EXPECT_TRUE(test_support::read_file(m_target) == m_new);
    EXPECT_EQ(mode_of(m_target), fs::perms(0755));
    EXPECT_EQ(tree(m_root.path()), before); // nothing else appeared
    expect_clean();
}

TEST_F(InstallTest, AnArchiveWithoutAnAppImageLeavesTheOldFile)
{
    // The name needs something before the ".AppImage" ending, so neither a bare ".AppImage" nor
    // "AppImage" counts. An archive with no entries ends in the same error.
    for (const auto& entries : std::vector<std::vector<Entry>> {
             { { .path = "Ledgerkit.appimage", .data = m_new } }, // the case matters
             { { .path = "Ledgerkit", .data = m_new }, { .path = ".AppImage", .data = m_new } },
             { { .path = "AppImage", .data = m_new } },
             {},
         }) {
        auto done = install_package_at(m_target, targz(entries), places());
        ASSERT_FALSE(done);
        EXPECT_EQ(done.error(), "binary for the current target not found in the archive");
        EXPECT_TRUE(test_support::read_file(m_target) == m_old);
        EXPECT_EQ(mode_of(m_target), fs::perms(0755));
        expect_clean();
    }
}

TEST_F(InstallTest, UnsafeEntriesNeverCreateAnything)
{
    struct Case {
        std::vector<Entry> entries;
        std::string error;
    };
    // An entry named like an AppImage must be a regular file inside the archive's directory, or
    // the whole install fails. "x/../../escape.AppImage" goes down one level and up two, so it
    // ends outside although it starts harmlessly.
    const std::vector<Case> cases = {
        { { { .kind = Entry::symlink, .path = "Ledgerkit.AppImage", .link = "../../outside" } },
            "the archive entry Ledgerkit.AppImage is not a regular file" },
        { { { .kind = Entry::symlink, .path = "Ledgerkit.AppImage", .link = "/etc/passwd" } },
            "the archive entry Ledgerkit.AppImage is not a regular file" },
        { { { .path = "a", .data = "x" },
              { .kind = Entry::hardlink, .path = "b.AppImage", .link = "a" } },
            "the archive entry b.AppImage is not a regular file" },
        { { { .kind = Entry::device, .path = "null.AppImage" } },
            "the archive entry null.AppImage is not a regular file" },
        { { { .kind = Entry::directory, .path = "dir.AppImage/" } },
            "the archive entry dir.AppImage/ is not a regular file" },
        { { { .path = "../escape.AppImage", .data = m_new } },
            "the archive entry ../escape.AppImage lies outside the archive's directory" },
        { { { .path = "x/../../escape.AppImage", .data = m_new } },
            "the archive entry x/../../escape.AppImage lies outside the archive's directory" },
        { { { .path = "/tmp/escape.AppImage", .data = m_new } },
            "the archive entry /tmp/escape.AppImage lies outside the archive's directory" },
    };
    const auto before = tree(m_root.path());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        auto done = install_package_at(m_target, targz(c.entries), places());
        ASSERT_FALSE(done);
        EXPECT_EQ(done.error(), c.error);
        EXPECT_TRUE(test_support::read_file(m_target) == m_old);
        // Checked in every row against one early snapshot, so a file that slipped out in one row
        // would also fail the rows after it.
        EXPECT_EQ(tree(m_root.path()), before);
        EXPECT_FALSE(fs::exists(m_root.path() / "outside"));
        // The tree covers the fixture's root alone; an absolute path would land outside it and
        // needs its own check.
        EXPECT_FALSE(fs::exists("/tmp/escape.AppImage"));
        expect_clean();
    }
    // Hostile entries before the AppImage are skipped, never written.
    auto done = install_package_at(m_target,
        targz({ { .kind = Entry::symlink, .path = "link", .link = "/etc" },
            { .path = "../../evil", .data = "x" }, { .path = "/abs/evil", .data = "x" },
            { .path = "good.AppImage", .data = m_new, .mode = 0700 } }),
        places());
    ASSERT_TRUE(done) << done.error();
    EXPECT_TRUE(test_support::read_file(m_target) == m_new);
    // The entry says 0700, but the replaced file's 0755 is what counts.
    EXPECT_EQ(mode_of(m_target), fs::perms(0755));
    EXPECT_EQ(tree(m_root.path()), before);
    expect_clean();
}

TEST_F(InstallTest, APlainPackageKeepsThePermissions)
{
    // The 0555 case is a file without write permission. It can still be replaced, because the new
    // file is made beside it and renamed over it.
    for (int mode : { 0755, 0751, 0700, 0555 }) {
        SCOPED_TRACE(fmt::format("{:o}", mode));
        fs::permissions(m_target, fs::perms(mode));
        // The mode is part of the content, so every round installs something different and a
        // leftover from the round before cannot pass.
        std::string package = fmt::format("plain {:o} ", mode) + m_new;
        auto done = install_package_at(m_target, package, places());
        ASSERT_TRUE(done) << done.error();
        EXPECT_TRUE(test_support::read_file(m_target) == package);
        EXPECT_EQ(mode_of(m_target), fs::perms(mode));
        expect_clean();
    }
    // Not gzip enough: 1F 8B without 08 is a plain package.
    std::string almost = std::string("\x1F\x8B\x07", 3) + "rest";
    ASSERT_TRUE(install_package_at(m_target, almost, places()));
    EXPECT_EQ(test_support::read_file(m_target), almost);
}

// The old file's permissions, whatever the entry says: packers store 0644 by default.
TEST_F(InstallTest, AnArchiveEntryTakesTheOldFilesPermissions)
{
    // The modes differ in each pair. An entry stored with mode 0 must not produce an AppImage that
    // cannot be opened.
    for (auto [old_mode, entry_mode] : { std::pair { 0755, 0644 }, { 0750, 0777 }, { 0700, 0 } }) {
        SCOPED_TRACE(fmt::format("old {:o}, entry {:o}", old_mode, entry_mode));
        fs::permissions(m_target, fs::perms(old_mode));
        auto done = install_package_at(m_target,
            targz({ { .path = "Ledgerkit.AppImage", .data = m_new, .mode = entry_mode } }),
            places());
        ASSERT_TRUE(done) << done.error();
        EXPECT_TRUE(test_support::read_file(m_target) == m_new);
        EXPECT_EQ(mode_of(m_target), fs::perms(old_mode));
        expect_clean();
    }
}

// The file is as long as the entry declares, holes read as zeros; data that does not fit
// the declared size is refused.
TEST_F(InstallTest, ASparseEntryInstallsAtItsDeclaredSize)
{
    const std::size_t mib = 1024 * 1024;
    for (const auto& map : std::vector<std::vector<std::pair<std::size_t, std::size_t>>> {
             { { 0, mib } }, // the rest a hole
             { { 0, 4096 }, { 3 * mib, 4096 } }, // a hole between, and one at the end
             { { 0, 4096 }, { 3 * mib, 4096 }, { 8 * mib, 0 } }, // closed by an empty block
         }) {
        SCOPED_TRACE(map.size());
        auto done
            = install_package_at(m_target, gnu_sparse_targz("x.AppImage", map, 8 * mib), places());
        ASSERT_TRUE(done) << done.error();
        // Starts as 8 MiB of zeros and gets the blocks copied in, generated from the same seeds as
        // in the archive. The holes are what stays zero.
        std::string expected(8 * mib, '\0');
        for (std::size_t i = 0; i < map.size(); ++i)
            expected.replace(
                map[i].first, map[i].second, bytes(map[i].second, 20 + static_cast<unsigned>(i)));
        EXPECT_TRUE(test_support::read_file(m_target) == expected);
        EXPECT_EQ(mode_of(m_target), fs::perms(0755));
        expect_clean();
    }
    // The loop left a sparse file behind, so the old content is put back for the comparison after
    // the failing install.
    write(m_target, m_old, fs::perms(0755));
    // Data past the declared size.
    auto done = install_package_at(m_target,
        gnu_sparse_targz("x.AppImage", { { 0, 4096 }, { 2 * mib, 4096 } }, mib), places());
    ASSERT_FALSE(done);
    // The second block ends at 2 MiB + 4096 = 2101248 bytes, while the header declares 1 MiB, that
    // is 1048576.
    EXPECT_EQ(done.error(), "the archive entry x.AppImage holds 2101248 bytes, not its 1048576");
    EXPECT_TRUE(test_support::read_file(m_target) == m_old);
    EXPECT_EQ(mode_of(m_target), fs::perms(0755));
    expect_clean();
}

TEST_F(InstallTest, FailuresLeaveTheOldFileAndNoTemporaryDirectory)
{
    // A broken gzip stream.
    std::string broken = std::string("\x1F\x8B\x08", 3) + bytes(1000, 3);
    // The first three bytes are enough to treat this as gzip, so the random rest has to fail in
    // unpacking and not be installed as a plain package.
    auto done = install_package_at(m_target, broken, places());
    ASSERT_FALSE(done);
    EXPECT_TRUE(test_support::read_file(m_target) == m_old);
    expect_clean();

    // A truncated archive: the entry is found but its data ends early.
    auto package = targz({ { .path = "x.AppImage", .data = bytes(200'000, 4) } });
    // Random data barely shrinks, so half of the compressed bytes still reach the entry but end in
    // the middle of its content. By then writing may have begun, and the partial file has to go.
    done = install_package_at(m_target, package.substr(0, package.size() / 2), places());
    ASSERT_FALSE(done);
    EXPECT_TRUE(test_support::read_file(m_target) == m_old);
    expect_clean();

    // The AppImage's directory cannot take the new file.
    fs::permissions(m_apps, fs::perms(0555));
    done = install_package_at(m_target, m_new, places());
    // Restored before anything is asserted, because a failing ASSERT leaves the test at once and
    // the locked directory would hinder the cleanup.
    fs::permissions(m_apps, fs::perms(0755));
    if (geteuid() != 0 || !done) { // root in the sandbox's namespace may write anyway
        ASSERT_FALSE(done);
        EXPECT_EQ(done.error(), "Permission denied");
        EXPECT_TRUE(test_support::read_file(m_target) == m_old);
    }
    // As root the install may have succeeded, so the old file is written again to give the
    // remaining checks the same start.
    write(m_target, m_old, fs::perms(0755));
    expect_clean();

    // A missing file to replace, and a place that cannot take a directory.
    EXPECT_EQ(install_package_at(m_apps / "missing", m_new, places()).error(),
        "No such file or directory");
    // A place that does not exist ends the install with its error; the usable directory behind it
    // is not tried.
    EXPECT_EQ(install_package_at(m_target, m_new, { { m_root.path() / "nope", m_apps } }).error(),
        "No such file or directory");
    EXPECT_TRUE(test_support::read_file(m_target) == m_old);
    expect_clean();
}

// The names created and deleted in `dir` while `run` runs.
template <typename F>
std::vector<std::string> watch(const fs::path& dir, F run)
{
    // Non-blocking, so that the reading below ends when the queue is empty instead of waiting for
    // further events.
    int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    // Renames raise other events than these two, so a file moved over the AppImage does not appear
    // in the list. The watch has to be in place before the action starts.
    inotify_add_watch(fd, dir.c_str(), IN_CREATE | IN_DELETE);
    run();
    std::vector<std::string> events;
    // The buffer is read through inotify_event pointers, so it needs that type's alignment.
    alignas(inotify_event) char buffer[16384];
    for (ssize_t got; (got = ::read(fd, buffer, sizeof buffer)) > 0;) {
        for (char* at = buffer; at < buffer + got;) {
            auto* event = reinterpret_cast<inotify_event*>(at);
            std::string name = event->len ? event->name : "";
            // The end of the name differs from run to run; replacing it lets the tests compare
            // whole lists.
            if (name.starts_with("ledgerkit-update-"))
                name = "ledgerkit-update-*";
            events.push_back(std::string(event->mask & IN_CREATE ? "+" : "-") + name);
            // Records vary in length: len counts the name with its padding, so header plus len
            // leads to the next record.
            at += sizeof(inotify_event) + event->len;
        }
    }
    close(fd);
    return events;
}

TEST_F(InstallTest, TheBackupGoesWhereTheAppImagesFileSystemIs)
{
    Tmpfs temp(m_root.path() / "tmpfs-temp");
    Tmpfs cache(m_root.path() / "tmpfs-cache");
    if (!temp.mounted() || !cache.mounted())
        GTEST_SKIP() << "cannot mount a tmpfs here; run inside tests/sandbox/run";
    // Looks the same for a place that was tried and given up and for one that was used, since the
    // backup is removed after a successful install too.
    const std::vector<std::string> tried_and_left
        = { "+ledgerkit-update-*", "-ledgerkit-update-*" };

    // System temp elsewhere: the cache directory takes the backup.
    std::vector<std::string> in_temp, in_cache;
    // The watches are nested so that a single install is seen in both directories at once.
    in_temp = watch(temp.path(), [&] {
        in_cache = watch(m_cache, [&] {
            // An ASSERT inside a lambda leaves only the lambda, so the checks after the watches
            // still run when the install fails.
            auto done = install_package_at(m_target, m_new, { { temp.path(), m_cache, m_apps } });
            ASSERT_TRUE(done) << done.error();
        });
    });
    EXPECT_EQ(in_temp, tried_and_left);
    EXPECT_EQ(in_cache, tried_and_left);
    EXPECT_TRUE(test_support::read_file(m_target) == m_new);

    // The cache elsewhere too: the AppImage's own directory.
    std::vector<std::string> in_apps;
    in_apps = watch(m_apps, [&] {
        // Installs the old content again, so that the file has to change and the check afterwards
        // means something.
        auto done = install_package_at(m_target, m_old, { { temp.path(), cache.path(), m_apps } });
        ASSERT_TRUE(done) << done.error();
    });
    EXPECT_TRUE(test_support::read_file(m_target) == m_old);
    // The backup directory, then the new file beside the AppImage, renamed into place.
    ASSERT_GE(in_apps.size(), 3u);
    EXPECT_EQ(in_apps[0], "+ledgerkit-update-*");
    // The new file appears after the backup directory, so a backup place has been found by the
    // time anything is written beside the AppImage.
    EXPECT_EQ(in_apps[1].rfind("+.Ledgerkit.AppImage.update-", 0), 0u) << in_apps[1];
    EXPECT_EQ(in_apps.back(), "-ledgerkit-update-*");

    // Nowhere on its file system.
    auto done = install_package_at(m_target, m_new, { { temp.path(), cache.path() } });
    // Being on another file system is only a reason to try the next place. It becomes an error
    // when the list is used up, and the directories made while trying are gone by then.
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error(), "temp directory is not on the same mount point as the AppImage");
    EXPECT_TRUE(test_support::read_file(m_target) == m_old);
    EXPECT_TRUE(fs::is_empty(temp.path()));
    EXPECT_TRUE(fs::is_empty(cache.path()));
    expect_clean();
}

TEST_F(InstallTest, DefaultPlacesAndTheFileToReplace)
{
    Tmpfs temp(m_root.path() / "tmpfs-temp");
    if (!temp.mounted())
        GTEST_SKIP() << "cannot mount a tmpfs here; run inside tests/sandbox/run";
    test_support::ScopedEnv tmpdir("TMPDIR", temp.path().string());
    // Held in an optional so that the variable can be put back in the middle of the test, before
    // the next value for the same name is set.
    std::optional<test_support::ScopedEnv> cache;
    cache.emplace("XDG_CACHE_HOME", m_cache.string());
    EXPECT_EQ(default_backup_places(m_target).dirs,
        (std::vector<fs::path> { temp.path(), m_cache, m_apps }));
    cache.reset();
    // A relative cache path is ignored, and the place falls back to .cache under HOME.
    test_support::ScopedEnv relative_cache("XDG_CACHE_HOME", "relative/cache");
    test_support::ScopedEnv home("HOME", m_root.path().string());
    EXPECT_EQ(default_backup_places(m_target).dirs,
        (std::vector<fs::path> { temp.path(), m_root.path() / ".cache", m_apps }));

    // $APPIMAGE as it was when first remembered; later changes do not count.
    std::optional<test_support::ScopedEnv> appimage;
    appimage.emplace("APPIMAGE", m_target.string());
    // Has to run while APPIMAGE still names the test's file. The variable is changed afterwards to
    // show that the remembered value is used and not the current one.
    remember_start_environment();
    appimage.reset();
    test_support::ScopedEnv elsewhere("APPIMAGE", "/elsewhere/Other.AppImage");
    EXPECT_EQ(file_to_replace(), m_target);

    // The whole road: system temp on the tmpfs, the backup in ~/.cache.
    fs::create_directories(m_root.path() / ".cache");
    // Names no file and no places, so it relies on the remembered AppImage and the default places.
    // The temp directory is on another file system, which leaves .cache as the first that fits.
    auto done = install_package({}, m_new);
    ASSERT_TRUE(done) << done.error();
    EXPECT_TRUE(test_support::read_file(m_target) == m_new);
    EXPECT_TRUE(fs::is_empty(temp.path()));
    expect_clean();
}

// Only names an install makes, of its own kind and owner, are removed.
TEST_F(InstallTest, StaleInstallFilesGoAndNothingElse)
{
    // What an interrupted install can leave: one half-written file beside the AppImage, and a
    // backup directory in each of the three places.
    const std::vector<fs::path> ours = {
        m_apps / ".Ledgerkit.AppImage.update-a1B2c3",
        m_temp / "ledgerkit-update-Zz9yX8",
        m_cache / "ledgerkit-update-000000",
        m_apps / "ledgerkit-update-q1w2e3",
    };
    write(ours[0], "half a new file", fs::perms(0600));
    // Starts at 1 because the first path is a file; the others are directories, each holding the
    // one file a backup contains.
    for (std::size_t i = 1; i < ours.size(); ++i) {
        fs::create_directory(ours[i]);
        write(ours[i] / "current_app.AppImage", m_old, fs::perms(0755));
    }
    // Near misses: other lengths, names, kinds, or more than an install leaves.
    write(m_apps / ".Ledgerkit.AppImage.update-a1B2c", "", fs::perms(0600));
    write(m_apps / ".Ledgerkit.AppImage.update-a1B2c3d", "", fs::perms(0600));
    write(m_apps / ".Other.AppImage.update-a1B2c3", "", fs::perms(0600));
    // Six characters long like the real ones, but the underscore is neither a letter nor a digit.
    write(m_apps / ".Ledgerkit.AppImage.update-a1_2c3", "", fs::perms(0600));
    // The right name on the wrong kind: a directory where an install makes a file. The temp
    // directory gets the reverse, a file where a directory belongs.
    fs::create_directory(m_apps / ".Ledgerkit.AppImage.update-dir123");
    write(m_temp / "ledgerkit-update-abcdef", "a file", fs::perms(0600));
    fs::create_directory(m_temp / "ledgerkit-update-keep12");
    // Any other content means that the directory is not just an install's leftover, so it stays
    // together with its file.
    write(m_temp / "ledgerkit-update-keep12" / "notes.txt", "someone's", fs::perms(0600));
    fs::create_directory(m_temp / "xledgerkit-update-abcdef");
    // The name fits, but it is a link. Removing it, or following it into the cache directory,
    // would touch something no install made.
    fs::create_directory_symlink(m_cache, m_temp / "ledgerkit-update-link12");
    const auto before = tree(m_root.path());

    remove_stale_install_files(m_target, places());
    std::set<std::string> expected = before;
    for (const auto& path : ours) {
        expected.erase(fs::relative(path, m_root.path()).string());
        // For the half-written file this path was not in the set, and erasing an absent name does
        // nothing.
        expected.erase(fs::relative(path / "current_app.AppImage", m_root.path()).string());
    }
    EXPECT_EQ(tree(m_root.path()), expected);
    EXPECT_TRUE(test_support::read_file(m_target) == m_old);
}

TEST_F(InstallTest, AnAppImageIsReplaceableWhereItsFolderTakesANewFile)
{
    EXPECT_TRUE(replaceable(m_target));
    EXPECT_EQ(replaceable(m_apps / "missing.AppImage").error(), "No such file or directory");
    Tmpfs mount(m_root.path() / "ro");
    if (!mount.mounted())
        GTEST_SKIP() << "cannot mount a tmpfs here; run inside tests/sandbox/run";
    write(mount.path() / "Ledgerkit.AppImage", m_old, fs::perms(0755));
    // Made read-only after the file has been written. The global qualifier is needed because the
    // local variable hides the function of the same name. Unlike permission bits, a read-only
    // mount stops root as well.
    ASSERT_EQ(::mount(nullptr, mount.path().c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0);
    EXPECT_EQ(replaceable(mount.path() / "Ledgerkit.AppImage").error(), "Read-only file system");
}

// Many installs of a large package, each in a child killed with SIGKILL at a random moment:
// the path always holds the whole old or the whole new file.
TEST_F(InstallTest, KillNineNeverLeavesTheAppImageMissingOrTruncated)
{
    // Large enough that an install takes a while and the kills can fall into different stages of
    // it.
    const std::size_t size = 24 * 1024 * 1024;
    const std::string a = bytes(size, 10);
    const std::string b = bytes(size, 11);
    // One plain and one compressed package with contents of equal size. Taking them in turn covers
    // both ways of installing, and each round starts from a known file.
    const std::string packages[] = { a, targz({ { .path = "Ledgerkit.AppImage", .data = b } }) };
    write(m_target, a, fs::perms(0755));

    auto install_in_child = [&](const std::string& package) {
        pid_t pid = fork();
        if (pid == 0) {
            auto done = install_package_at(m_target, package, places());
            // Ends the child without running destructors; a normal exit path could remove the
            // shared directory or continue the test run in a second process.
            _exit(done ? 0 : 1);
        }
        return pid;
    };
    // How long an install takes when nobody interrupts it.
    auto start = std::chrono::steady_clock::now();
    int status = 0;
    // Timed with the compressed package, which also has to be unpacked. The result is the upper
    // bound for the random delays.
    waitpid(install_in_child(packages[1]), &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    const auto full = std::chrono::duration_cast<std::chrono::microseconds>(
        std::chrono::steady_clock::now() - start);
    ASSERT_TRUE(test_support::read_file(m_target) == b);

    // The fixed seed repeats the same sequence for a given range, though the moment a kill strikes
    // still depends on the machine.
    std::mt19937 random(20250304);
    std::uniform_int_distribution<long> delay(0, full.count());
    int killed = 0, finished = 0, holds_old = 0, holds_new = 0;
    const int rounds = 100;
    for (int round = 0; round < rounds; ++round) {
        const std::string& package = packages[round % 2];
        pid_t pid = install_in_child(package);
        std::this_thread::sleep_for(std::chrono::microseconds(delay(random)));
        // The child may have finished already. It has not been waited for, so its process number
        // is still taken and the signal cannot reach another process.
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        (WIFSIGNALED(status) ? killed : finished)++;

        struct stat st { };
        ASSERT_EQ(stat(m_target.c_str(), &st), 0)
            << "round " << round << ": the AppImage is missing";
        // Both packages have the same size, so a different length means a truncated or partly
        // written file whichever version is in place.
        ASSERT_EQ(static_cast<std::size_t>(st.st_size), size) << "round " << round;
        std::string now = test_support::read_file(m_target);
        // The file must equal one package completely. A mixture of both would have the right size
        // and be caught only here.
        bool is_a = now == a, is_b = now == b;
        ASSERT_TRUE(is_a || is_b) << "round " << round << ": neither the old nor the new file";
        (is_a ? holds_old : holds_new)++;
        EXPECT_EQ(mode_of(m_target), fs::perms(0755));
        // What a kill leaves behind (a backup directory, a temporary file beside the
        // AppImage) is what the next start removes.
        remove_stale_install_files(m_target, places());
        // After the cleanup exactly the installed file and the three directories remain, wherever
        // the kill struck. This also keeps leftovers from piling up across the rounds.
        ASSERT_EQ(tree(m_root.path()),
            (std::set<std::string> { "apps", "apps/Ledgerkit.AppImage", "cache", "tmp" }))
            << "round " << round;
    }
    std::cout << fmt::format(
        "[ INFO     ] {} rounds, an install takes {} ms: {} killed, {} finished; "
        "the path held the first package {} times, the second {} times\n",
        rounds, full.count() / 1000, killed, finished, holds_old, holds_new);
    // The delays spread over the whole install: both outcomes happen.
    EXPECT_GT(killed, rounds / 4);
    // At least one install has to finish before its signal; without that the rounds would show
    // nothing about the end of an install.
    EXPECT_GT(finished, 0);
}

} // namespace
} // namespace ledgerkit::updater
