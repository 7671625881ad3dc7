/*
 * Checks the logging path from a record to its outputs: the line format, the size limit of the log
 * file, the logger that passes each line to several outputs, and the filter that folds repeated
 * warnings. The earlier tests build their own files and loggers in temporary directories. The
 * later ones install the process-wide logger, which stays installed after its test, so they must
 * work whether or not another test installed it first. The filter test gets its times as arguments
 * and waits for nothing.
 */
#include <gtest/gtest.h>

#include "tests/support/test_support.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "src/core/config.hpp"
#include "src/core/logging.hpp"

namespace ledgerkit {
namespace {

namespace fs = std::filesystem;
using platform::log::Level;

// Gives a test a fresh directory and removes it with its contents at the end of the scope. Tests
// declare it before the files they open in it, so those are closed before the directory goes.
class TempDir {
public:
    TempDir()
    {
        // mkdtemp overwrites the six X characters in place with a unique suffix, so the pattern
        // must be a writable string.
        std::string pattern = (fs::temp_directory_path() / "lk-log-XXXXXX").string();
        m_path = mkdtemp(pattern.data());
    }
    ~TempDir() { fs::remove_all(m_path); }
    const fs::path& path() const { return m_path; }

private:
    fs::path m_path;
};

TEST(LogLine, ExactFormatInUtcWhateverTheTimeZone)
{
    test_support::ScopedEnv tz("TZ", "Pacific/Auckland");
    // Setting TZ changes only the environment; tzset makes the C library take it up. Auckland is
    // 13 hours ahead on this date, so a line formatted in local time would show 21:09:10 instead
    // of 08:09:10.
    tzset();
    // 2025-03-04 08:09:10 UTC.
    auto time = std::chrono::system_clock::from_time_t(1741075750);
    platform::log::Record record { Level::info, kLogTarget, "Ledgerkit 0.2.6 started on linux",
        time };
    EXPECT_EQ(platform::log::format_line(record),
        "[2025-03-04][08:09:10][ledgerkit_desktop][INFO] Ledgerkit 0.2.6 started on linux\n");
    record.level = Level::warn;
    record.target = kSessionLogTarget;
    EXPECT_EQ(platform::log::format_line(record),
        "[2025-03-04][08:09:10][ledgerkit_desktop::session][WARN] Ledgerkit 0.2.6 started on "
        "linux\n");
}

TEST(RotatingFile, FullFileAtStartIsReplacedSmallerOneAppended)
{
    TempDir dir;
    {
        // Each stream is a temporary that closes at the end of its statement, so the contents are
        // in the files before open looks at their sizes.
        std::ofstream(dir.path() / "small.log") << "kept\n";
        std::ofstream(dir.path() / "full.log") << std::string(40'000, 'x');
    }
    // small.log holds 5 bytes and is continued. full.log holds exactly the limit of 40,000, which
    // already counts as full.
    auto small = platform::log::RotatingFile::open(dir.path(), "small.log", 40'000);
    ASSERT_TRUE(small);
    ASSERT_TRUE((*small)->write("more\n"));
    // Read while the file is still open for writing, so a written line must have reached the file
    // by the time write returns.
    EXPECT_EQ(test_support::read_file(dir.path() / "small.log"), "kept\nmore\n");

    auto full = platform::log::RotatingFile::open(dir.path(), "full.log", 40'000);
    ASSERT_TRUE(full);
    EXPECT_EQ((*full)->size(), 0u);
    EXPECT_EQ(fs::file_size(dir.path() / "full.log"), 0u);
}

TEST(RotatingFile, LinePastTheLimitStartsANewFileAndAHugeLineIsWrittenWhole)
{
    TempDir dir;
    auto file = platform::log::RotatingFile::open(dir.path(), "a.log", 40'000);
    ASSERT_TRUE(file);
    // With its newline the first line is 39,990 bytes, and the next 10 bring the file to exactly
    // 40,000. The 2 bytes of the third line would make 40,002, so it goes into an emptied file.
    std::string first(39'989, 'a');
    first += '\n';
    ASSERT_TRUE((*file)->write(first));
    ASSERT_TRUE((*file)->write("123456789\n")); // exactly 40,000: still fits
    EXPECT_EQ(fs::file_size(dir.path() / "a.log"), 40'000u);
    ASSERT_TRUE((*file)->write("b\n"));
    EXPECT_EQ(test_support::read_file(dir.path() / "a.log"), "b\n");

    // At 50,001 bytes this line is over the limit even in an empty file. It is neither split nor
    // refused, and the next write then finds the file too full and starts again.
    std::string huge(50'000, 'h');
    huge += '\n';
    ASSERT_TRUE((*file)->write(huge)); // rotates away "b\n", then writes whole
    EXPECT_EQ(test_support::read_file(dir.path() / "a.log"), huge);
    ASSERT_TRUE((*file)->write("c\n"));
    EXPECT_EQ(test_support::read_file(dir.path() / "a.log"), "c\n");
}

TEST(RotatingFile, UnwritableDirectoryIsAnError)
{
    TempDir dir;
    std::ofstream(dir.path() / "file") << "x";
    // A regular file stands where a directory is needed, so this fails for every user; taking away
    // write permission would not stop root.
    auto file = platform::log::RotatingFile::open(dir.path() / "file" / "logs", "a.log", 40'000);
    EXPECT_FALSE(file);
}

TEST(Logger, AFailedWriteIsReportedOnStandardErrorAndLoggingGoesOn)
{
    // /dev/full takes the open but fails every write, like a full disk.
    auto full = platform::log::RotatingFile::open("/dev", "full", 40'000);
    ASSERT_TRUE(full);
    TempDir dir;
    auto file = platform::log::RotatingFile::open(dir.path(), "after.log", 40'000);
    ASSERT_TRUE(file);
    std::vector<std::unique_ptr<platform::log::Output>> outputs;
    // The failing output comes first, so the line found in after.log proves that the logger went
    // on to the next output after the error.
    outputs.push_back(std::move(*full));
    outputs.push_back(std::move(*file));
    platform::log::Logger logger(Level::info, std::move(outputs));

    testing::internal::CaptureStderr();
    logger.log({ Level::warn, "t", "the lost line", std::chrono::system_clock::now() });
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("the lost line"), std::string::npos);
    EXPECT_NE(err.find("No space left on device"), std::string::npos);
    EXPECT_NE(test_support::read_file(dir.path() / "after.log").find("[t][WARN] the lost line\n"),
        std::string::npos);
}

TEST(Logger, LinesFromManyThreadsNeverInterleave)
{
    TempDir dir;
    // The limit is far above the roughly 860,000 bytes written here, so no rotation can drop lines
    // before they are counted.
    auto file = platform::log::RotatingFile::open(dir.path(), "t.log", 10'000'000);
    ASSERT_TRUE(file);
    std::vector<std::unique_ptr<platform::log::Output>> outputs;
    outputs.push_back(std::move(*file));
    platform::log::Logger logger(Level::info, std::move(outputs));

    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&logger, t] {
            // Length and letter both encode the thread: thread 2 writes 502 times the letter c.
            // The checks below use this to spot a line made of pieces from two threads.
            std::string message(500 + t, static_cast<char>('a' + t));
            for (int i = 0; i < 200; ++i)
                logger.log({ Level::info, "t", message, std::chrono::system_clock::now() });
        });
    }
    // All threads must end before the file is read, and before the logger they hold by reference
    // is destroyed.
    for (auto& thread : threads)
        thread.join();

    std::istringstream lines(test_support::read_file(dir.path() / "t.log"));
    int count = 0;
    for (std::string line; std::getline(lines, line); ++count) {
        // The fields before the message are joined without spaces, so the first bracket followed
        // by a space marks where the message starts.
        auto body = line.substr(line.find("] ") + 2);
        // The first letter gives back the expected length: a body starting with c must have 500 +
        // 2 characters. The next check then rules out foreign letters in a body of the right
        // length.
        ASSERT_EQ(body.size(), 500u + (body[0] - 'a')) << "line " << count;
        ASSERT_EQ(body.find_first_not_of(body[0]), std::string::npos) << "line " << count;
    }
    EXPECT_EQ(count, 8 * 200);
}

TEST(Logger, InstalledLoggerWritesInfoToStdoutAndFileButNotDebug)
{
    TempDir dir;
    auto config = Config::build();
    ASSERT_TRUE(config);
    auto logs = dir.path() / "com.ledgerkit.desktop" / "logs";
    // Capturing starts before the logger is installed, so the comparison with the file below
    // covers whatever is logged from the installation on.
    testing::internal::CaptureStdout();
    ASSERT_TRUE(install_logger(*config, logs));
    EXPECT_FALSE(platform::log::enabled(Level::debug));
    EXPECT_TRUE(platform::log::enabled(Level::info));
    bool formatted = false;
    auto expensive = [&formatted] {
        formatted = true;
        return "x";
    };
    // The argument must not even be evaluated when the level is off; the flag set inside expensive
    // would show that it was.
    LK_DEBUG(kLogTarget, "debug {}", expensive());
    LK_INFO(kLogTarget, "info line");
    LK_WARN(kSessionLogTarget, "warn line");
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_FALSE(formatted);

    std::string file = test_support::read_file(logs / "Ledgerkit.log");
    EXPECT_EQ(out, file);
    EXPECT_NE(file.find("][ledgerkit_desktop][INFO] info line\n"), std::string::npos);
    EXPECT_NE(file.find("][ledgerkit_desktop::session][WARN] warn line\n"), std::string::npos);
    EXPECT_EQ(file.find("debug"), std::string::npos);

    // A second logger in the same process is refused.
    EXPECT_FALSE(install_logger(*config, logs));
}

// Filled by the observer below, which captures nothing and so needs a place outside the test to
// store what it sees.
std::vector<std::string> g_shared;

TEST(Logger, PrivatePathsAreWrittenButObserversSeeAMarker)
{
    TempDir dir;
    auto config = Config::build();
    ASSERT_TRUE(config);
    auto logs = dir.path() / "com.ledgerkit.desktop" / "logs";
    (void)install_logger(*config, logs); // the logger of the test above, when it ran first
    // Holds in both cases: either the call above installed a logger, or it was refused because one
    // is already in place.
    ASSERT_TRUE(platform::log::enabled(Level::warn));
    platform::log::set_observer([](const platform::log::Record& record) noexcept {
        g_shared.emplace_back(record.shared_message);
    });
    // Standard output is checked rather than the file, because a logger left by the earlier test
    // writes below that test's own directory, which has been removed.
    testing::internal::CaptureStdout();
    std::string name = "Lonnsslipp Kari.pdf";
    // Only the marked argument is replaced for observers, while the written line keeps the name.
    // The next call passes the same name unmarked, and it reaches the observer unchanged.
    LK_WARN(kLogTarget, "could not reveal {}: {}", platform::log::private_path(name), "gone");
    LK_WARN(kLogTarget, "plain {}", name);
    std::string out = testing::internal::GetCapturedStdout();
    // Removed before the list is compared, so that records of later tests don't end up in
    // g_shared.
    platform::log::set_observer(nullptr);

    EXPECT_NE(out.find("[WARN] could not reveal Lonnsslipp Kari.pdf: gone\n"), std::string::npos);
    EXPECT_EQ(g_shared,
        (std::vector<std::string> {
            "could not reveal <path>: gone", "plain Lonnsslipp Kari.pdf" }));
}

TEST(RepeatFilter, ARepeatedWarningIsOneLineThenACountPerWindow)
{
    using namespace std::chrono_literals;
    platform::log::RepeatFilter filter(60s);
    auto t0 = platform::log::RepeatFilter::Clock::time_point {};
    std::vector<std::string> written;
    // filter.pass returns the line to write, or nothing while a repeat is held back, so written
    // holds just what would reach the log.
    auto pass = [&](Level level, std::string_view target, std::string_view message, auto at) {
        if (auto line = filter.pass(level, target, message, t0 + at))
            written.push_back(*line);
    };
    // The first of these, at 0 ms, is written; the other 999 fall into its window of 60 seconds
    // and are only counted.
    for (int i = 0; i < 1000; ++i)
        pass(Level::warn, "t", "not shown", std::chrono::milliseconds(i));
    // Another target, level or text is another line; info records are never held back.
    pass(Level::warn, "other", "not shown", 1s);
    pass(Level::error, "t", "not shown", 1s);
    pass(Level::warn, "t", "not shown either", 1s);
    pass(Level::info, "t", "info", 1s);
    pass(Level::info, "t", "info", 2s);
    // The count includes the record that brings it out: 999 held back plus this one make 1000. A
    // new window starts at 61 s, so the record at 62 s is held back and the one at 200 s reports
    // 2.
    pass(Level::warn, "t", "not shown", 61s); // the window has closed: the count comes
    pass(Level::warn, "t", "not shown", 62s);
    pass(Level::warn, "t", "not shown", 200s);
    EXPECT_EQ(written,
        (std::vector<std::string> { "not shown", "not shown", "not shown", "not shown either",
            "info", "info", "not shown (repeated 1000 more times)",
            "not shown (repeated 2 more times)" }));
}

} // namespace
} // namespace ledgerkit
