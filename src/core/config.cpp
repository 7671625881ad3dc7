/*
 * Builds the program's configuration from compiled-in settings and decides which pages may call
 * which commands. Config::build() checks the version, API origin and icon size, and derives the
 * web app origin. check_command_access() later holds remote pages against that origin, using a
 * constant access list in which whatever is not granted is refused.
 */
#include "src/core/config.hpp"

#include <fmt/core.h>
#include <fnmatch.h>

#include <span>

#include "src/core/settings.hpp"
#include "src/core/stop.hpp"

extern "C" const std::uint8_t ledgerkit_icon_rgba[];
extern "C" const std::size_t ledgerkit_icon_rgba_size;

namespace ledgerkit {

namespace {

constexpr std::string_view kFrontendMessage
    = "build.frontendDist must be the URL of the Ledgerkit web app";

// One grant of the access list: where the page must come from and which windows qualify.
// Remote grants of this program all name the web app origin as their pattern.
struct Grant {
    // Both fields must hold for the same grant; a call needs only one grant that fits.
    PageSource context;
    std::span<const std::string_view> window_patterns;
};

struct AccessEntry {
    std::string_view command;
    std::span<const Grant> grants;
};

// Adding a command or a grant is one line below; nothing counts entries by hand.
constexpr std::string_view kMainWindow[] = { kMainWindowLabel };
constexpr Grant kMainWindowGrants[] = {
    { PageSource::local, kMainWindow },
    { PageSource::remote, kMainWindow },
};

// Only the three session commands are granted, all to the same pages.
constexpr AccessEntry kAccessList[] = {
    { "session_clear", kMainWindowGrants },
    { "session_refresh", kMainWindowGrants },
    { "session_store", kMainWindowGrants },
};

bool label_matches(std::span<const std::string_view> patterns, std::string_view label)
{
    std::string owned(label);
    for (auto pattern : patterns) {
        std::string p(pattern);
        // fnmatch() needs terminated strings, hence the copies. Patterns are shell globs, so *, ?
        // and [ in a label added to the list would act as wildcards.
        if (fnmatch(p.c_str(), owned.c_str(), 0) == 0)
            return true;
    }
    return false;
}

// A pattern without path, query or fragment: scheme and host equal, default port.
bool page_matches_origin(std::string_view page_url, const std::string& origin_pattern)
{
    auto page = platform::url::parse(page_url);
    auto pattern = platform::url::parse(origin_pattern);
    if (!page || !pattern)
        return false;
    return page->scheme == pattern->scheme && page->host && page->host == pattern->host
        && !page->port;
}

} // namespace

std::expected<platform::url::Url, std::string> parse_frontend(std::string_view frontend_dist)
{
    // The parser's own reason is dropped; every failure gives the one message naming the setting.
    auto url = platform::url::parse(frontend_dist);
    if (!url || !url->host || (url->scheme != "https" && url->scheme != "http"))
        return std::unexpected(std::string(kFrontendMessage));
    return url;
}

std::expected<Config, std::string> Config::build()
{
    Config config;
    auto version = platform::semver::parse(settings::version);
    if (!version)
        return std::unexpected(
            fmt::format("the version is not a semantic version: {}", version.error()));
    config.m_version = *version;
    config.m_frontend_dist = settings::web_app_url;
    // A bad web app address does not fail the build: the origin is simply not set here, and
    // web_app_url() stops the program with the message when the address is needed.
    if (auto url = parse_frontend(config.m_frontend_dist))
        config.m_web_app_origin = platform::url::serialize_origin(*url);

    auto api = platform::url::parse(settings::api_origin);
    if (!api || api->scheme != "https" || !api->host)
        return std::unexpected(
            fmt::format("the API origin {:?} is not an https origin", settings::api_origin));
    config.m_api_base_url = platform::url::serialize_origin(*api) + "/ledgerkit";

    config.m_update_check_interval = std::chrono::seconds(settings::update_check_interval_seconds);
    config.m_update_settings = {
        { "endpoints", nlohmann::ordered_json::array({ std::string(settings::update_feed_url) }) },
        { "pubkey", std::string(settings::update_pubkey) },
        { "windows", { { "installMode", "passive" } } },
    };
    // Four bytes per pixel, so 32 × 32 needs 4096 bytes. The size comes from a separately linked
    // symbol, so it is checked when the program runs.
    if (ledgerkit_icon_rgba_size != std::size_t(kIconSize) * kIconSize * 4)
        return std::unexpected(std::string("the window icon is not 32 × 32 RGBA"));
    return config;
}

platform::url::Url Config::web_app_url() const
{
    auto url = parse_frontend(m_frontend_dist);
    // The dereference below relies on stop() not returning.
    if (!url)
        stop(url.error());
    return *url;
}

std::span<const std::uint8_t> Config::default_icon_rgba() const
{
    // A view of the linked-in icon data, not a copy; it stays valid as long as the program runs.
    return { ledgerkit_icon_rgba, ledgerkit_icon_rgba_size };
}

Access check_command_access(const Config& config, const CommandCall& call)
{
    for (const auto& entry : kAccessList) {
        if (entry.command != call.command)
            continue;
        for (const auto& grant : entry.grants) {
            if (!label_matches(grant.window_patterns, call.window_label))
                continue; // no grant of this program names web-view labels
            // The origin test belongs to the remote case alone; for a local page, page_url is not
            // looked at. A remote page elsewhere calling session_store from the main window fails
            // the first grant on its source and the second on its origin.
            bool context = grant.context == PageSource::local ? call.source == PageSource::local
                                                              : call.source == PageSource::remote
                    && page_matches_origin(call.page_url, config.web_app_origin());
            if (context)
                return Access::permitted;
        }
        // The first entry with the command's name decides, so a further grant belongs in that
        // entry; a second entry of the same name would not be reached.
        return Access::refused;
    }
    return Access::refused;
}

} // namespace ledgerkit
