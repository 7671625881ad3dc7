// The package installer on a tar.gz (or bare) package, into a fresh directory per run: it
// never writes outside its directory, never creates a link or a device, leaves no temporary
// file behind, and the AppImage path always holds the whole old file or the whole new one.
#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "src/updater/updater.hpp"
#include "tests/fuzz/fuzz.hpp"

namespace fs = std::filesystem;

namespace {

const std::string kOld = "the running AppImage\n";

std::string contents(const fs::path& file)
{
    std::ifstream in(file, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// What a successful install must have written: the bare package, or the bytes of the
// archive's first entry whose name ends in ".AppImage".
std::optional<std::string> first_appimage(std::string_view package)
{
    std::unique_ptr<archive, decltype(&archive_read_free)> reader(
        archive_read_new(), archive_read_free);
    archive_read_support_filter_gzip(reader.get());
    archive_read_support_format_tar(reader.get());
    if (archive_read_open_memory(reader.get(), package.data(), package.size()) != ARCHIVE_OK)
        return std::nullopt;
    archive_entry* entry = nullptr;
    while (archive_read_next_header(reader.get(), &entry) >= ARCHIVE_WARN) {
        std::string_view name = archive_entry_pathname(entry) ? archive_entry_pathname(entry) : "";
        while (name.ends_with('/'))
            name.remove_suffix(1);
        name.remove_prefix(name.rfind('/') + 1);
        if (!name.ends_with(".AppImage") || name.starts_with(".AppImage"))
            continue;
        std::string out;
        char buffer[4096];
        la_ssize_t got;
        while ((got = archive_read_data(reader.get(), buffer, sizeof buffer)) > 0)
            out.append(buffer, std::size_t(got));
        return got < 0 ? std::nullopt : std::optional(out);
    }
    return std::nullopt;
}

struct Place {
    fs::path root;
    Place()
    {
        std::string pattern = (fs::temp_directory_path() / "fuzz-install-XXXXXX").string();
        fuzz::require(mkdtemp(pattern.data()) != nullptr, "a scratch directory");
        root = pattern;
    }
    ~Place() { fs::remove_all(root); }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static Place place; // one per process; emptied after every run
    const fs::path app = place.root / "app";
    const fs::path target = app / "Ledgerkit.AppImage";
    const fs::path backups = place.root / "backups";
    fs::create_directories(app);
    fs::create_directories(backups);
    std::ofstream(target, std::ios::binary) << kOld;
    fs::permissions(target, fs::perms(0755));

    auto package = fuzz::text(data, size);
    auto done = ledgerkit::updater::install_package_at(
        target, package, ledgerkit::updater::BackupPlaces { { backups } });

    std::vector<fs::path> found;
    for (const auto& entry : fs::recursive_directory_iterator(place.root)) {
        auto status = entry.symlink_status();
        fuzz::require(fs::is_regular_file(status) || fs::is_directory(status),
            "no link, device, pipe or socket is ever made");
        found.push_back(entry.path());
    }
    std::ranges::sort(found);
    fuzz::require(found == std::vector<fs::path> { app, target, backups },
        "nothing is left but the AppImage and the two directories");
    fuzz::require(
        fs::is_regular_file(fs::symlink_status(target)), "the AppImage path holds a file");

    std::string now = contents(target);
    if (!done) {
        fuzz::require(now == kOld, "a failed install leaves the old file whole");
        fuzz::require((fs::status(target).permissions() & fs::perms::all) == fs::perms(0755),
            "a failed install leaves the old mode");
    } else {
        bool gzip = size >= 3 && data[0] == 0x1F && data[1] == 0x8B && data[2] == 0x08;
        auto expected = gzip ? first_appimage(package) : std::optional(std::string(package));
        fuzz::require(
            expected && now == *expected, "a successful install writes the whole new file");
    }
    for (const auto& entry : fs::directory_iterator(place.root))
        fs::remove_all(entry.path());
    return 0;
}
