// A process whose first credential-store operation finds no Secret Service on its session bus
// keeps failing, even once a service has appeared. Its own executable: the outcome of opening
// the store is remembered for the life of the process.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include "src/session/credential_store.hpp"
#include "tests/support/sandbox_support.hpp"

namespace ledgerkit::session {
namespace {

using test_support::Child;
using test_support::run;

TEST(CredentialStoreWithoutService, FailureAtTheFirstOperationIsRemembered)
{
    auto& log = test_support::LogCapture::instance();
    test_support::TempDir dir;
    const auto root = dir.path();
    // A bus with nothing on it and nothing it could start on demand.
    std::ofstream(root / "bus.conf") << fmt::format(R"(<!DOCTYPE busconfig PUBLIC
 "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path={}/bus</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)",
        root.string());
    Child bus({ "dbus-daemon", "--config-file=" + (root / "bus.conf").string(), "--nofork",
        "--nopidfile" });
    ASSERT_TRUE(test_support::wait_for([&] { return std::filesystem::exists(root / "bus"); }));
    const std::string address = "unix:path=" + (root / "bus").string();
    setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);

    const std::string expected = "credential store failed: No default store has been set, so "
                                 "cannot search or create entries";
    const std::string account = "https://api.ledgerkit.example/ledgerkit";
    auto first = read_saved_login(account);
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error(), expected);

    // Now a keyring joins the bus, with a home of its own.
    for (const char* sub : { "home", "data", "run" })
        std::filesystem::create_directories(root / sub);
    chmod((root / "run").c_str(), 0700);
    Child keyring({ "gnome-keyring-daemon", "--foreground", "--components=secrets", "--unlock" },
        { "HOME=" + (root / "home").string(), "XDG_DATA_HOME=" + (root / "data").string(),
            "XDG_RUNTIME_DIR=" + (root / "run").string() },
        G_SUBPROCESS_FLAGS_STDIN_PIPE);
    ASSERT_TRUE(keyring.get());
    GOutputStream* password = g_subprocess_get_stdin_pipe(keyring.get());
    ASSERT_TRUE(g_output_stream_write_all(password, "unit-test", 9, nullptr, nullptr, nullptr));
    g_output_stream_close(password, nullptr, nullptr);
    ASSERT_TRUE(test_support::wait_for([&] {
        return run({ "secret-tool", "store", "--label=probe", "service", "probe", "username",
                       "probe" },
                   "probe")
                   .status
            == 0;
    })) << "the keyring never served the bus";
    EXPECT_EQ(
        run({ "secret-tool", "lookup", "service", "probe", "username", "probe" }).out, "probe");

    auto read = read_saved_login(account);
    auto stored = store_saved_login(account, "a.b.c");
    auto deleted = delete_saved_login(account);
    auto forgotten = forget_saved_login_if_unchanged(account, "a.b.c");
    for (const auto& error : { read ? std::string() : read.error(),
             stored ? std::string() : stored.error(), deleted ? std::string() : deleted.error(),
             forgotten ? std::string() : forgotten.error() })
        EXPECT_EQ(error, expected);
    EXPECT_EQ(
        run({ "secret-tool", "search", "--all", "service", "com.ledgerkit.desktop" }).out, "");

    // The first failure is logged as it is returned, its word-for-word repeats held back by the
    // log's repeat filter; why opening failed is not logged.
    auto lines = log.take();
    ASSERT_EQ(lines.size(), 1u);
    for (const auto& line : lines)
        EXPECT_NE(
            line.find("[ledgerkit_desktop::session][WARN] " + expected + "\n"), std::string::npos)
            << line;
}

} // namespace
} // namespace ledgerkit::session
