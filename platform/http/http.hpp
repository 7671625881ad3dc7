// platform/http: a small blocking HTTP(S) client on libcurl, with a User-Agent, time limits,
// proxies from the environment or else the desktop, certificates checked against the system's
// trusted roots, and error texts that never carry a header value or a proxy credential.
// Client::send waits on the network: any thread except the GUI thread, one Client per thread
// at a time. send_async() waits on a network thread of its own. Depends on libcurl, fmt,
// platform/base and platform/url.
//
// Use: init_process() once early -> Client::make(options) -> client.send(request) ->
// check_status(response) where an error status is a failure.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/proxy.hpp"

namespace platform::http {

// The client's limit for a whole exchange (connect, send, receive), unless a request sets its own.
inline constexpr std::chrono::milliseconds kDefaultTimeLimit = std::chrono::seconds(20);
// As a time limit: none at all (pair it with a LowSpeed limit so a dead peer cannot hold on).
inline constexpr std::chrono::milliseconds kNoTimeLimit = std::chrono::milliseconds::zero();

// Process-wide libcurl set-up: opens the library (not linked: see curl_library.hpp) and
// initialises it. Call once from the main thread before other threads start; later calls (and
// Client::make, send_async) give the first outcome.
std::expected<void, std::string> init_process();

enum class Method { get, head, post, put, patch, delete_ };

struct Header {
    std::string name;
    std::string value;
    // The value is a credential: it never appears in a trace or an error text.
    bool sensitive = false;
};

// How much of the response body to read. Skipping it ends the exchange as soon as the status
// line and headers have arrived, so a server that stalls on the body cannot hold us.
enum class ReadBody { always, if_success /* 2xx only */, never };

struct Response;

// Fails the exchange when fewer than `bytes_per_second` arrive on average over `period`
// (libcurl's low-speed limit): bounds a stalled transfer without bounding a long one.
struct LowSpeed {
    long bytes_per_second = 1;
    std::chrono::seconds period = std::chrono::seconds(60);
};

// Receives the body piece by piece, in order, instead of Response::body (max_body_bytes does
// not apply then); `head` holds the status and headers. Returning false ends the exchange with
// an Error of kind `body`.
using BodySink = std::function<bool(const Response& head, std::string_view piece)>;

struct Request {
    Method method = Method::get;
    std::string url;
    std::vector<Header> headers;
    // Sent with Content-Length; absent means no body at all (an empty POST still says 0).
    std::optional<std::string> body;
    std::optional<std::string> content_type;
    // Overrides the client's limits for this request only; kNoTimeLimit for none.
    std::optional<std::chrono::milliseconds> time_limit;
    std::optional<std::chrono::milliseconds> connect_limit;
    std::optional<LowSpeed> low_speed;
    ReadBody read_body = ReadBody::always;
    std::size_t max_body_bytes = 8 * 1024 * 1024;
    // The environment's answer, for a caller that reads it by a rule of its own; unset:
    // proxy_from_environment(). When it names no proxy, the desktop's is asked (choose_proxy),
    // within the request's time limit (else its connect limit, low-speed period or
    // kDefaultTimeLimit), and the time that takes comes off the time limit.
    std::optional<ProxySettings> proxy;
    // Client::send follows up to this many redirects (301, 302, 303, 307, 308), to https
    // addresses only, without the request's credentials when the origin changes; a redirect
    // to http, a loop or a longer chain fails the exchange. 0: a redirect is the response.
    // send_async() never follows.
    int max_redirects = 0;
    // Once this turns true the exchange is abandoned as failed, within about a second.
    const std::atomic<bool>* cancel = nullptr;
    BodySink on_body; // unset: the body is collected in Response::body
};

struct Response {
    long status = 0;
    std::string body; // empty when not read, or when a BodySink took it
    // The final response's header fields in order, values without surrounding spaces or tabs.
    std::vector<Header> headers;

    // The first value of header `name` (case-insensitive), or nullopt.
    std::optional<std::string_view> header(std::string_view name) const;
};

struct Error {
    enum class Kind {
        client, // the client or request could not be set up
        send, // connecting, TLS, sending or waiting for the response failed
        timeout, // the time limit ran out (before or after the headers)
        body, // the headers arrived but reading the body failed
        status, // check_status(): the server answered 400 to 599
    };
    Kind kind;
    std::string description;
};

// Receives the client's diagnostic lines (connection steps and header blocks) when set;
// sensitive header values and proxy credentials are already masked.
using Trace = std::function<void(std::string_view line)>;

struct ClientOptions {
    std::string user_agent;
    std::chrono::milliseconds time_limit = kDefaultTimeLimit; // kNoTimeLimit for none
    // Unset: only the overall time limit bounds connecting.
    std::optional<std::chrono::milliseconds> connect_limit;
    Trace trace;
};

// "503 Service Unavailable"; "599 <unknown status code>" for a code without a standard phrase.
std::string describe_status(long status);
// The standard reason phrase, or nullopt.
std::optional<std::string_view> reason_phrase(long status);

class Client {
public:
    static std::expected<Client, Error> make(ClientOptions options);
    Client(Client&&) noexcept;
    Client& operator=(Client&&) noexcept;
    ~Client();

    // Blocks until the response (and the body, as the request asks) has arrived or failed.
    // Any status is a response; see check_status().
    std::expected<Response, Error> send(const Request& request);

private:
    struct State;
    explicit Client(std::unique_ptr<State> state);
    std::expected<Response, Error> send_one(const Request& request);
    std::unique_ptr<State> m_state;
};

// Sends `request` without holding the calling thread: it waits on the process's one network
// thread with every other asynchronous exchange, and `done` runs there with the outcome (keep
// it short: hand longer work to a pool). Any thread, including the GUI thread.
using Completion = std::function<void(std::expected<Response, Error>)>;
void send_async(ClientOptions options, Request request, Completion done);

// An Error of kind `status` for 400 to 599, naming the code, its reason phrase and the
// server's scheme and host.
std::expected<void, Error> check_status(const Response& response, std::string_view url);

} // namespace platform::http
