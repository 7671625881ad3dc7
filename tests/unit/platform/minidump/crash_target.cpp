// A process that crashes on request with crash capture armed, for the minidump tests: the
// test process listens as its reporter.
//
//   crash_target SOCKET_NAME REPORTER_PID MODE THREADS
//
// Connects to the abstract socket SOCKET_NAME, accepting only REPORTER_PID as the listener,
// forwards "scope-1" before the channel is up and "scope-2" after, starts THREADS threads
// named "worker-N", prints "armed" (or "not armed" after 4 s) and then, by MODE: segv (a
// write through a null pointer in crash_here), abort, divide, illegal, trap, bus and sys
// (raise the signal), wait (sleep until killed).
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "platform/minidump/minidump.hpp"

namespace {

volatile int g_zero = 0;
volatile int g_ten = 10;
int* volatile g_null = nullptr;

// The crashes are the point here: the sanitizers must let them through as signals.
[[gnu::noinline, gnu::no_sanitize("undefined")]] void crash_here(const std::string& mode)
{
    if (mode == "segv")
        *g_null = 42;
    else if (mode == "abort")
        std::abort();
    else if (mode == "divide")
        std::printf("%d\n", g_ten / g_zero);
    else if (mode == "illegal")
        __builtin_trap();
    else if (mode == "trap")
        asm volatile("int3");
    else if (mode == "bus")
        raise(SIGBUS);
    else if (mode == "sys")
        raise(SIGSYS);
    while (true)
        pause();
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 5)
        return 2;
    namespace minidump = platform::minidump;
    minidump::prepare_signal_stack();
    minidump::forward("scope-1");
    minidump::start_capture(minidump::CaptureOptions {
        { minidump::SocketAddress::Kind::abstract, argv[1] }, std::atoi(argv[2]) });
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(4);
    while (!minidump::capture_armed() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    bool armed = minidump::capture_armed();
    if (armed)
        minidump::forward("scope-2");
    for (int i = 1; i <= std::atoi(argv[4]); ++i) {
        std::thread([i] {
            pthread_setname_np(pthread_self(), ("worker-" + std::to_string(i)).c_str());
            while (true)
                pause();
        }).detach();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50)); // let the threads name themselves
    std::printf("%s\n", armed ? "armed" : "not armed");
    std::fflush(stdout);
    crash_here(argv[3]);
}
