/*
 * Ends the process on a fatal message, first passing it to the reporter held under a mutex.
 */
#include "src/core/stop.hpp"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

namespace ledgerkit {

namespace {
std::mutex g_mutex;
std::function<void(std::string_view)> g_reporter;
} // namespace

void set_stop_reporter(std::function<void(std::string_view)> reporter)
{
    std::lock_guard lock(g_mutex);
    g_reporter = std::move(reporter);
}

void stop(std::string_view message)
{
    std::function<void(std::string_view)> reporter;
    {
        std::lock_guard lock(g_mutex);
        // Copied so the call runs unlocked: a reporter calling set_stop_reporter() would otherwise
        // deadlock.
        reporter = g_reporter;
    }
    if (reporter)
        reporter(message);
    std::string line(message);
    line += '\n';
    std::fflush(stdout);
    std::fputs(line.c_str(), stderr);
    std::fflush(stderr);
    // _Exit skips destructors, atexit handlers and stdio flushing, hence the flushes above.
    std::_Exit(EXIT_FAILURE);
}

} // namespace ledgerkit
