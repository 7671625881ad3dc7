#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <latch>
#include <stdexcept>
#include <thread>

#include "platform/async/async.hpp"

namespace platform::async {
namespace {

TEST(ThreadPool, AJobNeverWaitsBehindABusyWorkerWhileThePoolMayGrow)
{
    ThreadPool pool({ "test", 0, 8 });
    // Let one worker exist and go idle first, as the blocking pool's workers do.
    pool.submit([] {}).get();
    std::latch both_running(2);
    auto job = [&both_running] {
        both_running.count_down();
        // Each job waits (boundedly) for the other: only concurrent workers get both through.
        for (int i = 0; i < 200 && !both_running.try_wait(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return both_running.try_wait();
    };
    auto a = pool.submit(job);
    auto b = pool.submit(job);
    EXPECT_TRUE(a.get());
    EXPECT_TRUE(b.get());
}

TEST(ThreadPool, ResultsAndExceptionsComeBackThroughTheFuture)
{
    ThreadPool pool({ "test", 1, 2 });
    EXPECT_EQ(pool.submit([] { return 42; }).get(), 42);
    auto failing = pool.submit([]() -> int { throw std::runtime_error("boom"); });
    EXPECT_THROW(failing.get(), std::runtime_error);
}

} // namespace
} // namespace platform::async

namespace platform::async {
namespace {

[[noreturn]] void say_and_exit(std::string_view message)
{
    std::fprintf(stderr, "stopped: %.*s\n", static_cast<int>(message.size()), message.data());
    std::_Exit(3);
}

TEST(GuardDeathTest, AnExceptionInAPoolJobEndsTheProgramWithItsMessage)
{
    EXPECT_EXIT(
        {
            base::set_fatal_handler(say_and_exit);
            tasks().post([] { throw std::runtime_error("the ledger is gone"); });
            std::this_thread::sleep_for(std::chrono::seconds(10));
        },
        testing::ExitedWithCode(3),
        "stopped: unexpected failure in a job of the lk-task pool: the ledger is gone");
}

TEST(GuardDeathTest, WithoutAHandlerTheMessageStillReachesStandardError)
{
    EXPECT_DEATH(base::guarded("a callback", []() -> int { throw 42; }),
        "unexpected failure in a callback: an exception that is not a std::exception");
}

} // namespace
} // namespace platform::async
