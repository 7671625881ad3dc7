/*
 * Runs the recovery state machine through written scripts of events and compares its answers as
 * text. Each row gives an event, the time and address that go with it, the actions expected in
 * return and whether the machine claims the event. Every scenario has a fresh machine that keeps
 * its state from row to row, so a row makes sense only after those before it. Nothing real runs
 * behind it: timers fire because a row says so, and pages, loads and network changes are just
 * events and descriptions. Shared openings are joined to the rows of a scenario with operator+.
 */
#include <gtest/gtest.h>

#include <fmt/core.h>
#include <fmt/ranges.h>

#include "platform/shell/recovery_machine.hpp"

namespace platform::shell::recovery {
namespace {

using namespace std::chrono_literals;
namespace e = event;

// Both the address that fails in most rows and the default for what the view shows.
constexpr const char* kApp = "https://app.example/books";

// Fixed settings for every scenario. The rows compare the text describe makes of an action, not
// the contents of a page, so the pages here are single words.
RecoveryDescription description()
{
    RecoveryDescription d;
    // Accepts every address; the rows say through their own covered flag whether an event concerns
    // the app.
    d.covers = [](const url::Url&) { return true; };
    d.failure_page
        = [](LoadFailure, std::optional<milliseconds>) { return std::string("failure"); };
    d.stopped_page = "stopped";
    // No row spells this address out: a navigation to it is given by the to_retry_url flag.
    d.retry_url = "about:retry";
    // Doubles with each attempt: attempt 1 waits 2000 ms and attempt 2 waits 4000 ms, the figures
    // the rows expect. From attempt 6 on it stays at 64000 ms, and the cap also keeps the shift
    // from overflowing when failures go on for long.
    d.retry_delay = [](unsigned attempt) { return milliseconds(1000u << std::min(attempt, 6u)); };
    d.loading_label = "Ledgerkit";
    d.crash_reload_message = "reloaded";
    return d;
}

// One event, when it comes (ms after the start) and what the view shows then, and what the
// machine must answer.
struct Row {
    Event event;
    // The texts from describe in the order the machine gave the actions; an empty list means the
    // event must cause nothing at all.
    std::vector<std::string> actions;
    // Whether the machine claims the event, which is separate from having actions. The engine's
    // cancel after a certificate failure is claimed with no actions, because our page is already
    // on its way, while the same ignorable failure without a certificate failure before it is left
    // to the engine. An ended content process is the reverse: it has actions but is not claimed.
    bool handled = false;
    // Counted from the start of the scenario, not from the row before, so a row that leaves it out
    // is back at 0. In the Retry scenario the next automatic try is due at 2000; a manual try that
    // fails at 600 must therefore announce 1400 ms, and the retry timer is not started again.
    long at = 0;
    // What the view shows, which can differ from the address inside the event. A BodyRead for the
    // app that arrives when the view is at another address is dropped; the same event with the app
    // in view starts the recovery. Empty stands for our own page, whose loads must not look like
    // the app coming back.
    std::string uri = kApp;
};

// The name appears in every failed check, so it should state the rule the rows show.
struct Scenario {
    std::string_view name;
    std::vector<Row> rows;
};

// The steps from a failed first load to our page being shown.
std::vector<Row> first_failure(LoadFailure failure, std::string_view words)
{
    // The failure is told at once, but the page waits for the zero-length deferred timer, so it is
    // not shown while the failed load is still being handled. The last three rows are the load of
    // our own page: its commit ends the loading state, and its finish does not end the episode.
    // The retry timer is still running when these rows are over, which the rows appended to them
    // rely on. The words must match the failure passed in, since they are compared as text.
    return {
        { e::Started {}, { "start loading 1000 ms" } },
        { e::LoadStarted {}, {} },
        { e::LoadFailed { .uri = kApp, .covered = true, .failure = failure },
            { "watch network", fmt::format("tell load_failed {} ({})", kApp, words),
                "start deferred 0 ms", "start retry 2000 ms" },
            true },
        { e::TimerFired { Timer::deferred },
            { fmt::format("show {} page, next try in 2000 ms", words) } },
        { e::LoadStarted {}, {}, false, 0, "" },
        { e::LoadCommitted {}, { "stop loading" }, false, 0, "" },
        { e::LoadFinished {}, {}, false, 0, "" },
    };
}

// Takes the left side by value and extends that copy, so kAppShown can open several scenarios and
// stay unchanged.
std::vector<Row> operator+(std::vector<Row> a, const std::vector<Row>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The app's page is showing.
const std::vector<Row> kAppShown = {
    { e::Started {}, { "start loading 1000 ms" } },
    { e::LoadStarted {}, {} },
    { e::LoadCommitted {}, { "stop loading" } },
    { e::LoadFinished { .covered = true, .status = 200 }, {} },
};

// The first scenario shows what an episode is. The first failure is told and starts a 2000 ms
// retry; the next failure is not told and starts a 4000 ms one. A finished load of the app with
// status 200 ends the episode, so the failure after it is told again and is back at 2000 ms. A
// server error that comes with a body follows the same schedule but leaves the server's page in
// view, so no page of ours is shown over it.
TEST(RecoveryMachine, Transitions)
{
    // Two rules are easy to break here. A network event brings a retry only when it goes from
    // unavailable to available, and only once per step of the schedule: after the retry at the
    // 2000 ms step, a second return does nothing until the scheduled try has failed and the 4000
    // ms step has begun. An unresponsive page gets its bar after 2000 ms and is told once; Wait
    // hides the bar for 10000 ms, after which it comes back without being told again.
    const Scenario scenarios[] = {
        { "a failed load is retried on a doubling schedule and the app ends the episode",
            first_failure(LoadFailure::unreachable, "unreachable")
                + std::vector<Row> {
                    { e::TimerFired { Timer::retry }, { fmt::format("load {}", kApp) } },
                    { e::LoadStarted {}, {} },
                    // Later failures of the episode are not told again.
                    { e::LoadFailed { .uri = kApp, .covered = true },
                        { "start deferred 0 ms", "start retry 4000 ms" }, true },
                    { e::TimerFired { Timer::deferred },
                        { "show unreachable page, next try in 4000 ms" } },
                    { e::LoadStarted {}, {} },
                    { e::LoadCommitted {}, {} },
                    { e::LoadFinished {}, {} },
                    { e::TimerFired { Timer::retry }, { fmt::format("load {}", kApp) } },
                    { e::LoadStarted {}, {} },
                    { e::LoadCommitted {}, {} },
                    { e::LoadFinished { .covered = true, .status = 200 }, {} },
                    // A new episode starts the schedule again and is told.
                    { e::LoadFailed { .uri = kApp, .covered = true },
                        { fmt::format("tell load_failed {} (unreachable)", kApp),
                            "start deferred 0 ms", "start retry 2000 ms" },
                        true },
                } },
        { "Retry on our page loads the address that failed; elsewhere it does nothing",
            std::vector<Row> {
                { e::Navigation { .to_retry_url = true }, {}, true },
            } + first_failure(LoadFailure::offline, "offline")
                + std::vector<Row> {
                    // It asks now, says when the next automatic try comes, and leaves the
                    // schedule where it was.
                    { e::Navigation { .to_retry_url = true }, { "start deferred 0 ms" }, true,
                        500 },
                    { e::TimerFired { Timer::deferred }, { fmt::format("load {}", kApp) }, false,
                        500 },
                    { e::LoadFailed { .uri = kApp, .covered = true, .failure = LoadFailure::offline },
                        { "start deferred 0 ms" }, true, 600 },
                    { e::TimerFired { Timer::deferred },
                        { "show offline page, next try in 1400 ms" }, false, 600 },
                    { e::TimerFired { Timer::retry }, { fmt::format("load {}", kApp) }, false,
                        2000 },
                } },
        { "failures of other sites, replaced loads and our own page's loads are the engine's",
            {
                { e::LoadFailed { .uri = "https://other.example/", .covered = false }, {} },
                { e::LoadFailed { .uri = kApp, .covered = true, .ignorable = true }, {} },
                { e::LoadFailed { .uri = "", .covered = true }, {} },
            } },
        { "an empty 5xx is a failure; a body that comes after the view moved on is dropped",
            {
                { e::LoadFinished { .covered = true, .status = 500 },
                    { fmt::format("read body {}", kApp) } },
                { e::BodyRead { .uri = kApp, .empty = true }, {}, false, 0,
                    "https://app.example/elsewhere" },
                { e::BodyRead { .uri = kApp, .empty = true },
                    { "watch network", fmt::format("tell load_failed {} (server_error)", kApp),
                        "start deferred 0 ms", "start retry 2000 ms" } },
                { e::LoadFinished { .covered = false, .status = 500 }, { "stop retry" } },
            } },
        { "a 5xx with a body stays in sight and is retried behind it until the app answers",
            {
                { e::LoadFinished { .covered = true, .status = 503 },
                    { fmt::format("read body {}", kApp) } },
                { e::BodyRead { .uri = kApp, .empty = false },
                    { "watch network",
                        fmt::format("tell server_error_page {} (server_error)", kApp),
                        "start retry 2000 ms" } },
                { e::NetworkChanged { .available = true }, {} },
                { e::TimerFired { Timer::retry }, { fmt::format("load {}", kApp) } },
                { e::LoadStarted {}, {} },
                { e::LoadCommitted {}, {} },
                { e::LoadFinished { .covered = true, .status = 502 },
                    { fmt::format("read body {}", kApp) } },
                { e::BodyRead { .uri = kApp, .empty = false }, { "start retry 4000 ms" } },
                { e::NetworkChanged { .available = false }, {} },
                { e::NetworkChanged { .available = true }, { fmt::format("load {}", kApp) } },
                { e::LoadStarted {}, {} },
                { e::LoadCommitted {}, {} },
                { e::LoadFinished { .covered = true, .status = 200 }, { "stop retry" } },
                { e::NetworkChanged { .available = false }, {} },
                { e::NetworkChanged { .available = true }, {} },
            } },
        { "an untrusted certificate gets our page once, not the engine's cancel after it",
            {
                { e::LoadStarted {}, {} },
                { e::TlsFailed { .uri = kApp, .covered = true },
                    { "watch network", fmt::format("tell load_failed {} (insecure)", kApp),
                        "start deferred 0 ms", "start retry 2000 ms" },
                    true },
                { e::LoadFailed { .uri = kApp, .covered = true, .ignorable = true }, {}, true },
                { e::LoadFinished { .covered = true, .status = 0 }, {} },
                { e::TlsFailed { .uri = "https://other.example/", .covered = false }, {} },
            } },
        { "the network coming back retries at once, once per step, and keeps the schedule",
            first_failure(LoadFailure::offline, "offline")
                + std::vector<Row> {
                    { e::NetworkChanged { .available = false }, {} },
                    { e::NetworkChanged { .available = true }, { fmt::format("load {}", kApp) } },
                    { e::LoadStarted {}, {} },
                    { e::LoadFailed { .uri = kApp, .covered = true, .failure = LoadFailure::offline },
                        { "start deferred 0 ms" }, true },
                    { e::TimerFired { Timer::deferred }, { "show offline page, next try in 2000 ms" } },
                    { e::LoadCommitted {}, {} },
                    { e::LoadFinished {}, {} },
                    { e::NetworkChanged { .available = true }, {} },
                    { e::NetworkChanged { .available = false }, {} },
                    { e::NetworkChanged { .available = true }, {} },
                    { e::TimerFired { Timer::retry }, { fmt::format("load {}", kApp) } },
                    { e::LoadFailed { .uri = kApp, .covered = true, .failure = LoadFailure::offline },
                        { "start deferred 0 ms", "start retry 4000 ms" }, true },
                    { e::TimerFired { Timer::deferred }, { "show offline page, next try in 4000 ms" } },
                    { e::LoadCommitted {}, {} },
                    { e::LoadFinished {}, {} },
                    { e::NetworkChanged { .available = true }, { fmt::format("load {}", kApp) } },
                } },
        { "route changes while the network stays up leave the schedule alone",
            first_failure(LoadFailure::unreachable, "unreachable")
                + std::vector<Row> {
                    { e::NetworkChanged { .available = true }, {} },
                    { e::NetworkChanged { .available = true }, {} },
                    { e::NetworkChanged { .available = true }, {} },
                } },
        { "a content process that ends is reloaded; again within a minute shows the stopped page",
            kAppShown
                + std::vector<Row> {
                    { e::ProcessEnded { .reason = "crashed" },
                        { fmt::format("tell content_process_ended {} (crashed)", kApp),
                            "start deferred 0 ms" },
                        false, 1'000 },
                    { e::TimerFired { Timer::deferred }, { fmt::format("load {}", kApp) } },
                    { e::LoadStarted {}, {} },
                    // What the user typed is gone: the bar says so over the reloaded page.
                    { e::LoadCommitted {}, { "show crash bar" } },
                    { e::LoadFinished { .covered = true, .status = 200 }, {} },
                    { e::ProcessEnded { .reason = "crashed" },
                        { "hide crash bar",
                            fmt::format("tell stopped_page_shown {} (crashed)", kApp),
                            "start deferred 0 ms" },
                        false, 60'999 },
                    { e::TimerFired { Timer::deferred }, { "show stopped page" } },
                    { e::LoadStarted {}, {}, false, 0, "" },
                    { e::LoadCommitted {}, {}, false, 0, "" },
                    { e::LoadFinished {}, {}, false, 0, "" },
                    { e::Navigation { .to_retry_url = true }, { "start deferred 0 ms" }, true },
                    { e::TimerFired { Timer::deferred }, { fmt::format("load {}", kApp) } },
                    { e::LoadStarted {}, {} },
                    { e::LoadCommitted {}, {} },
                    { e::ProcessEnded { .reason = "crashed" },
                        { fmt::format("tell content_process_ended {} (crashed)", kApp),
                            "start deferred 0 ms" },
                        false, 121'000 },
                    { e::TimerFired { Timer::deferred }, { fmt::format("load {}", kApp) } },
                    { e::LoadCommitted {}, { "show crash bar" } },
                    { e::CrashBarClosed {}, { "hide crash bar" } },
                    { e::CrashBarClosed {}, {} },
                } },
        { "a hung page gets the bar after the grace; Wait hides it for a while; Reload ends it",
            kAppShown
                + std::vector<Row> {
                    { e::ResponsivenessChanged { false }, { "start unresponsive 2000 ms" } },
                    { e::ResponsivenessChanged { true }, { "stop unresponsive" } },
                    { e::ResponsivenessChanged { false }, { "start unresponsive 2000 ms" } },
                    { e::TimerFired { Timer::unresponsive },
                        { fmt::format("tell unresponsive {}", kApp), "show bar" } },
                    { e::ResponsivenessChanged { false }, {} },
                    { e::BarWait {}, { "hide bar", "start unresponsive 10000 ms" } },
                    { e::TimerFired { Timer::unresponsive }, { "show bar" } },
                    { e::BarReload {}, { "hide bar", "end process" } },
                    { e::ProcessEnded { .reason = "ended by the program", .by_api = true },
                        { "start deferred 0 ms" } },
                    { e::TimerFired { Timer::deferred }, { fmt::format("load {}", kApp) } },
                } },
        { "a page that answers again before the Wait is over loses the bar",
            kAppShown
                + std::vector<Row> {
                    { e::ResponsivenessChanged { false }, { "start unresponsive 2000 ms" } },
                    { e::TimerFired { Timer::unresponsive },
                        { fmt::format("tell unresponsive {}", kApp), "show bar" } },
                    { e::ResponsivenessChanged { true }, { "hide bar" } },
                    { e::ProcessEnded { .reason = "crashed" },
                        { fmt::format("tell content_process_ended {} (crashed)", kApp),
                            "start deferred 0 ms" } },
                } },
        { "the loading state shows after its delay until the first commit",
            {
                { e::Started {}, { "start loading 1000 ms" } },
                { e::TimerFired { Timer::loading }, { "show loading" } },
                { e::LoadCommitted {}, { "hide loading" } },
                { e::LoadCommitted {}, {} },
            } },
        { "a file address replaces the app only from a local file",
            {
                { e::Navigation { .to_file = true }, {}, true },
                { e::Navigation { .to_file = true, .from_file = true }, {} },
                { e::Navigation {}, {} },
            } },
    };
    // To add a case, append a scenario or add rows to the end of one; a row put in the middle
    // changes the state that all later rows of its scenario start from.
    for (const auto& scenario : scenarios) {
        // A new machine each time, so no episode, crash time or running timer carries over and the
        // scenarios can stand in any order.
        Machine machine(description());
        // An hour past the clock's epoch, so that no row's time comes near a default-constructed
        // time point. It is a made-up time: nothing sleeps, and a minute passes by writing a
        // larger number in a row.
        const auto start = Clock::time_point {} + 1h;
        for (std::size_t i = 0; i < scenario.rows.size(); ++i) {
            const auto& row = scenario.rows[i];
            // The time passed in decides the crash rule. The content process first ends at 1000
            // and is reloaded; the end at 60'999 comes 59'999 ms later, inside the minute, and
            // gives the stopped page. The end at 121'000 is 60'001 ms after that one, so the page
            // is reloaded again.
            auto step = machine.handle(row.event, { start + milliseconds(row.at), row.uri });
            std::vector<std::string> got;
            // Turning actions into text keeps the table readable and makes a failed check print
            // both lists in words. It also means that a change in describe's wording has to be
            // made in the rows too.
            for (const auto& action : step.actions)
                got.push_back(describe(action));
            // A mismatch does not stop the scenario, and the rows after it may fail only because
            // the state has gone astray, so the first one reported is the one to look at. Rows
            // count from 0 and include the shared openings: kAppShown takes 0 to 3, and
            // first_failure fills seven rows.
            EXPECT_EQ(got, row.actions) << scenario.name << ", row " << i;
            // Checked apart from the actions, since a wrong answer here can come with the right
            // actions.
            EXPECT_EQ(step.handled, row.handled) << scenario.name << ", row " << i;
        }
    }
}

} // namespace
} // namespace platform::shell::recovery
