// The maker's settings, chosen at build time (CMake cache variables) and compiled into one
// generated translation unit, so a second executable can differ in them alone.
#pragma once

#include <string_view>

namespace ledgerkit::settings {

extern const std::string_view version;
extern const std::string_view web_app_url;
extern const std::string_view api_origin;
extern const std::string_view update_feed_url;
extern const std::string_view update_pubkey;
extern const std::string_view sentry_dsn;
// From the end of one update check to the start of the next.
extern const long update_check_interval_seconds;

} // namespace ledgerkit::settings
