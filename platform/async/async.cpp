/*
 * Runs posted jobs on worker threads that come and go with the load, and hands functions to GLib's
 * default main context. One mutex guards the queue, the thread counts and the stop flag: post adds
 * a job, then starts a worker or wakes one, and worker_loop takes jobs from the front. Workers are
 * detached, so the destructor learns that they are gone from m_threads alone.
 */
#include "platform/async/async.hpp"

#include <glib.h>
#include <pthread.h>

namespace platform::async {

ThreadPool::ThreadPool(Options options)
    : m_options(std::move(options))
{
    std::lock_guard lock(m_mutex);
    for (unsigned i = 0; i < m_options.min_threads; ++i) {
        ++m_threads;
        std::thread(&ThreadPool::worker_loop, this).detach();
    }
}

ThreadPool::~ThreadPool()
{
    std::unique_lock lock(m_mutex);
    m_stopping = true;
    m_wake.notify_all();
    m_all_gone.wait(lock, [this] { return m_threads == 0; });
}

void ThreadPool::post(std::function<void()> job)
{
    std::lock_guard lock(m_mutex);
    // With 2 idle workers that have taken nothing yet, a third post makes 3 > 2 and starts another
    // worker. At max_threads the job stays queued until a worker loops back.
    m_queue.push_back(std::move(job));
    // An idle worker may not have taken an earlier job yet: grow while jobs outnumber them.
    if (m_queue.size() > m_idle && m_threads < m_options.max_threads) {
        ++m_threads;
        std::thread(&ThreadPool::worker_loop, this).detach();
    } else {
        m_wake.notify_one();
    }
}

void ThreadPool::worker_loop()
{
    // Linux rejects thread names longer than 15 characters plus the terminator.
    pthread_setname_np(pthread_self(), m_options.name.substr(0, 15).c_str());
    const std::string where = "a job of the " + m_options.name + " pool";
    std::unique_lock lock(m_mutex);
    for (;;) {
        ++m_idle;
        bool woke = m_wake.wait_for(
            lock, m_options.idle, [this] { return m_stopping || !m_queue.empty(); });
        --m_idle;
        // Stopping ends a worker only once the queue is empty, so queued jobs still run.
        if (m_queue.empty() && (m_stopping || (!woke && m_threads > m_options.min_threads)))
            break;
        if (m_queue.empty())
            continue;
        auto job = std::move(m_queue.front());
        m_queue.pop_front();
        // Jobs run without the lock, so they may post to this pool themselves.
        lock.unlock();
        base::guarded(where, job);
        lock.lock();
    }
    if (--m_threads == 0)
        m_all_gone.notify_all();
}

ThreadPool& tasks()
{
    static base::NoDestructor<ThreadPool> pool(ThreadPool::Options { "lk-task", 2, 8 });
    return *pool;
}

ThreadPool& blocking()
{
    static base::NoDestructor<ThreadPool> pool(ThreadPool::Options { "lk-blocking", 0, 64 });
    return *pool;
}

namespace {

gboolean run_once(gpointer data) noexcept
{
    base::guarded("a job on the GUI thread", *static_cast<std::function<void()>*>(data));
    return G_SOURCE_REMOVE;
}

void destroy_function(gpointer data)
{
    delete static_cast<std::function<void()>*>(data);
}

} // namespace

void gui_post(std::function<void()> fn)
{
    // Ownership passes to GLib, which calls destroy_function once the source is gone.
    auto* boxed = new std::function<void()>(std::move(fn));
    GSource* source = g_idle_source_new();
    // Idle sources default to a lower priority, at which a busy main loop could hold the function
    // back.
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_callback(source, run_once, boxed, destroy_function);
    g_source_attach(source, g_main_context_default());
    g_source_unref(source);
}

} // namespace platform::async
