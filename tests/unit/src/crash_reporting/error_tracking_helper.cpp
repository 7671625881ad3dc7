// A small program that sets up error tracking as start-up does and then fails in the way its
// arguments ask, so tests can watch what reaches the ingest server and standard error.
//
//   error_tracking_helper DSN MODE [MESSAGE]
//     stop          set up, log a warning, stop(MESSAGE)
//     stop-twice    set up, two threads stop at once
//     throw         set up, a thread named "worker" throws std::runtime_error(MESSAGE)
//     terminate     set up, std::terminate() with no exception
//     stop-before   stop(MESSAGE) without setting up
//     exit          set up and end normally
//     crash         set up, wait until crash capture is armed, then a null-pointer write
#include <pthread.h>

#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <thread>

#include "platform/log/log.hpp"
#include "platform/minidump/minidump.hpp"
#include "src/core/stop.hpp"
#include "src/crash_reporting/crash_reporting.hpp"

// A volatile pointer object: the compiler cannot prove the store goes to null and drop it
// (a cast of nullptr could be, and was, optimised away, so the helper exited 0).
int* volatile g_null = nullptr;

// The crash is the point: the sanitizers must let it through as a signal.
[[gnu::noinline, gnu::no_sanitize("undefined")]] void crash()
{
    *g_null = 1;
}

int main(int argc, char** argv)
{
    if (argc < 3)
        return 2;
    std::string dsn = argv[1];
    std::string mode = argv[2];
    std::string message = argc > 3 ? argv[3] : "failure";
    if (mode == "stop-before")
        ledgerkit::stop(message);

    auto guard = ledgerkit::setup_error_tracking(dsn, LEDGERKIT_VERSION);
    std::vector<std::unique_ptr<platform::log::Output>> outputs;
    outputs.push_back(std::make_unique<platform::log::StdoutOutput>());
    (void)platform::log::install(
        std::make_unique<platform::log::Logger>(platform::log::Level::info, std::move(outputs)));
    LK_INFO("helper", "not a breadcrumb");
    LK_WARN("helper", "fetching https://user@api.example/v1?token=abc failed");

    if (mode == "stop")
        ledgerkit::stop(message);
    if (mode == "stop-twice") {
        std::thread other([&] { ledgerkit::stop(message + " (other thread)"); });
        ledgerkit::stop(message);
    }
    if (mode == "throw") {
        std::thread worker([&] {
            pthread_setname_np(pthread_self(), "worker");
            throw std::runtime_error(message);
        });
        worker.join();
    }
    if (mode == "terminate")
        std::terminate();
    if (mode == "crash") {
        for (int i = 0; i < 500 && !platform::minidump::capture_armed(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        crash();
    }
    return 0;
}
