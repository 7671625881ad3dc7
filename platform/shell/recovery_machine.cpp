/*
 * Decides what a window does about failed loads, dead processes and hung pages by turning one
 * event at a time into a list of actions. `handle` picks the `on` overload for the event; the
 * overloads update the shared state and append to `m_step`, which goes back to the caller. A
 * failure sets the target address, then starts a zero-delay timer for the page and a longer one
 * for the retry; both come back as `TimerFired`, where the page is shown or the address loaded. An
 * episode lasts from the first failure until a load finishes without one, and the attempt count
 * grows through it.
 */
#include "platform/shell/recovery_machine.hpp"

#include <fmt/core.h>

#include <utility>

namespace platform::shell::recovery {

namespace {

// No `default` here or in the two functions below, so a compiler can warn about a new enumerator;
// the last case breaks to the final return, so every path gives a name.
std::string_view timer_name(Timer timer)
{
    switch (timer) {
    case Timer::retry:
        return "retry";
    case Timer::deferred:
        return "deferred";
    case Timer::unresponsive:
        return "unresponsive";
    case Timer::loading:
        break;
    }
    return "loading";
}

std::string_view failure_name(LoadFailure failure)
{
    switch (failure) {
    case LoadFailure::offline:
        return "offline";
    case LoadFailure::unreachable:
        return "unreachable";
    case LoadFailure::insecure:
        return "insecure";
    case LoadFailure::server_error:
        break;
    }
    return "server_error";
}

std::string_view kind_name(RecoveryEvent::Kind kind)
{
    switch (kind) {
    case RecoveryEvent::Kind::load_failed:
        return "load_failed";
    case RecoveryEvent::Kind::content_process_ended:
        return "content_process_ended";
    case RecoveryEvent::Kind::stopped_page_shown:
        return "stopped_page_shown";
    case RecoveryEvent::Kind::server_error_page:
        return "server_error_page";
    case RecoveryEvent::Kind::unresponsive:
        break;
    }
    return "unresponsive";
}

// Merges the lambdas into one visitor by inheriting their call operators. An `Action` alternative
// without a lambda does not compile.
template <typename... F>
struct Overloaded : F... {
    using F::operator()...;
};

} // namespace

// An offline page with a retry in 2000 ms reads "show offline page, next try in 2000 ms"; a told
// event puts its failure and its reason in parentheses after the address.
std::string describe(const Action& action)
{
    return std::visit(
        Overloaded {
            [](const action::StartTimer& a) {
                return fmt::format("start {} {} ms", timer_name(a.timer), a.delay.count());
            },
            [](const action::StopTimer& a) { return fmt::format("stop {}", timer_name(a.timer)); },
            [](const action::ShowPage& a) {
                if (a.showing == Showing::stopped)
                    return std::string("show stopped page");
                std::string text = fmt::format(
                    "show {} page", failure_name(a.failure.value_or(LoadFailure::unreachable)));
                if (a.next_try)
                    text += fmt::format(", next try in {} ms", a.next_try->count());
                return text;
            },
            [](const action::Load& a) { return fmt::format("load {}", a.uri); },
            [](const action::ReadBody& a) { return fmt::format("read body {}", a.uri); },
            [](const action::ShowBar&) { return std::string("show bar"); },
            [](const action::HideBar&) { return std::string("hide bar"); },
            [](const action::ShowCrashBar&) { return std::string("show crash bar"); },
            [](const action::HideCrashBar&) { return std::string("hide crash bar"); },
            [](const action::ShowLoading&) { return std::string("show loading"); },
            [](const action::HideLoading&) { return std::string("hide loading"); },
            [](const action::WatchNetwork&) { return std::string("watch network"); },
            [](const action::EndProcess&) { return std::string("end process"); },
            [](const action::Tell& a) {
                std::string text = fmt::format("tell {} {}", kind_name(a.event.kind), a.event.url);
                if (a.event.failure)
                    text += fmt::format(" ({})", failure_name(*a.event.failure));
                if (!a.event.reason.empty())
                    text += fmt::format(" ({})", a.event.reason);
                return text;
            },
        },
        action);
}

Machine::Machine(RecoveryDescription description)
    : m_description(std::move(description))
{
}

// `m_now` is set before the dispatch because `start` computes the retry's due time from it. The
// exchange leaves `m_step` empty, so no action is returned twice.
Step Machine::handle(const Event& event, const Moment& now)
{
    m_step = {};
    m_now = now.time;
    std::visit([&](const auto& e) { on(e, now); }, event);
    return std::exchange(m_step, {});
}

// The machine's own record, true from `start` until `stop` or the `TimerFired` event; the index is
// the enumerator's position, so `m_active` needs a slot for each `Timer`.
bool Machine::timer_active(Timer timer) const
{
    return m_active[static_cast<std::size_t>(timer)];
}

// Starting a running timer emits a second `StartTimer` without a stop: the new delay replaces the
// old one.
void Machine::start(Timer timer, milliseconds delay)
{
    m_active[static_cast<std::size_t>(timer)] = true;
    if (timer == Timer::retry)
        m_retry_due = m_now + delay;
    emit(action::StartTimer { timer, delay });
}

// Emits nothing for a timer that is not running, so callers need not check first.
void Machine::stop(Timer timer)
{
    if (!std::exchange(m_active[static_cast<std::size_t>(timer)], false))
        return;
    emit(action::StopTimer { timer });
}

// There is one slot: a later call replaces work still waiting. A process that ends before the
// failure page is shown thus turns `show_page` into `load_target`.
void Machine::defer(Deferred what)
{
    m_deferred = what;
    start(Timer::deferred, milliseconds(0));
}

void Machine::tell(RecoveryEvent::Kind kind, const std::string& uri,
    std::optional<LoadFailure> failure, std::string reason)
{
    emit(action::Tell { RecoveryEvent { kind, uri, failure, std::move(reason) } });
}

void Machine::on(const event::Started&, const Moment&)
{
    if (!m_description.loading_label.empty())
        start(Timer::loading, m_description.loading_delay);
}

// The retry address is refused even when nothing is retried, so the view never navigates to it.
// The retry itself waits for the deferred timer, outside the engine's question.
void Machine::on(const event::Navigation& e, const Moment&)
{
    if (e.to_retry_url) {
        m_step.handled = true;
        // Only our own pages retry; anywhere else the address does nothing.
        if (m_showing != Showing::page && !m_own_load)
            defer(Deferred::retry_now);
        return;
    }
    if (m_description.refuse_file_navigation && e.to_file && !e.from_file)
        m_step.handled = true;
}

// `m_own_load` is not reset here: it was set when our page was asked for and has to last until
// that load finishes.
void Machine::on(const event::LoadStarted&, const Moment&)
{
    m_load_failed = false;
    m_tls_failed = false;
}

void Machine::on(const event::LoadCommitted&, const Moment&)
{
    // Something is about to be painted: the loading state has done its work for good.
    stop(Timer::loading);
    if (std::exchange(m_loading_visible, false))
        emit(action::HideLoading {});
    // Our own page must not count as an arrived page: `m_target` still holds the address to retry,
    // and a pending crash message waits for the real page.
    if (m_own_load)
        return;
    m_showing = Showing::page;
    m_target.clear();
    // What the user typed is gone with the process: say so over the reloaded page.
    if (std::exchange(m_crash_reload, false) && !m_description.crash_reload_message.empty()) {
        m_crash_bar_visible = true;
        emit(action::ShowCrashBar {});
    }
}

void Machine::on(const event::LoadFinished& e, const Moment& now)
{
    // Finishing after a failure must not end the episode, or the retry just scheduled would be
    // stopped.
    if (std::exchange(m_own_load, false) || m_load_failed)
        return;
    // A 404, or a load with no HTTP status (0), ends the episode; a covered 503 goes on to have
    // its body read.
    if (!e.covered || e.status < 500) {
        end_episode();
        return;
    }
    // Whether the body is empty is known only once its data is read.
    emit(action::ReadBody { now.uri });
}

void Machine::on(const event::BodyRead& e, const Moment& now)
{
    if (now.uri.empty() || e.uri != now.uri || m_showing != Showing::page)
        return; // moved on meanwhile
    if (e.empty)
        fail(LoadFailure::server_error, e.uri);
    else
        keep_server_page(e.uri);
}

void Machine::keep_server_page(const std::string& uri)
{
    // A proxy's or the app's own error page stays in sight while the app is asked again on
    // the same schedule; the first answer that is not an error replaces it.
    m_target = uri;
    // `m_showing` stays `page` here, so this flag is what lets a returning network retry early.
    m_background = true;
    watch_network();
    // An episode that began with another failure goes on: it is not told again and its attempt
    // count is kept.
    if (!std::exchange(m_in_episode, true)) {
        m_attempt = 0;
        tell(RecoveryEvent::Kind::server_error_page, uri, LoadFailure::server_error);
    }
    schedule_retry();
}

// The failure is noted before any test, so the finish that follows is ignored even when the
// engine's own handling is left to run. A failure of our own page brings no further page, which
// could otherwise repeat without end.
void Machine::on(const event::LoadFailed& e, const Moment&)
{
    m_load_failed = true;
    // After a TLS failure the engine still reports the load as cancelled; the error page is
    // already on its way.
    if (m_tls_failed) {
        m_step.handled = true;
        return;
    }
    if (m_own_load || e.uri.empty() || e.ignorable || !e.covered)
        return;
    fail(e.failure, e.uri);
    m_step.handled = true;
}

void Machine::on(const event::TlsFailed& e, const Moment&)
{
    m_load_failed = true;
    if (e.uri.empty() || !e.covered)
        return;
    // No exception is offered: the page says it cannot be bypassed.
    m_tls_failed = true;
    // `m_tls_failed` is set only for covered addresses; for others the later `LoadFailed` is
    // judged by its own fields.
    fail(LoadFailure::insecure, e.uri);
    m_step.handled = true;
}

void Machine::on(const event::TimerFired& e, const Moment& now)
{
    // Cleared first, since the code below asks whether timers run: `load_target` then emits no
    // stop for a retry that has just fired.
    m_active[static_cast<std::size_t>(e.timer)] = false;
    switch (e.timer) {
    case Timer::retry:
        // A new step of the schedule begins, and with it the right to one early retry.
        m_early_retry_used = false;
        load_target();
        break;
    case Timer::deferred:
        switch (std::exchange(m_deferred, Deferred::none)) {
        case Deferred::none:
            break;
        // `m_own_load` is set only now, so late events of the failed load are not taken for our
        // page's. `fail` defers the page before it starts the retry, but the timer is running by
        // the time this executes. With a 2000 ms retry and this step 3 ms later, the page is told
        // 1997 ms; fractions round up. Without a retry schedule it gets no time.
        case Deferred::show_page: {
            // After the engine has finished with the load that failed.
            bool stopped = m_deferred_page == Showing::stopped;
            m_showing = m_deferred_page;
            m_own_load = true;
            if (stopped) {
                emit(action::ShowPage { m_showing, std::nullopt, std::nullopt });
                break;
            }
            std::optional<milliseconds> next_try;
            if (timer_active(Timer::retry))
                next_try = std::chrono::ceil<milliseconds>(m_retry_due - now.time);
            emit(action::ShowPage { m_showing, m_failure, next_try });
            break;
        }
        case Deferred::retry_now:
            // A pressed Retry asks now and leaves the automatic schedule where it was.
            if (timer_active(Timer::retry))
                retry_keeping_schedule();
            else
                load_target();
            break;
        case Deferred::load_target:
            load_target();
            break;
        }
        break;
    case Timer::unresponsive:
        show_bar(now);
        break;
    case Timer::loading:
        // Remembered so that the first commit emits `HideLoading` only if the loading state was
        // shown.
        m_loading_visible = true;
        emit(action::ShowLoading {});
        break;
    }
}

void Machine::on(const event::NetworkChanged& e, const Moment&)
{
    // Only a return of the network retries early, and once per step of the schedule: route
    // changes (VPNs, flapping Wi-Fi) notify "available" again and again.
    bool was_available = std::exchange(m_network_available, e.available);
    bool retrying = m_showing == Showing::failure || (m_background && m_showing == Showing::page);
    // The exchange comes last so that the early retry is spent only when the other tests pass.
    // With a retry due in 8 s, the first return of the network loads at once; a second before the
    // timer fires does nothing.
    if (was_available || !e.available || !retrying || !timer_active(Timer::retry)
        || std::exchange(m_early_retry_used, true))
        return;
    retry_keeping_schedule();
}

// The retry timer keeps running beside this load. `schedule_retry` uses up the flag if the load
// fails, so the attempt number does not grow.
void Machine::retry_keeping_schedule()
{
    m_keep_schedule = true;
    emit(action::Load { m_target });
}

void Machine::on(const event::ProcessEnded& e, const Moment& now)
{
    hide_bar();
    m_crash_reload = false;
    if (std::exchange(m_crash_bar_visible, false))
        emit(action::HideCrashBar {});
    stop(Timer::unresponsive);
    m_told_unresponsive = false;
    m_own_load = false;
    // Under one of our pages `m_target` already names the address that failed or stopped, so it is
    // kept.
    if (m_showing == Showing::page)
        m_target = now.uri;
    // The flag is cleared whatever the cause of this end. An end asked for by the bar's Reload is
    // neither told nor stored in `m_last_end`, so it cannot lead to the stopped page.
    if (std::exchange(m_ending_on_purpose, false) && e.by_api) {
        defer(Deferred::load_target);
        return;
    }
    // Measured from the previous unasked end, with the limit excluded: at 60 s, ends at 0 and 40 s
    // show the stopped page, ends at 0 and 60 s reload. Without a stopped page every such end
    // reloads.
    bool again = m_last_end && now.time - *m_last_end < m_description.crash_window
        && !m_description.stopped_page.empty();
    m_last_end = now.time;
    tell(again ? RecoveryEvent::Kind::stopped_page_shown
               : RecoveryEvent::Kind::content_process_ended,
        m_target, std::nullopt, e.reason);
    if (again) {
        // A retry still running would replace the stopped page by itself.
        stop(Timer::retry);
        show_own_page(Showing::stopped);
        return;
    }
    // Lasts until a real page commits, so the message also appears if the reload fails first and a
    // later retry succeeds.
    m_crash_reload = true;
    defer(Deferred::load_target);
}

void Machine::on(const event::CrashBarClosed&, const Moment&)
{
    if (std::exchange(m_crash_bar_visible, false))
        emit(action::HideCrashBar {});
}

void Machine::on(const event::ResponsivenessChanged& e, const Moment&)
{
    m_responsive = e.responsive;
    if (e.responsive) {
        stop(Timer::unresponsive);
        m_told_unresponsive = false;
        hide_bar();
        return;
    }
    // Repeated reports neither extend the grace nor cut short a Wait, which runs on the same
    // timer.
    if (!timer_active(Timer::unresponsive) && !m_bar_visible)
        start(Timer::unresponsive, m_description.unresponsive_grace);
}

// `m_told_unresponsive` stays set, so a bar that returns after the wait is not told as a new
// event. If the page answers meanwhile, `ResponsivenessChanged` stops the timer.
void Machine::on(const event::BarWait&, const Moment&)
{
    hide_bar();
    start(Timer::unresponsive, m_description.wait_again);
}

// The page is reloaded by ending its process: the `ProcessEnded` that follows finds the flag and
// defers the load.
void Machine::on(const event::BarReload&, const Moment&)
{
    hide_bar();
    stop(Timer::unresponsive);
    m_ending_on_purpose = true;
    emit(action::EndProcess {});
}

// Common end of failed loads, certificate errors and empty 5xx answers. The attempt count is reset
// only for a new episode, so repeated failures move along the schedule.
void Machine::fail(LoadFailure failure, const std::string& uri)
{
    m_target = uri;
    m_background = false;
    watch_network();
    if (!std::exchange(m_in_episode, true)) {
        m_attempt = 0;
        tell(RecoveryEvent::Kind::load_failed, uri, failure);
    }
    // Makes the next "available" count as a return even if the monitor never reported the loss.
    if (failure == LoadFailure::offline)
        m_network_available = false;
    m_failure = failure;
    show_own_page(Showing::failure);
    schedule_retry();
}

void Machine::watch_network()
{
    // From the first need: watching costs start-up time.
    if (!std::exchange(m_watching_network, true))
        emit(action::WatchNetwork {});
}

void Machine::schedule_retry()
{
    // An early retry that fails leaves the schedule as it was.
    if (std::exchange(m_keep_schedule, false) && timer_active(Timer::retry))
        return;
    // The count is raised first: the first failure asks for `retry_delay(1)`, the next failed
    // scheduled retry for `retry_delay(2)`. With no function there is no automatic retry.
    if (m_description.retry_delay)
        start(Timer::retry, m_description.retry_delay(++m_attempt));
}

// `m_showing` changes only when the deferred timer fires; until then the old content counts as
// shown.
void Machine::show_own_page(Showing showing)
{
    m_deferred_page = showing;
    defer(Deferred::show_page);
}

// Unlike `retry_keeping_schedule`, this gives up the running step: if the load fails, the next
// attempt's delay starts afresh.
void Machine::load_target()
{
    m_keep_schedule = false;
    stop(Timer::retry);
    if (m_target.empty())
        return;
    emit(action::Load { m_target });
}

// Runs after ordinary loads too, where there is usually nothing to stop. The next failure is told
// again and starts at attempt 1.
void Machine::end_episode()
{
    m_in_episode = false;
    m_attempt = 0;
    m_keep_schedule = false;
    m_early_retry_used = false;
    m_background = false;
    stop(Timer::retry);
}

// The page may be responsive again when the timer fires, as after a Wait, so this is checked
// before the bar is shown.
void Machine::show_bar(const Moment& now)
{
    if (m_responsive)
        return;
    if (!std::exchange(m_told_unresponsive, true))
        tell(RecoveryEvent::Kind::unresponsive, now.uri);
    m_bar_visible = true;
    emit(action::ShowBar {});
}

void Machine::hide_bar()
{
    if (std::exchange(m_bar_visible, false))
        emit(action::HideBar {});
}

} // namespace platform::shell::recovery
