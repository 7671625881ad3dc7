// One thread per transport. It owns the HTTP client and the rate limits; the queue and the
// counters sit behind the state's mutex, held for one push or pop. The thread and the
// Transport share the state, so a thread left behind by close() never sees it freed.
#include "platform/sentry/transport.hpp"

#include <pthread.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "platform/sentry/rate_limits.hpp"

namespace platform::sentry {

struct Transport::State {
    explicit State(TransportOptions options)
        : options(std::move(options))
    {
    }

    const TransportOptions options;
    std::mutex mutex;
    std::condition_variable wake; // the thread: work or closing
    std::condition_variable progress; // flush() and close(): an envelope handled, thread ended
    std::deque<Envelope> queue;
    std::uint64_t accepted = 0; // envelopes queued so far
    std::uint64_t handled = 0; // of those, sent, refused or dropped
    bool closing = false;
    bool finished = false;
    std::atomic<bool> cancel { false };
    TransportCounts counts;
};

namespace {

using Clock = std::chrono::steady_clock;

enum class Outcome { sent, limited, failed };

Outcome deliver(const TransportOptions& options, std::optional<platform::http::Client>& client,
    RateLimits& limits, Envelope envelope, const std::atomic<bool>& cancel)
{
    if (!limits.filter(envelope, Clock::now()))
        return Outcome::limited;
    if (!client) {
        auto made = platform::http::Client::make({ .user_agent = options.client_name,
            .time_limit = options.time_limit,
            .connect_limit = std::chrono::seconds(15) });
        if (!made)
            return Outcome::failed;
        client.emplace(std::move(*made));
    }
    platform::http::Request request { .method = platform::http::Method::post,
        .url = options.dsn.envelope_url(),
        .headers = { { "X-Sentry-Auth", options.dsn.auth_header(options.client_name), true } },
        .body = serialize(envelope, std::chrono::system_clock::now()),
        .content_type = "application/x-sentry-envelope",
        .read_body = platform::http::ReadBody::never,
        .proxy = options.proxy,
        .cancel = &cancel };
    auto response = client->send(request);
    if (!response)
        return Outcome::failed;
    // Limits may come with any answer, a success included.
    limits.update(response->status, response->header("X-Sentry-Rate-Limits"),
        response->header("Retry-After"), Clock::now());
    if (response->status >= 200 && response->status <= 299)
        return Outcome::sent;
    return response->status == 429 ? Outcome::limited : Outcome::failed;
}

void run(std::shared_ptr<Transport::State> state)
{
    pthread_setname_np(pthread_self(), "error-sender");
    std::optional<platform::http::Client> client;
    RateLimits limits;
    while (true) {
        Envelope envelope;
        {
            std::unique_lock lock(state->mutex);
            state->wake.wait(lock, [&] { return state->closing || !state->queue.empty(); });
            if (state->closing)
                break;
            envelope = std::move(state->queue.front());
            state->queue.pop_front();
        }
        Outcome outcome = Outcome::failed;
        try {
            outcome = deliver(state->options, client, limits, std::move(envelope), state->cancel);
        } catch (...) {
            // Out of memory or the like: the envelope is lost, the thread goes on.
        }
        {
            std::lock_guard lock(state->mutex);
            ++state->handled;
            switch (outcome) {
            case Outcome::sent:
                ++state->counts.sent;
                break;
            case Outcome::limited:
                ++state->counts.dropped_limited;
                break;
            case Outcome::failed:
                ++state->counts.failed;
                break;
            }
        }
        state->progress.notify_all();
    }
    {
        std::lock_guard lock(state->mutex);
        state->finished = true;
    }
    state->progress.notify_all();
}

} // namespace

Transport::Transport(TransportOptions options)
    : m_state(std::make_shared<State>(std::move(options)))
{
    std::thread(run, m_state).detach();
}

Transport::~Transport()
{
    close(std::chrono::milliseconds(0));
}

bool Transport::enqueue(Envelope envelope)
{
    {
        std::lock_guard lock(m_state->mutex);
        if (m_state->closing || m_state->queue.size() >= m_state->options.queue_capacity) {
            ++m_state->counts.dropped_full;
            return false;
        }
        m_state->queue.push_back(std::move(envelope));
        ++m_state->accepted;
    }
    m_state->wake.notify_one();
    return true;
}

bool Transport::flush(std::chrono::milliseconds timeout)
{
    std::unique_lock lock(m_state->mutex);
    std::uint64_t target = m_state->accepted;
    return m_state->progress.wait_for(lock, timeout, [&] {
        return m_state->handled >= target || m_state->finished;
    }) && m_state->handled >= target;
}

bool Transport::close(std::chrono::milliseconds timeout)
{
    auto deadline = Clock::now() + timeout;
    bool flushed = flush(timeout);
    {
        std::lock_guard lock(m_state->mutex);
        m_state->closing = true;
        m_state->queue.clear();
    }
    m_state->cancel = true;
    m_state->wake.notify_all();
    // An idle thread ends at once; one stuck in an exchange is left to end on its own.
    std::unique_lock lock(m_state->mutex);
    m_state->progress.wait_until(lock, deadline, [&] { return m_state->finished; });
    return flushed;
}

TransportCounts Transport::counts() const
{
    std::lock_guard lock(m_state->mutex);
    return m_state->counts;
}

platform::http::ProxySettings proxy_for_service(
    std::string_view scheme, const platform::http::EnvLookup& env)
{
    return platform::http::proxy_from_environment(
        scheme, env, platform::http::ProxyVariables::service);
}

} // namespace platform::sentry
