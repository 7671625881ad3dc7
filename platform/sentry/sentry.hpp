// platform/sentry: a small error-tracking client that speaks the published Sentry protocol:
// DSN, events with the process's modules and contexts, envelopes, one sending thread with
// rate limits, a scope (breadcrumbs, extra values) and the capture of fatal failures.
// Any thread may capture; sending happens on the client's own thread over platform/http.
// Depends on platform/http, nlohmann/json and fmt.
//
// Use: init(options) -> Guard (the process-wide client until it goes away) -> capture_event()
// / report_fatal() / add_breadcrumb() from anywhere -> the Guard's release closes the client,
// sending what is queued for at most the shutdown timeout.
#pragma once

#include <atomic>
#include <chrono>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/http.hpp"
#include "platform/sentry/dsn.hpp"
#include "platform/sentry/envelope.hpp"
#include "platform/sentry/event.hpp"
#include "platform/sentry/scope.hpp"
#include "platform/sentry/transport.hpp"

namespace platform::sentry {

inline constexpr std::string_view kSdkName = "platform-sentry.native";
inline constexpr std::string_view kSdkVersion = "1.0.0";

class Client;
class Guard;

// A part of the client that sees every event, in the order the client lists them.
class Integration {
public:
    virtual ~Integration() = default;
    virtual std::string_view name() const = 0;
    // Once, when the client becomes the process-wide client.
    virtual void setup(Client&) { }
    // For every event, before the event filter.
    virtual void process(Event&) { }
    // After each change of the scope, on the thread that made it.
    virtual void scope_changed(const ScopeChange&) { }
    // After the failure capture has queued its fatal event, on the failing thread; the
    // process ends next.
    virtual void fatal_captured() { }
};

struct Options {
    // Each empty one is taken from SENTRY_DSN, SENTRY_RELEASE, SENTRY_ENVIRONMENT; the
    // environment is "production" when both are empty. No DSN at all: the client sends nothing.
    std::string dsn;
    std::string release;
    std::string environment;
    // Applied to every event last; it may change the event but not drop it.
    std::function<Event(Event)> before_send;
    // Applied to every breadcrumb before the scope keeps it; nullopt drops it.
    std::function<std::optional<Breadcrumb>(Breadcrumb)> before_breadcrumb;
    // Run after the default integrations.
    std::vector<std::unique_ptr<Integration>> integrations;
    double sample_rate = 1.0;
    // Adds the capturing thread's stack trace to plain message events.
    bool attach_stacktrace = false;
    std::size_t max_breadcrumbs = 100;
    std::chrono::milliseconds shutdown_timeout = std::chrono::seconds(2);
    std::size_t queue_capacity = 30;
    platform::http::EnvLookup env = platform::http::process_env;
    // File names (no folder) of the shared objects besides the executable whose frames are
    // the program's own (in_app), such as a module the program loads itself.
    std::vector<std::string> in_app_modules;
};

// The default integrations' names, in order.
std::vector<std::string> default_integration_names();

class Client {
public:
    // Fails with the reason when the DSN cannot be parsed.
    static std::expected<std::shared_ptr<Client>, std::string> make(Options options);
    ~Client();

    bool enabled() const { return m_transport != nullptr; }
    const Options& options() const { return m_options; }
    std::vector<std::string> integration_names() const;

    // Completes the event (id, time, release, scope, integrations, filter) and queues it with
    // its attachments. Returns the event id, or nullopt when nothing was queued.
    std::optional<std::string> capture_event(Event event, std::vector<Attachment> attachments = {});

    void add_breadcrumb(Breadcrumb breadcrumb);
    void set_extra(const std::string& key, nlohmann::json value);
    void remove_extra(const std::string& key);
    void set_tag(const std::string& key, std::string value);
    // Applies a change made to another client's scope.
    void apply(const ScopeChange& change);
    // Tells the integrations that the failure capture has reported a fatal failure.
    void notify_fatal_captured();

    // Waits until what is queued has been handled, at most `timeout`.
    bool flush(std::chrono::milliseconds timeout);
    // Flushes for at most the shutdown timeout and stops the sending thread.
    bool close();

    TransportCounts counts() const;

private:
    explicit Client(Options options);
    void setup_integrations();
    void notify(const ScopeChange& change);
    friend std::expected<Guard, std::string> init(Options options);

    Options m_options;
    std::vector<std::unique_ptr<Integration>> m_integrations;
    std::unique_ptr<Transport> m_transport;
    std::optional<std::string> m_server_name;
    mutable std::mutex m_scope_mutex;
    std::vector<Breadcrumb> m_breadcrumbs; // a ring: m_next_breadcrumb is the oldest when full
    std::size_t m_next_breadcrumb = 0;
    nlohmann::json m_extra = nlohmann::json::object();
    std::map<std::string, std::string> m_tags;
};

// Keeps a client bound as the process-wide client; its release unbinds and closes it.
class Guard {
public:
    Guard(Guard&& other) noexcept;
    Guard& operator=(Guard&&) = delete;
    ~Guard();
    const std::shared_ptr<Client>& client() const { return m_client; }

private:
    explicit Guard(std::shared_ptr<Client> client);
    friend std::expected<Guard, std::string> init(Options options);
    std::shared_ptr<Client> m_client;
};

// Makes the client, binds it process-wide and sets up its integrations (which may install
// process-wide handlers). Fails with the reason when the DSN cannot be parsed.
std::expected<Guard, std::string> init(Options options);

// The process-wide client, or null.
std::shared_ptr<Client> current();

// The failure capture: one event at level fatal with `message`, the exception type `type`
// and the calling thread's stack trace, then closes the process-wide client (at most its
// shutdown timeout) since the process ends next. Only the first call in a process reports;
// a later one from another thread waits (as long as the shutdown timeout at most) for it.
void report_fatal(std::string_view type, std::string_view message);

} // namespace platform::sentry
