// Failure capture as start-up sets it up, against the sandbox's ingest server: a program that
// stops, throws or terminates after the set-up sends exactly one fatal event before its usual
// message; one that stops before it sends nothing.
#include <gtest/gtest.h>

#include <fmt/core.h>

#include <chrono>
#include <regex>

#include "tests/support/envelopes.hpp"

namespace {

using namespace std::chrono_literals;
using test_support::received_envelopes;

constexpr const char* kKey = "0123456789abcdef0123456789abcdef";
// The key takes the user's place in the DSN and 42 is the project, which is why events are posted
// to /api/42/envelope/.
const std::string kDsn = fmt::format("https://{}@errors.ledgerkit.example/42", kKey);
// What kUnstripped becomes in an event: "user:pw@" and "/a?token=x" go, while the scheme, host and
// port stay.
constexpr const char* kStripped = "request to https://api.example:8443 failed";
constexpr const char* kUnstripped = "request to https://user:pw@api.example:8443/a?token=x failed";

// How one run of the helper ended. took is wall time for the whole process, its start-up included.
struct Outcome {
    test_support::Ran ran;
    bool aborted = false;
    std::chrono::steady_clock::duration took {};
};

Outcome run_helper(const std::vector<std::string>& args, const std::string& dsn = kDsn)
{
    // The helper expects the DSN first, then the mode and an optional message, so args starts at
    // the mode.
    std::vector<std::string> argv { HELPER, dsn };
    argv.insert(argv.end(), args.begin(), args.end());
    auto before = std::chrono::steady_clock::now();
    Outcome outcome { test_support::run(argv) };
    outcome.took = std::chrono::steady_clock::now() - before;
    // run() reports -1 for a process ended by a signal.
    outcome.aborted = outcome.ran.status == -1;
    return outcome;
}

// The result refers into event, which has to outlive it. at() throws when a key is missing, so a
// malformed event fails the test at this point.
const nlohmann::json& only_exception(const nlohmann::json& event)
{
    return event.at("exception").at("values").at(0);
}

class ErrorTrackingTest : public ::testing::Test {
protected:
    // The tests count envelopes and requests exactly, so records left by an earlier test would
    // break them.
    void SetUp() override { test_support::clear_records(); }
};

TEST_F(ErrorTrackingTest, AStopSendsOneFatalEventThenPrintsItsMessage)
{
    // The same message is checked in two forms: standard error gets it whole, while the event's
    // value must be the stripped one.
    auto outcome = run_helper({ "stop", kUnstripped });
    EXPECT_EQ(outcome.ran.status, 1);
    // The usual message, and nothing of the client's own.
    EXPECT_EQ(outcome.ran.err, std::string(kUnstripped) + "\n");

    auto seen = received_envelopes();
    // An assertion and not an expectation, since seen[0] is read next.
    ASSERT_EQ(seen.size(), 1u);
    auto auth = test_support::header_values(seen[0].request, "X-Sentry-Auth");
    ASSERT_EQ(auth.size(), 1u);
    EXPECT_TRUE(auth[0].ends_with(fmt::format("sentry_key={}", kKey))) << auth[0];
    const auto& event = seen[0].event();
    EXPECT_EQ(event["level"], "fatal");
    EXPECT_EQ(event["platform"], "native");
    EXPECT_EQ(event["release"], "ledgerkit-desktop@" LEDGERKIT_VERSION);
    EXPECT_EQ(event["environment"], "production");
    EXPECT_FALSE(event.contains("server_name"));
    const auto& exception = only_exception(event);
    EXPECT_EQ(exception["type"], "fatal error");
    EXPECT_EQ(exception["value"], kStripped);
    EXPECT_EQ(
        exception["mechanism"], (nlohmann::json { { "type", "panic" }, { "handled", false } }));
    // stop() was called on the main thread here; the test with a throwing worker expects false.
    EXPECT_EQ(event["threads"]["values"][0]["main"], true);

    // Frames carry addresses inside the listed modules; the helper's own are in_app.
    const auto& frames = exception["stacktrace"]["frames"];
    ASSERT_GE(frames.size(), 3u);
    const auto& images = event["debug_meta"]["images"];
    // The module list starts with the program itself. canonical resolves links in the path so the
    // two spellings can be compared.
    EXPECT_EQ(images[0]["code_file"], std::filesystem::canonical(HELPER).string());
    bool own = false;
    for (const auto& frame : frames) {
        EXPECT_TRUE(std::regex_match(
            frame["instruction_addr"].get<std::string>(), std::regex("0x[0-9a-f]+")));
        // value() gives false for a frame without the key, so own becomes true once one frame is
        // marked in_app.
        own = own || frame.value("in_app", false);
    }
    EXPECT_TRUE(own);
    // Frames run from the outermost call to the innermost, so the last one is where the stop
    // happened.
    EXPECT_TRUE(frames.back()["in_app"]) << "the innermost frame is the program's own stop()";

    // Warnings became breadcrumbs, with addresses stripped; info records did not.
    const auto& crumbs = event["breadcrumbs"]["values"];
    // The helper logs one info record and one warning; a count of one shows that the info record
    // was left out.
    ASSERT_EQ(crumbs.size(), 1u);
    EXPECT_EQ(crumbs[0]["message"], "fetching https://api.example failed");
    EXPECT_EQ(crumbs[0]["level"], "warning");
    EXPECT_EQ(crumbs[0]["category"], "helper");
}

// Either thread may win the race, so the event's message is not checked, only that there is a
// single event and the exit status is the usual 1.
TEST_F(ErrorTrackingTest, TwoThreadsStoppingAtOnceSendOneEvent)
{
    auto outcome = run_helper({ "stop-twice", "stopped" });
    EXPECT_EQ(outcome.ran.status, 1);
    auto seen = received_envelopes();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].event()["level"], "fatal");
}

TEST_F(ErrorTrackingTest, AnUncaughtExceptionOnAnyThreadIsReportedThenTerminates)
{
    auto outcome = run_helper({ "throw", kUnstripped });
    EXPECT_TRUE(outcome.aborted) << outcome.ran.status;
    // This line and the exception's text come from the standard library's own terminate handler,
    // so they show that it still runs after the report has been sent.
    EXPECT_NE(
        outcome.ran.err.find("terminate called after throwing an instance of 'std::runtime_error'"),
        std::string::npos)
        << outcome.ran.err;
    EXPECT_NE(outcome.ran.err.find(kUnstripped), std::string::npos) << "the usual message";

    auto seen = received_envelopes();
    ASSERT_EQ(seen.size(), 1u);
    const auto& event = seen[0].event();
    const auto& exception = only_exception(event);
    EXPECT_EQ(exception["type"], "std::runtime_error");
    EXPECT_EQ(exception["value"], kStripped);
    EXPECT_FALSE(exception["stacktrace"]["frames"].empty());
    const auto& thread = event["threads"]["values"][0];
    EXPECT_EQ(thread["name"], "worker");
    EXPECT_EQ(thread["main"], false);
    // The thread entry and the exception have to name the same thread for the stack to be shown
    // under "worker".
    EXPECT_EQ(thread["id"], exception["thread_id"]);
}

TEST_F(ErrorTrackingTest, TerminateWithoutAnExceptionIsReportedToo)
{
    auto outcome = run_helper({ "terminate" });
    EXPECT_TRUE(outcome.aborted);
    auto seen = received_envelopes();
    ASSERT_EQ(seen.size(), 1u);
    // With no exception in flight there is no type to name, so the event carries this fixed one.
    EXPECT_EQ(only_exception(seen[0].event())["type"], "std::terminate");
}

TEST_F(ErrorTrackingTest, ANativeCrashIsSentByTheReporterWithTheMainProcesssScope)
{
    auto outcome = run_helper({ "crash" });
    // Capturing the crash does not swallow it: the helper still ends by a signal.
    EXPECT_TRUE(outcome.aborted);
    auto seen = received_envelopes();
    ASSERT_EQ(seen.size(), 1u);
    const auto& items = seen[0].envelope["items"];
    // The envelope holds the event first and the minidump second, as an attachment.
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[1]["header"]["attachment_type"], "event.minidump");
    const auto& event = seen[0].event();
    EXPECT_EQ(event["level"], "fatal");
    EXPECT_EQ(only_exception(event)["type"], "SIGSEGV");
    // contains() is checked first because reading a missing key from a const JSON object is
    // undefined.
    EXPECT_FALSE(event.contains("extra") && event["extra"].contains("event.process"));
    // The warning was logged in the main process before the channel was up; the reporter
    // got it forwarded, stripped like any breadcrumb.
    const auto& crumbs = event["breadcrumbs"]["values"];
    ASSERT_EQ(crumbs.size(), 1u);
    EXPECT_EQ(crumbs[0]["message"], "fetching https://api.example failed");
    EXPECT_EQ(crumbs[0]["category"], "helper");
}

TEST_F(ErrorTrackingTest, NothingIsSentBeforeTheSetUpOrWithoutAFailure)
{
    auto before = run_helper({ "stop-before", "too early" });
    EXPECT_EQ(before.ran.status, 1);
    EXPECT_EQ(before.ran.err, "too early\n");

    // This DSN has no key, so the set-up itself stops the program with its own message and the
    // helper never gets to the one it was given.
    auto invalid = run_helper({ "stop", "never reported" }, "https://errors.ledgerkit.example/42");
    EXPECT_EQ(invalid.ran.status, 1);
    EXPECT_EQ(invalid.ran.err, "invalid value for DSN\n");

    auto normal = run_helper({ "exit" });
    EXPECT_EQ(normal.ran.status, 0);
    // The helper's log goes to standard output, so a normal run leaves standard error empty.
    EXPECT_EQ(normal.ran.err, "");

    // The real start-up with a configuration that cannot be built stops in its first step.
    auto unbuildable = test_support::run({ UNBUILDABLE });
    EXPECT_EQ(unbuildable.status, 1);
    EXPECT_NE(unbuildable.err.find("building the built-in configuration failed"), std::string::npos)
        << unbuildable.err;

    // Records were cleared once, before the test, so this one check covers all four runs above.
    EXPECT_TRUE(test_support::requests(test_support::kErrorsHost).empty());
}

TEST_F(ErrorTrackingTest, AHangingServiceDelaysTheStopByTheShutdownTimeoutAtMost)
{
    // The server takes the envelope request and then leaves it without an answer.
    test_support::script("errors.ledgerkit.example POST /api/42/envelope/", { { "hang", true } });
    auto outcome = run_helper({ "stop", "stopped while the service hangs" });
    EXPECT_EQ(outcome.ran.status, 1);
    EXPECT_EQ(outcome.ran.err, "stopped while the service hangs\n");
    // The limit covers the helper's start-up as well as its wait for the service.
    EXPECT_LE(outcome.took, 3s);
    // The request did reach the server, so the run waited on a real attempt to send.
    EXPECT_EQ(test_support::requests(test_support::kErrorsHost).size(), 1u);
}

} // namespace
