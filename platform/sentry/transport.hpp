// The sending thread: a bounded queue of envelopes, sent one at a time over HTTPS, with the
// service's rate limits obeyed. Callers never wait: a full queue drops the envelope and
// counts it. Nothing here writes to standard error or the log.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "platform/http/http.hpp"
#include "platform/sentry/dsn.hpp"
#include "platform/sentry/envelope.hpp"

namespace platform::sentry {

struct TransportOptions {
    Dsn dsn;
    std::string client_name; // "name/version", for the auth header and User-Agent
    std::size_t queue_capacity = 30;
    // The proxy for the service's scheme, chosen when the client is set up.
    platform::http::ProxySettings proxy;
    std::chrono::milliseconds time_limit = std::chrono::seconds(30);
};

// What became of envelopes, for tests and diagnostics.
struct TransportCounts {
    std::size_t sent = 0; // answered with a 2xx
    std::size_t dropped_full = 0; // the queue was full
    std::size_t dropped_limited = 0; // held back by a rate limit
    std::size_t failed = 0; // not delivered: network failure or an error status (413 included)
};

class Transport {
public:
    explicit Transport(TransportOptions options);
    Transport(const Transport&) = delete;
    Transport& operator=(const Transport&) = delete;
    // Closes with no waiting.
    ~Transport();

    // Queues the envelope; false when it was dropped because the queue is full or closed.
    bool enqueue(Envelope envelope);

    // Waits until everything queued so far has been handled, at most `timeout`.
    bool flush(std::chrono::milliseconds timeout);

    // Flushes for at most `timeout`, then stops the thread: an exchange still running is
    // abandoned and whatever is left in the queue is lost. Later envelopes are dropped.
    bool close(std::chrono::milliseconds timeout);

    TransportCounts counts() const;

    struct State; // shared with the sending thread

private:
    std::shared_ptr<State> m_state;
};

// The proxy for `scheme` ("https" or "http"): HTTPS_PROXY, else https_proxy, else the plain
// HTTP one (HTTP_PROXY, else http_proxy); for http only the latter. NO_PROXY/no_proxy apply.
platform::http::ProxySettings proxy_for_service(
    std::string_view scheme, const platform::http::EnvLookup& env = platform::http::process_env);

} // namespace platform::sentry
