// capture_event(): defaults (id, time, release, environment, server name, SDK) -> the scope
// (breadcrumbs, extra values) -> integrations in order -> before_send -> sampling -> an
// envelope on the sending thread's queue. The scope's lock is held for one insertion or one
// copy, never while an event is built or sent.
#include "platform/sentry/sentry.hpp"

#include <fmt/core.h>
#include <pthread.h>
#include <sys/random.h>
#include <unistd.h>

#include <array>
#include <climits>
#include <thread>

#include "platform/sentry/integrations.hpp"
#include "platform/sentry/modules.hpp"

namespace platform::sentry {

namespace {

std::mutex g_current_mutex;
// Replaced by init() and cleared by the Guard of the same client. g_current_mutex covers the
// pointer only, not the client behind it.
std::shared_ptr<Client> g_current;

std::string from_env(const platform::http::EnvLookup& env, const char* name)
{
    return env ? env(name).value_or(std::string()) : std::string();
}

std::optional<std::string> host_name()
{
    // The zero-filled array has one byte more than gethostname() is told about, so the name ends
    // in a NUL even if it was cut short.
    std::array<char, HOST_NAME_MAX + 1> name {};
    if (gethostname(name.data(), name.size() - 1) != 0 || name[0] == '\0')
        return std::nullopt;
    return std::string(name.data());
}

bool sampled(double rate)
{
    // A rate of 1 or more skips the random draw. Otherwise a 32-bit draw is scaled into [0, 1):
    // with rate 0.25 a draw of 1073741823 passes and 1073741824 does not, and rate 0 lets nothing
    // through.
    if (rate >= 1.0)
        return true;
    std::uint32_t dice = 0;
    // With no random number to go by, the event is sent rather than lost.
    if (getrandom(&dice, sizeof(dice), 0) != sizeof(dice))
        return true;
    return static_cast<double>(dice) / 4294967296.0 < rate;
}

} // namespace

Client::Client(Options options)
    : m_options(std::move(options))
{
}

Client::~Client() = default;

// Values set in the options win over the environment variables. An empty DSN is not an error: the
// client is made without a transport, and capture_event() then returns nothing. A DSN that does
// not parse fails the whole call. Integrations are created here but set up later, by init().
std::expected<std::shared_ptr<Client>, std::string> Client::make(Options options)
{
    if (options.dsn.empty())
        options.dsn = from_env(options.env, "SENTRY_DSN");
    if (options.release.empty())
        options.release = from_env(options.env, "SENTRY_RELEASE");
    if (options.environment.empty())
        options.environment = from_env(options.env, "SENTRY_ENVIRONMENT");
    // Only the environment has a fixed fallback. A release that is still empty stays empty, and
    // capture_event() then leaves the field out.
    if (options.environment.empty())
        options.environment = "production";

    std::optional<Dsn> dsn;
    if (!options.dsn.empty()) {
        auto parsed = parse_dsn(options.dsn);
        if (!parsed)
            return std::unexpected(parsed.error());
        dsn = std::move(*parsed);
    }
    std::shared_ptr<Client> client(new Client(std::move(options)));
    // The defaults come first, so the caller's integrations see an event after the defaults have
    // filled it in.
    client->m_integrations = default_integrations(client->m_options);
    for (auto& extra : client->m_options.integrations)
        client->m_integrations.push_back(std::move(extra));
    // The entries were moved from above and must not be used through the options again.
    client->m_options.integrations.clear();
    client->m_server_name = host_name();
    if (dsn) {
        // Copied first because the initialisers run in order: .dsn has taken the parsed DSN's
        // strings by the time .proxy needs the scheme.
        std::string scheme = dsn->scheme;
        client->m_transport = std::make_unique<Transport>(TransportOptions { .dsn = std::move(*dsn),
            .client_name = fmt::format("{}/{}", kSdkName, kSdkVersion),
            .queue_capacity = client->m_options.queue_capacity,
            .proxy = proxy_for_service(scheme, client->m_options.env) });
    }
    return client;
}

std::vector<std::string> Client::integration_names() const
{
    std::vector<std::string> names;
    for (const auto& integration : m_integrations)
        names.emplace_back(integration->name());
    return names;
}

void Client::setup_integrations()
{
    for (auto& integration : m_integrations)
        integration->setup(*this);
}

// Returns the id only when the envelope was accepted by the queue, so an id does not mean the
// event has reached the service. Nothing is returned without a transport, when sampling drops the
// event or when the queue refuses it. Fields the caller has set are kept, except the SDK, which is
// overwritten.
std::optional<std::string> Client::capture_event(Event event, std::vector<Attachment> attachments)
{
    if (!m_transport)
        return std::nullopt;
    if (event.event_id.empty())
        event.event_id = new_event_id();
    if (!event.release && !m_options.release.empty())
        event.release = m_options.release;
    if (!event.environment)
        event.environment = m_options.environment;
    if (!event.server_name)
        event.server_name = m_server_name;
    event.sdk = Sdk { std::string(kSdkName), std::string(kSdkVersion), integration_names() };
    {
        std::lock_guard lock(m_scope_mutex);
        // Oldest first: from the ring's next slot round to the one before it.
        for (std::size_t i = 0; i < m_breadcrumbs.size(); ++i)
            event.breadcrumbs.push_back(
                m_breadcrumbs[(m_next_breadcrumb + i) % m_breadcrumbs.size()]);
        // The event's own extra values and tags win over the scope's for the same key.
        for (const auto& [key, value] : m_extra.items()) {
            if (!event.extra.contains(key))
                event.extra[key] = value;
        }
        for (const auto& [key, value] : m_tags)
            event.tags.try_emplace(key, value);
    }
    // Runs after the lock is released, so an integration may change the scope from process()
    // without deadlocking.
    for (auto& integration : m_integrations)
        integration->process(event);
    // The hook replaces the event and has no way to drop it. It runs before sampling, so it also
    // sees events that are then not sent.
    if (m_options.before_send)
        event = m_options.before_send(std::move(event));
    if (!sampled(m_options.sample_rate))
        return std::nullopt;
    // Read after the integrations and before_send, as they may have changed the id.
    std::string id = event.event_id;
    if (!m_transport->enqueue(make_event_envelope(to_json(event), attachments)))
        return std::nullopt;
    return id;
}

// The hook may alter the breadcrumb or drop it by returning nothing. Stored ones form a ring: with
// a maximum of 3, A, B and C are appended, then D replaces A in slot 0 and the next slot becomes
// 1, so capture_event() reads B, C, D.
void Client::add_breadcrumb(Breadcrumb breadcrumb)
{
    if (m_options.before_breadcrumb) {
        auto kept = m_options.before_breadcrumb(std::move(breadcrumb));
        if (!kept)
            return;
        breadcrumb = std::move(*kept);
    }
    // The ring code below needs at least one slot: with a maximum of 0 it would index an empty
    // vector and divide by zero.
    if (m_options.max_breadcrumbs == 0)
        return;
    // Built before the move into the ring, while the breadcrumb still has its contents.
    ScopeChange change { ScopeChange::Kind::breadcrumb, breadcrumb, {}, {} };
    {
        std::lock_guard lock(m_scope_mutex);
        if (m_breadcrumbs.size() < m_options.max_breadcrumbs) {
            m_breadcrumbs.push_back(std::move(breadcrumb));
        } else {
            m_breadcrumbs[m_next_breadcrumb] = std::move(breadcrumb);
            m_next_breadcrumb = (m_next_breadcrumb + 1) % m_breadcrumbs.size();
        }
    }
    // Called after the lock is released, so a slow integration does not hold up other threads that
    // use the scope.
    notify(change);
}

void Client::set_extra(const std::string& key, nlohmann::json value)
{
    ScopeChange change { ScopeChange::Kind::extra_set, {}, key, value };
    {
        std::lock_guard lock(m_scope_mutex);
        m_extra[key] = std::move(value);
    }
    notify(change);
}

void Client::remove_extra(const std::string& key)
{
    {
        std::lock_guard lock(m_scope_mutex);
        m_extra.erase(key);
    }
    notify(ScopeChange { ScopeChange::Kind::extra_removed, {}, key, {} });
}

void Client::set_tag(const std::string& key, std::string value)
{
    ScopeChange change { ScopeChange::Kind::tag_set, {}, key, value };
    {
        std::lock_guard lock(m_scope_mutex);
        m_tags[key] = std::move(value);
    }
    notify(change);
}

// Replays a recorded change through the ordinary setters. A replayed breadcrumb therefore passes
// before_breadcrumb and the size limit, and this client's integrations are told of the change as
// well.
void Client::apply(const ScopeChange& change)
{
    switch (change.kind) {
    case ScopeChange::Kind::breadcrumb:
        add_breadcrumb(change.breadcrumb);
        break;
    case ScopeChange::Kind::extra_set:
        set_extra(change.key, change.value);
        break;
    case ScopeChange::Kind::extra_removed:
        remove_extra(change.key);
        break;
    case ScopeChange::Kind::tag_set:
        // Tags are text, so a value of another JSON type becomes an empty tag instead of throwing.
        set_tag(change.key, change.value.is_string() ? change.value.get<std::string>() : "");
        break;
    }
}

void Client::notify(const ScopeChange& change)
{
    // The list is filled in make() and not changed afterwards, so it is read without a lock.
    for (auto& integration : m_integrations)
        integration->scope_changed(change);
}

void Client::notify_fatal_captured()
{
    for (auto& integration : m_integrations)
        integration->fatal_captured();
}

bool Client::flush(std::chrono::milliseconds timeout)
{
    // Without a transport nothing can be waiting, which counts as success.
    return !m_transport || m_transport->flush(timeout);
}

bool Client::close()
{
    return !m_transport || m_transport->close(m_options.shutdown_timeout);
}

TransportCounts Client::counts() const
{
    return m_transport ? m_transport->counts() : TransportCounts {};
}

Guard::Guard(std::shared_ptr<Client> client)
    : m_client(std::move(client))
{
}

// The moved-from guard is left empty and its destructor does nothing, so the client is closed by
// one guard only.
Guard::Guard(Guard&& other) noexcept
    : m_client(std::move(other.m_client))
{
}

Guard::~Guard()
{
    if (!m_client)
        return;
    {
        std::lock_guard lock(g_current_mutex);
        // A later init() may have installed another client, which must stay current when this
        // older guard goes.
        if (g_current == m_client)
            g_current.reset();
    }
    // Outside the lock, because closing may take up to the shutdown timeout and current() would
    // block for that long.
    m_client->close();
}

std::expected<Guard, std::string> init(Options options)
{
    auto client = Client::make(std::move(options));
    if (!client)
        return std::unexpected(client.error());
    {
        std::lock_guard lock(g_current_mutex);
        // Made current before setup, so that a hook installed by an integration, such as the
        // terminate handler, finds a client through current().
        g_current = *client;
    }
    (*client)->setup_integrations();
    return Guard(std::move(*client));
}

std::shared_ptr<Client> current()
{
    std::lock_guard lock(g_current_mutex);
    // The caller's copy keeps the client alive even if the guard goes meanwhile. It is null before
    // init() and after the current client's guard is destroyed.
    return g_current;
}

namespace {

// These flags are not reset: one fatal report is made per process. The thread id starts at 0,
// which no thread has.
std::atomic<bool> g_fatal_started { false };
std::atomic<bool> g_fatal_done { false };
std::atomic<pid_t> g_fatal_thread { 0 };

std::optional<std::string> thread_name()
{
    // Linux limits thread names to 16 bytes, the closing NUL included.
    std::array<char, 16> name {};
    if (pthread_getname_np(pthread_self(), name.data(), name.size()) != 0 || name[0] == '\0')
        return std::nullopt;
    return std::string(name.data());
}

} // namespace

// Sends one fatal event and returns; ending the process is left to the caller. The first thread to
// set g_fatal_started reports. A failure on that same thread while it reports returns at once, as
// it would otherwise wait for itself.
[[gnu::noinline]] void report_fatal(std::string_view type, std::string_view message)
{
    auto client = current();
    if (!client)
        return;
    if (g_fatal_started.exchange(true)) {
        // Another failure is being reported; let it go out before this one ends the process.
        if (g_fatal_thread.load() == gettid())
            return;
        // The wait is bounded, so a report that hangs cannot keep this thread from ending the
        // process.
        auto deadline = std::chrono::steady_clock::now() + client->options().shutdown_timeout;
        while (!g_fatal_done.load() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return;
    }
    g_fatal_thread = gettid();
    try {
        auto tid = static_cast<std::uint64_t>(gettid());
        Stacktrace stacktrace;
        auto addresses = capture_return_addresses();
        // Walked backwards because frames are stored outermost first.
        for (auto it = addresses.rbegin(); it != addresses.rend(); ++it)
            stacktrace.frames.push_back(Frame { *it });
        // Every kept frame holds a return address: the capture's own frames are left out.
        stacktrace.instruction_addr_adjustment = "all";

        Event event;
        event.level = Level::fatal;
        event.exceptions.push_back(Exception { std::string(type), std::string(message),
            std::nullopt, std::move(stacktrace), Mechanism { "panic", false }, tid });
        // The thread entry has no stack of its own: the exception carries it, and the shared tid
        // ties the two together.
        event.threads.push_back(
            Thread { tid, thread_name(), true, true, gettid() == getpid(), std::nullopt });
        client->capture_event(std::move(event));
        client->notify_fatal_captured();
        // Gives the queued event up to the shutdown timeout to go out before the process ends.
        client->close();
    } catch (...) {
    }
    // Set after a failed report too, so waiting threads are released early.
    g_fatal_done = true;
}

} // namespace platform::sentry
