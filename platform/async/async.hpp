// platform/async: the process's worker pools (tasks, blocking work) and the crossing to
// the GUI thread. Any thread may post; depends on platform/base and platform/glib. A job
// that throws ends the program through platform::base::fatal.
//
// tasks()    - the shared task runtime: a few workers for commands and HTTP exchanges.
// blocking() - an elastic pool for work that waits on another program (file-manager reveal,
//              the desktop launcher).
// gui_post   - run a function on the thread that owns GLib's default main context (the GUI
//              thread).
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/base/base.hpp"

namespace platform::async {

// A pool of worker threads. Starts with `min_threads`, grows up to `max_threads` while
// every worker is busy, and lets extra workers go after `idle` without work.
class ThreadPool {
public:
    struct Options {
        std::string name;
        unsigned min_threads = 1;
        unsigned max_threads = 1;
        std::chrono::milliseconds idle { std::chrono::seconds(10) };
    };
    explicit ThreadPool(Options options);
    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;
    // Finishes queued work, then joins the workers.
    ~ThreadPool();

    void post(std::function<void()> job);

    // Runs `fn` on the pool; the future carries its result or its exception.
    template <typename F>
    auto submit(F fn) -> std::future<std::invoke_result_t<F>>
    {
        using R = std::invoke_result_t<F>;
        auto task = std::make_shared<std::packaged_task<R()>>(std::move(fn));
        auto future = task->get_future();
        post([task] { (*task)(); });
        return future;
    }

private:
    void worker_loop();

    Options m_options;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::condition_variable m_all_gone;
    std::deque<std::function<void()>> m_queue;
    unsigned m_threads = 0;
    unsigned m_idle = 0;
    bool m_stopping = false;
};

ThreadPool& tasks();
ThreadPool& blocking();

// Runs `fn` on the GUI thread, soon. Safe from any thread, including the GUI thread itself
// (then it runs on a later loop iteration).
void gui_post(std::function<void()> fn);

} // namespace platform::async
