// src/crash_reporting: the error-tracking settings of the program, its event filter, and the
// set-up that start-up calls once on the main thread; the client itself is platform/sentry.
#pragma once

#include <string>
#include <string_view>

#include "platform/sentry/sentry.hpp"

namespace ledgerkit {

// Every address in `text` (each "://" starts one) reduced to scheme and host with port: user
// information, path, query and fragment go; everything else is kept as it stands.
std::string strip_urls(std::string_view text);

// Removes the server name and strips addresses from the message and the exceptions' values.
// Never drops an event; touches nothing else.
platform::sentry::Event filter_event(platform::sentry::Event event);

// Sets up error tracking with `dsn` and the release "ledgerkit-desktop@{version}" in the
// environment "production"; stops the program with "invalid value for DSN" when the DSN
// cannot be parsed. From then on every stop is reported as one fatal event before the
// program ends, and warn and error log records become breadcrumbs. Keep the guard: its
// release closes the client, sending what is queued for at most 2 seconds.
platform::sentry::Guard setup_error_tracking(std::string_view dsn, std::string_view version);

} // namespace ledgerkit
