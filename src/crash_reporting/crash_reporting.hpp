// src/crash_reporting: the error-tracking settings of the program, its event filter, the
// set-up that start-up calls once on the main thread, and the crash reporter's start and role;
// the client itself is platform/sentry, the crash machinery platform/minidump.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "platform/sentry/sentry.hpp"

namespace ledgerkit {

// Every address in `text` (each "://" starts one) reduced to scheme and host with port: user
// information, path, query and fragment go; everything else is kept as it stands.
std::string strip_urls(std::string_view text);

// Every absolute or home-relative path in `text` replaced by "<path>". A path starts with "/"
// or "~/" at the start or after white space, an opening quote or bracket, or "=", and runs,
// spaces included, to the end or to ": ", "; ", ", ", a quote, "<", ">" or a line break.
std::string strip_paths(std::string_view text);

// The most a breadcrumb's message keeps, in bytes.
inline constexpr std::size_t kMaxBreadcrumbMessage = 1024;

// Removes the server name and strips addresses from the message and the exceptions' values.
// Never drops an event; touches nothing else.
platform::sentry::Event filter_event(platform::sentry::Event event);

// The environment variable that carries the reporter's socket and marks a process as the
// crash reporter, and the reporter's program name.
inline constexpr const char* kCrashReporterVariable = "_SENTRY_CRASH_REPORTER_SERVER";
inline constexpr std::string_view kCrashReporterName = "Ledgerkit crash reporter";

// "Crashes" in `tmpdir` (the value of TMPDIR), else in /tmp.
std::string crash_directory(const char* tmpdir);

struct SavedMinidump {
    std::string path;
    std::string name;
    std::string made_directory; // set when the file sits in a directory made for it alone
};

// Keeps `bytes` in a new 0600 file only this user can reach: in crash_directory() when that is
// this user's own, 0700 and not a link (made so when missing), else in a fresh private
// directory beside it. Another user's directory is never used or followed.
std::expected<SavedMinidump, std::string> save_minidump(std::string_view bytes, const char* tmpdir);

// Removes the file, and its directory when that was made for it.
void remove_minidump(const SavedMinidump& saved);

// The "minidump" integration. In the main process its set-up starts the crash reporter and
// arms crash capture; every failure there leaves the process running without it, silently.
// In a process whose environment holds kCrashReporterVariable it serves as that process's
// reporter and ends the process (status 0, or 1 after reporting its own failure).
std::unique_ptr<platform::sentry::Integration> crash_reporter_integration();

// Sets up error tracking with `dsn` and the release "ledgerkit-desktop@{version}" in the
// environment "production"; stops the program with "invalid value for DSN" when the DSN
// cannot be parsed. In a process started as crash reporter this serves and never returns.
// From then on every stop is reported as one fatal event before the
// program ends, and warn and error log records become breadcrumbs. Keep the guard: its
// release closes the client, sending what is queued for at most 2 seconds.
platform::sentry::Guard setup_error_tracking(std::string_view dsn, std::string_view version);

} // namespace ledgerkit
