// bench/crash's small process: error tracking set up as start-up does (so its crash reporter
// is started the same way, from this executable), N idle threads, then it waits to be killed.
//
//   ledgerkit-bench-crash THREADS
#include <pthread.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "platform/minidump/minidump.hpp"
#include "src/core/settings.hpp"
#include "src/crash_reporting/crash_reporting.hpp"

int main(int argc, char** argv)
{
    int threads = argc > 1 ? std::stoi(argv[1]) : 30;
    auto guard
        = ledgerkit::setup_error_tracking(ledgerkit::settings::sentry_dsn, LEDGERKIT_VERSION);
    for (int i = 0; i < threads; ++i) {
        std::thread([i] {
            pthread_setname_np(pthread_self(), ("idle-" + std::to_string(i)).c_str());
            while (true)
                pause();
        }).detach();
    }
    while (!platform::minidump::capture_armed())
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::puts("ready");
    std::fflush(stdout);
    while (true)
        pause();
}
