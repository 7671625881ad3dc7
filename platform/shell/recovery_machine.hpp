// A window's recovery decisions without the toolkit: what the web view and the network did
// goes in as events, what to do comes out as actions (show a page, load an address, start or
// stop a timer, show or hide a bar, tell the caller). recovery.cpp performs the actions on the
// GUI thread; the unit tests drive the machine alone.
#pragma once

#include <array>
#include <chrono>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/shell/recovery.hpp"

namespace platform::shell::recovery {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

enum class Timer {
    retry, // the next automatic retry
    deferred, // work that must not run inside an engine callback
    unresponsive, // the grace before the unresponsive bar, or the Wait
    loading, // the delay before the loading state
};

enum class Showing { page, failure, stopped };

// What the view holds when an event comes: the time and the view's current address.
struct Moment {
    Clock::time_point time;
    std::string uri;
};

namespace event {
struct Started { };
// A top-level navigation the engine asks about.
struct Navigation {
    bool to_retry_url = false;
    bool to_file = false;
    bool from_file = false;
};
struct LoadStarted { };
struct LoadCommitted { };
struct LoadFinished {
    bool covered = false; // the view's address is one of the caller's
    unsigned status = 0; // the main resource's HTTP status; 0 without one
};
// The body of a 5xx main resource, read after LoadFinished asked for it.
struct BodyRead {
    std::string uri;
    bool empty = false;
};
struct LoadFailed {
    std::string uri;
    bool covered = false;
    bool ignorable = false; // replaced by another load, a download, a refused navigation
    LoadFailure failure = LoadFailure::unreachable;
};
struct TlsFailed {
    std::string uri;
    bool covered = false;
};
struct TimerFired {
    Timer timer;
};
struct NetworkChanged {
    bool available = true;
};
struct ProcessEnded {
    std::string reason;
    bool by_api = false;
};
struct ResponsivenessChanged {
    bool responsive = true;
};
struct BarWait { };
struct BarReload { };
struct CrashBarClosed { };
} // namespace event

using Event = std::variant<event::Started, event::Navigation, event::LoadStarted,
    event::LoadCommitted, event::LoadFinished, event::BodyRead, event::LoadFailed, event::TlsFailed,
    event::TimerFired, event::NetworkChanged, event::ProcessEnded, event::ResponsivenessChanged,
    event::BarWait, event::BarReload, event::CrashBarClosed>;

namespace action {
struct StartTimer {
    Timer timer;
    milliseconds delay;
};
struct StopTimer {
    Timer timer;
};
// One of the caller's pages in place of the view's content.
struct ShowPage {
    Showing showing;
    std::optional<LoadFailure> failure;
    std::optional<milliseconds> next_try; // until the automatic retry
};
struct Load {
    std::string uri;
};
struct ReadBody {
    std::string uri;
};
struct ShowBar { };
struct HideBar { };
// The bar that says the page was reloaded after its content process ended.
struct ShowCrashBar { };
struct HideCrashBar { };
struct ShowLoading { };
struct HideLoading { };
struct WatchNetwork { };
struct EndProcess { };
struct Tell {
    RecoveryEvent event;
};
} // namespace action

using Action = std::variant<action::StartTimer, action::StopTimer, action::ShowPage, action::Load,
    action::ReadBody, action::ShowBar, action::HideBar, action::ShowCrashBar, action::HideCrashBar,
    action::ShowLoading, action::HideLoading, action::WatchNetwork, action::EndProcess,
    action::Tell>;

struct Step {
    std::vector<Action> actions;
    // The engine's event is answered here (a failed load gets our page, a navigation is
    // refused) and the engine's own handling must not run.
    bool handled = false;
};

// One line per action, for logs and tests: "start retry 2000 ms", "load https://x/", ...
std::string describe(const Action& action);

class Machine {
public:
    explicit Machine(RecoveryDescription description);

    Step handle(const Event& event, const Moment& now);

    const RecoveryDescription& description() const { return m_description; }
    Showing showing() const { return m_showing; }

private:
    enum class Deferred { none, show_page, load_target, retry_now };

    void on(const event::Started&, const Moment&);
    void on(const event::Navigation&, const Moment&);
    void on(const event::LoadStarted&, const Moment&);
    void on(const event::LoadCommitted&, const Moment&);
    void on(const event::LoadFinished&, const Moment&);
    void on(const event::BodyRead&, const Moment&);
    void on(const event::LoadFailed&, const Moment&);
    void on(const event::TlsFailed&, const Moment&);
    void on(const event::TimerFired&, const Moment&);
    void on(const event::NetworkChanged&, const Moment&);
    void on(const event::ProcessEnded&, const Moment&);
    void on(const event::ResponsivenessChanged&, const Moment&);
    void on(const event::BarWait&, const Moment&);
    void on(const event::BarReload&, const Moment&);
    void on(const event::CrashBarClosed&, const Moment&);

    void emit(Action action) { m_step.actions.push_back(std::move(action)); }
    bool timer_active(Timer timer) const;
    void start(Timer timer, milliseconds delay);
    void stop(Timer timer);
    void defer(Deferred what);
    void tell(RecoveryEvent::Kind kind, const std::string& uri,
        std::optional<LoadFailure> failure = std::nullopt, std::string reason = {});
    void fail(LoadFailure failure, const std::string& uri);
    void keep_server_page(const std::string& uri);
    void watch_network();
    void schedule_retry();
    void show_own_page(Showing showing);
    void load_target();
    void retry_keeping_schedule();
    void end_episode();
    void show_bar(const Moment& now);
    void hide_bar();

    RecoveryDescription m_description;
    Step m_step;

    Showing m_showing = Showing::page;
    bool m_own_load = false; // our page is loading
    bool m_load_failed = false; // the current load failed (its FINISHED follows)
    bool m_tls_failed = false; // ... for its certificate, answered with the error page
    std::string m_target; // what Retry and Reload load
    bool m_in_episode = false;
    bool m_watching_network = false;
    unsigned m_attempt = 0;
    bool m_network_available = true; // as last told
    bool m_early_retry_used = false; // in this step of the schedule
    bool m_keep_schedule = false; // the load in flight is an early retry
    bool m_background = false; // the server's error page shows while the app is retried
    std::array<bool, 4> m_active {}; // by Timer
    Clock::time_point m_now; // of the event being handled
    Clock::time_point m_retry_due;
    Deferred m_deferred = Deferred::none;
    Showing m_deferred_page = Showing::page; // what a deferred show_page shows
    LoadFailure m_failure = LoadFailure::unreachable;
    std::optional<Clock::time_point> m_last_end;
    bool m_ending_on_purpose = false;
    bool m_responsive = true;
    bool m_told_unresponsive = false;
    bool m_bar_visible = false;
    bool m_loading_visible = false;
    bool m_crash_reload = false; // the load in flight follows an unasked end of the process
    bool m_crash_bar_visible = false;
};

} // namespace platform::shell::recovery
