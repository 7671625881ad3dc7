#include <gtest/gtest.h>

#include <fstream>
#include <stdlib.h>

#include "platform/shell/downloads.hpp"

namespace platform::shell {
namespace {

namespace fs = std::filesystem;

TEST(Downloads, SuggestedNamesCannotLeaveTheDirectoryOrHide)
{
    struct Case {
        const char* suggested;
        const char* safe;
    };
    for (auto [suggested, safe] : std::initializer_list<Case> {
             { "report.pdf", "report.pdf" },
             { "../../etc/passwd", "passwd" },
             { "..\\..\\evil.txt", "evil.txt" },
             { "/abs/path/name.txt", "name.txt" },
             { ".bashrc", "bashrc" },
             { "..", "download" },
             { ".", "download" },
             { "", "download" },
             { "dir/", "download" },
             { "a\nb\tc.txt", "abc.txt" },
             { "rapport – mars.pdf", "rapport – mars.pdf" },
         })
        EXPECT_EQ(safe_file_name(suggested), safe) << suggested;
    EXPECT_EQ(safe_file_name(std::string(300, 'x')).size(), 255u);
    // A cut that ends on a space does not leave it at the end of the name.
    EXPECT_EQ(safe_file_name(std::string(254, 'x') + "  y"), std::string(254, 'x'));
}

TEST(Downloads, CounterGoesBeforeTheFirstDot)
{
    EXPECT_EQ(numbered_file_name("report.pdf", 1), "report (1).pdf");
    EXPECT_EQ(numbered_file_name("archive.tar.gz", 2), "archive (2).tar.gz");
    EXPECT_EQ(numbered_file_name("README", 3), "README (3)");
    // Never past a file name's 255 bytes, and never through the middle of a character.
    std::string long_name = std::string(244, 'a') + "æøå.pdf"; // 254 bytes
    std::string numbered = numbered_file_name(long_name, 12);
    EXPECT_LE(numbered.size(), 255u);
    EXPECT_TRUE(numbered.ends_with(" (12).pdf")) << numbered;
    EXPECT_EQ(numbered, std::string(244, 'a') + "æ (12).pdf");
    // A name that is nearly all extension gives up the extension's end.
    std::string extension = "x." + std::string(250, 'e') + "ø"; // 254 bytes
    numbered = numbered_file_name(extension, 7);
    EXPECT_EQ(numbered, " (7)." + std::string(250, 'e')) << numbered;
    // Nor does its cut end the name on a space.
    numbered = numbered_file_name("x." + std::string(249, 'e') + "  f", 7);
    EXPECT_EQ(numbered, " (7)." + std::string(249, 'e')) << numbered;
}

TEST(Downloads, ReservationNeverTakesAnExistingFile)
{
    std::string pattern = (fs::temp_directory_path() / "lk-dl-XXXXXX").string();
    fs::path dir = mkdtemp(pattern.data());
    std::ofstream(dir / "report.pdf") << "the user's own file";
    std::ofstream(dir / "report (1).pdf") << "another";
    fs::create_symlink("/etc/hostname", dir / "report (2).pdf"); // a link is taken too

    auto first = reserve_download_path(dir, "report.pdf");
    ASSERT_TRUE(first);
    EXPECT_EQ(first->filename(), "report (3).pdf");
    EXPECT_EQ(fs::file_size(*first), 0u);
    auto second = reserve_download_path(dir, "report.pdf");
    EXPECT_EQ(second->filename(), "report (4).pdf");

    std::ifstream original(dir / "report.pdf");
    std::string content((std::istreambuf_iterator<char>(original)), {});
    EXPECT_EQ(content, "the user's own file");
    fs::remove_all(dir);
}

} // namespace
} // namespace platform::shell
