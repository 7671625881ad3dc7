// setup_error_tracking(): options (DSN, release, environment, filter, integrations) -> the
// process-wide client, whose "minidump" integration starts the crash reporter or, in the
// reporter, serves and exits -> the stop hook -> the log observer. The hook and the observer reach
// the client through platform::sentry::current(), so they fall silent once the guard is gone.
#include <fmt/core.h>

#include "platform/log/log.hpp"
#include "platform/text/unicode.hpp"
#include "src/core/config.hpp"
#include "src/core/stop.hpp"
#include "src/crash_reporting/crash_reporting.hpp"

namespace ledgerkit {

namespace {

constexpr std::string_view kFatalType = "fatal error";

void on_log_record(const platform::log::Record& record) noexcept
{
    using platform::log::Level;
    if (record.level != Level::warn && record.level != Level::error)
        return;
    try {
        auto client = platform::sentry::current();
        if (!client)
            return;
        platform::sentry::Breadcrumb breadcrumb;
        breadcrumb.timestamp = record.time;
        breadcrumb.type = record.level == Level::error ? "error" : "default";
        breadcrumb.category = std::string(record.target);
        breadcrumb.message = std::string(record.shared_message);
        breadcrumb.level = record.level == Level::error ? platform::sentry::Level::error
                                                        : platform::sentry::Level::warning;
        client->add_breadcrumb(std::move(breadcrumb));
    } catch (...) {
        // A lost breadcrumb is better than a failed log call.
    }
}

} // namespace

platform::sentry::Guard setup_error_tracking(std::string_view dsn, std::string_view version)
{
    platform::sentry::Options options;
    options.dsn = std::string(dsn);
    options.release = fmt::format("ledgerkit-desktop@{}", version);
    options.environment = "production";
    options.before_send = filter_event;
    options.before_breadcrumb =
        [](platform::sentry::Breadcrumb breadcrumb) -> std::optional<platform::sentry::Breadcrumb> {
        // They leave the machine with the next report: no address path, no file, bounded.
        if (breadcrumb.message)
            breadcrumb.message = std::string(platform::text::utf8_prefix(
                strip_paths(strip_urls(*breadcrumb.message)), kMaxBreadcrumbMessage));
        return breadcrumb;
    };
    options.integrations.push_back(crash_reporter_integration());
    options.in_app_modules = { std::string(kGuiModuleName) };

    auto guard = platform::sentry::init(std::move(options));
    if (!guard)
        stop("invalid value for DSN");
    set_stop_reporter(
        [](std::string_view message) { platform::sentry::report_fatal(kFatalType, message); });
    platform::log::set_observer(on_log_record);
    return std::move(*guard);
}

} // namespace ledgerkit
