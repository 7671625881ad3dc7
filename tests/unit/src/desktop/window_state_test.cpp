#include <gtest/gtest.h>

#include <sys/resource.h>

#include <csignal>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "src/desktop/window_state.hpp"

namespace ledgerkit {
namespace {

using platform::shell::Position;
using platform::shell::Rect;
using platform::shell::WindowSnapshot;

std::string read_text(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(WindowState, WritesTheTenFieldsInOrderWithTwoSpaceIndentation)
{
    WindowStateTable table { { "main",
        { 1280, 832, 320, 124, 10, -20, false, true, true, false } } };
    EXPECT_EQ(serialize_window_state(table),
        "{\n"
        "  \"main\": {\n"
        "    \"width\": 1280,\n"
        "    \"height\": 832,\n"
        "    \"x\": 320,\n"
        "    \"y\": 124,\n"
        "    \"prev_x\": 10,\n"
        "    \"prev_y\": -20,\n"
        "    \"maximized\": false,\n"
        "    \"visible\": true,\n"
        "    \"decorated\": true,\n"
        "    \"fullscreen\": false\n"
        "  }\n"
        "}");
    EXPECT_EQ(serialize_window_state({}), "{}");
}

TEST(WindowState, ReadsBackWhatItWrites)
{
    WindowStateTable table {
        { "main", { 32767, 1, INT32_MIN, INT32_MAX, -1, 0, true, false, true, true } },
        { "popup-0", { 900, 760, 0, 0, 5, 6, false, true, false, false } },
        { "popup-1", {} },
    };
    auto parsed = parse_window_state(serialize_window_state(table));
    ASSERT_TRUE(parsed) << parsed.error();
    EXPECT_EQ(*parsed, table);
}

TEST(WindowState, AcceptsFieldsInAnyOrderAndIgnoresUnknownOnes)
{
    auto parsed = parse_window_state(R"({"main": {"fullscreen": false, "decorated": true,
        "visible": true, "maximized": false, "prev_y": 2, "prev_x": 1, "y": 4, "x": 3,
        "height": 600, "width": 900, "extra": "kept out"}})");
    ASSERT_TRUE(parsed) << parsed.error();
    EXPECT_EQ(
        parsed->at("main"), (WindowRecord { 900, 600, 3, 4, 1, 2, false, true, true, false }));
}

TEST(WindowState, RefusesWhatIsNotATableOfRecords)
{
    const std::string good_rest = R"("x": 1, "y": 2, "prev_x": 3, "prev_y": 4, "maximized": false,
        "visible": true, "decorated": true, "fullscreen": false)";
    auto record = [&](std::string size) { return "{\"main\": {" + size + ", " + good_rest + "}}"; };
    struct Case {
        std::string text;
        std::string reason;
    } cases[] = {
        { "", "invalid JSON at byte 1" },
        { "{\"main\": {", "invalid JSON at byte 11" },
        { record("\"width\": 1e999, \"height\": 600"), "invalid JSON: a number out of range" },
        { "[]", "invalid type: array, expected an object" },
        { "{\"main\": " + std::string(400000, '[') + std::string(400000, ']') + "}",
            "invalid JSON: nested more than 128 levels deep" },
        { "{\"main\": 5}", "a window's record: invalid type: number, expected an object" },
        { record("\"width\": 900"), "a window's record has no `height`" },
        { record("\"width\": \"900\", \"height\": 600"),
            "`width` of a window's record: invalid type: string, expected an unsigned 32-bit "
            "integer" },
        { record("\"width\": 900.5, \"height\": 600"),
            "`width` of a window's record: invalid type: number, expected an unsigned 32-bit "
            "integer" },
        { record("\"width\": -1, \"height\": 600"),
            "`width` of a window's record: -1 out of range, expected an unsigned 32-bit integer" },
        { record("\"width\": 900, \"height\": 4294967296"),
            "`height` of a window's record: 4294967296 out of range, expected an unsigned 32-bit "
            "integer" },
        { record("\"width\": 900, \"height\": 18446744073709551615"),
            "`height` of a window's record: 18446744073709551615 out of range" },
        { record("\"width\": 4000000000, \"height\": 600"),
            "`width` of a window's record: 4000000000 is larger than any window" },
        { record("\"width\": 32768, \"height\": 600"),
            "`width` of a window's record: 32768 is larger than any window" },
        { R"({"main": {"width": 900, "height": 600, "x": 2147483648, "y": 2, "prev_x": 3,
            "prev_y": 4, "maximized": false, "visible": true, "decorated": true,
            "fullscreen": false}})",
            "`x` of a window's record: 2147483648 out of range, expected a signed 32-bit integer" },
        { R"({"main": {"width": 900, "height": 600, "x": 1, "y": 2, "prev_x": 3, "prev_y": 4,
            "maximized": 0, "visible": true, "decorated": true, "fullscreen": false}})",
            "`maximized` of a window's record: invalid type: number, expected a boolean" },
    };
    for (const auto& c : cases) {
        auto parsed = parse_window_state(c.text);
        ASSERT_FALSE(parsed) << c.text;
        EXPECT_TRUE(parsed.error().starts_with(c.reason)) << parsed.error() << "\n  for " << c.text;
    }
}

TEST(WindowState, TheZoomIsAnEleventhFieldOnlyWhenNotOneHundredPercent)
{
    WindowRecord zoomed { 900, 600, 1, 2, 1, 2, false, true, true, false, 1.25 };
    std::string text = serialize_window_state({ { "main", zoomed } });
    EXPECT_NE(text.find("\"fullscreen\": false,\n    \"zoom\": 1.25\n  }"), std::string::npos)
        << text;
    auto parsed = parse_window_state(text);
    ASSERT_TRUE(parsed) << parsed.error();
    EXPECT_EQ(parsed->at("main"), zoomed);

    const std::string rest = R"("width": 900, "height": 600, "x": 1, "y": 2, "prev_x": 3,
        "prev_y": 4, "maximized": false, "visible": true, "decorated": true, "fullscreen": false)";
    struct Case {
        std::string zoom;
        std::string reason;
    } cases[] = {
        { "\"125%\"", "`zoom` of a window's record: invalid type: string, expected a number" },
        { "0.25", "`zoom` of a window's record: 0.25 out of range, expected 0.5 to 3" },
        { "30", "`zoom` of a window's record: 30 out of range" },
    };
    for (const auto& c : cases) {
        auto refused = parse_window_state("{\"main\": {" + rest + ", \"zoom\": " + c.zoom + "}}");
        ASSERT_FALSE(refused) << c.zoom;
        EXPECT_TRUE(refused.error().starts_with(c.reason)) << refused.error();
    }

    // The zoom is the page's, whatever the window's state: a maximized window keeps it too.
    WindowRecord record = zoomed;
    WindowSnapshot maximized { { 1000, 700 }, Position { 0, 0 }, true, false, false, true, true,
        0.8 };
    update_record(record, maximized);
    EXPECT_EQ(record.zoom, 0.8);
}

TEST(WindowState, AWindowIsOnAMonitorWhenOneOfItsFourCornersIs)
{
    const Rect left { 0, 0, 1920, 1080 };
    const Rect right { 1920, 0, 1280, 1024 };
    struct Case {
        std::int32_t x, y;
        std::uint32_t width, height;
        std::vector<Rect> monitors;
        bool on;
    } cases[] = {
        { 100, 100, 800, 600, { left }, true },
        // Each corner alone.
        { -700, -500, 800, 600, { left }, true }, // bottom right
        { 1800, -500, 800, 600, { left }, true }, // bottom left
        { -700, 1000, 800, 600, { left }, true }, // top right
        { 1800, 1000, 800, 600, { left }, true }, // top left
        // A corner on the right or bottom edge is outside; on the left or top edge inside.
        { 1920, 100, 800, 600, { left }, false },
        { 100, 1080, 800, 600, { left }, false },
        { -800, -600, 800, 600, { left }, true },
        { -801, -601, 800, 600, { left }, false },
        // Gone with the second monitor; back with it.
        { 2000, 100, 800, 600, { left }, false },
        { 2000, 100, 800, 600, { left, right }, true },
        { 5000, 5000, 800, 600, { left, right }, false },
        { 100, 100, 800, 600, {}, false },
        // Far out, without overflowing.
        { INT32_MAX, INT32_MAX, 32767, 32767, { left }, false },
        { INT32_MIN, INT32_MIN, 32767, 32767, { left }, false },
    };
    for (const auto& c : cases) {
        WindowRecord record { c.width, c.height, c.x, c.y };
        EXPECT_EQ(on_some_monitor(record, c.monitors), c.on)
            << c.x << "," << c.y << " " << c.width << "x" << c.height;
    }
}

TEST(WindowState, ARecordTakesTheGeometryOnlyOfANormalWindow)
{
    const WindowRecord before { 1280, 832, 320, 124, 300, 100, false, true, true, false };
    auto snapshot = [](bool maximized, bool minimized, bool fullscreen, int width = 1000,
                        std::optional<Position> position = Position { 50, 60 }) {
        return WindowSnapshot { { width, 700 }, position, maximized, minimized, fullscreen, true,
            false };
    };
    struct Case {
        WindowSnapshot window;
        WindowRecord after;
    } cases[] = {
        { snapshot(false, false, false),
            { 1000, 700, 50, 60, 300, 100, false, true, false, false } },
        { snapshot(true, false, false),
            { 1280, 832, 320, 124, 300, 100, true, true, false, false } },
        { snapshot(false, true, false),
            { 1280, 832, 320, 124, 300, 100, false, true, false, false } },
        { snapshot(false, false, true),
            { 1280, 832, 320, 124, 300, 100, false, true, false, true } },
        // A zero size is no size; the place still counts.
        { snapshot(false, false, false, 0),
            { 1280, 832, 50, 60, 300, 100, false, true, false, false } },
        // Where the window system tells no place, the last one known stays.
        { snapshot(false, false, false, 1000, std::nullopt),
            { 1000, 700, 320, 124, 300, 100, false, true, false, false } },
    };
    for (const auto& c : cases) {
        WindowRecord record = before;
        update_record(record, c.window);
        EXPECT_EQ(record, c.after) << c.window.maximized << c.window.minimized
                                   << c.window.fullscreen << c.window.inner_size.width;
    }
}

TEST(WindowState, AMoveKeepsThePlaceBeforeIt)
{
    WindowRecord record
        = record_of({ { 1280, 832 }, Position { 320, 124 }, false, false, false, true, true });
    EXPECT_EQ(record, (WindowRecord { 1280, 832, 320, 124, 320, 124, false, true, true, false }));
    auto place = [&] { return std::tuple(record.x, record.y, record.prev_x, record.prev_y); };
    bool away = false;
    apply_move(record, { 100, 50 }, false, away);
    EXPECT_EQ(place(), std::tuple(100, 50, 320, 124));
    // The same place again (a configure event for a resize) is no move.
    apply_move(record, { 100, 50 }, false, away);
    EXPECT_EQ(place(), std::tuple(100, 50, 320, 124));
    // Maximized, the window system may move it twice; the place before both is kept.
    apply_move(record, { -1, -1 }, true, away);
    apply_move(record, { 0, 0 }, true, away);
    EXPECT_EQ(place(), std::tuple(0, 0, 100, 50));
    // Back to normal: an ordinary move again.
    apply_move(record, { 100, 50 }, false, away);
    EXPECT_EQ(place(), std::tuple(100, 50, 0, 0));
}

TEST(WindowState, AWindowWithoutAPlaceIsRecordedOnNoMonitor)
{
    WindowRecord record
        = record_of({ { 1280, 832 }, std::nullopt, false, false, false, true, true });
    EXPECT_EQ(record,
        (WindowRecord { 1280, 832, kNoPosition, kNoPosition, kNoPosition, kNoPosition, false, true,
            true, false }));
    const Rect monitors[] = { { 0, 0, 1920, 1080 }, { -1920, -1080, 1920, 1080 } };
    EXPECT_FALSE(on_some_monitor(record, monitors));
    // The file holds it as any other place, and an older reader finds it on no monitor too.
    auto parsed = parse_window_state(serialize_window_state({ { "main", record } }));
    ASSERT_TRUE(parsed) << parsed.error();
    EXPECT_EQ(parsed->at("main"), record);
}

class WindowStateFile : public ::testing::Test {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/window-state-test.XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        m_dir = pattern;
    }
    void TearDown() override { std::filesystem::remove_all(m_dir); }
    std::filesystem::path m_dir;
};

TEST_F(WindowStateFile, AMissingFileIsAnEmptyTableAndTheDirectoryIsMadeOnWrite)
{
    auto file = m_dir / "config" / "com.example" / ".window-state.json";
    auto empty = read_window_state(file);
    ASSERT_TRUE(empty) << empty.error();
    EXPECT_TRUE(empty->empty());

    WindowStateTable table { { "main", { 900, 600, 1, 2, 3, 4, false, true, true, false } } };
    ASSERT_TRUE(write_window_state(file, table));
    EXPECT_EQ(read_text(file), serialize_window_state(table));
    auto back = read_window_state(file);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, table);
    // Nothing is left beside it.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(file.parent_path()), {}), 1);
}

TEST_F(WindowStateFile, AFailedWriteLeavesThePreviousFileAsItWas)
{
    auto file = m_dir / ".window-state.json";
    WindowStateTable before { { "main", { 900, 600, 1, 2, 3, 4, false, true, true, false } } };
    ASSERT_TRUE(write_window_state(file, before));
    // Files may not grow past 16 bytes while the new one is written (as on a full disk).
    struct rlimit old_limit { };
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
    auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = old_limit;
    small.rlim_cur = 16;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    WindowStateTable after { { "main", {} } };
    auto written = write_window_state(file, after);
    ::setrlimit(RLIMIT_FSIZE, &old_limit);
    std::signal(SIGXFSZ, old_handler);

    ASSERT_FALSE(written);
    EXPECT_EQ(written.error(), "could not write the file: File too large");
    EXPECT_EQ(read_text(file), serialize_window_state(before));
    // The temporary file is gone too.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(m_dir), {}), 1);
}

TEST_F(WindowStateFile, OnlyASmallRegularFileIsRead)
{
    auto file = m_dir / ".window-state.json";
    auto refused = [&] {
        auto read = read_window_state(file);
        return read ? std::string("read") : read.error();
    };
    // A FIFO with no writer would hold open() forever.
    ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
    EXPECT_EQ(refused(), "the file is not a regular file");
    std::filesystem::remove(file);
    std::filesystem::create_directory(file);
    EXPECT_EQ(refused(), "the file is not a regular file");
    std::filesystem::remove(file);

    // Up to the cap is read; one byte more is not, nor 256 MiB (sparse: nothing is written).
    std::ofstream(file) << "{}" << std::string(kMaxWindowStateBytes - 2, ' ');
    auto at_cap = read_window_state(file);
    ASSERT_TRUE(at_cap) << at_cap.error();
    EXPECT_TRUE(at_cap->empty());
    for (std::uintmax_t size :
        { std::uintmax_t(kMaxWindowStateBytes) + 1, std::uintmax_t(256) << 20 }) {
        std::filesystem::resize_file(file, size);
        EXPECT_EQ(refused(), "the file is larger than 64 KiB");
    }
}

} // namespace
} // namespace ledgerkit
