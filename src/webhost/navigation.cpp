// What a shell window does when a page navigates or asks for a new window. Both handlers
// run on the GUI thread inside WebKit's decision; anything that waits (the desktop's
// launcher) goes to the blocking pool.
#include <fmt/core.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <set>
#include <utility>

#include "platform/async/async.hpp"
#include "platform/shell/desktop.hpp"
#include "src/core/logging.hpp"
#include "src/webhost/webhost.hpp"

namespace ledgerkit {

namespace {

// The two outside login services that may open in-app popups: the ID-porten login
// service, then the Altinn portal. Their subdomains count too.
constexpr std::array<std::string_view, 2> kTrustedLoginHosts { "idporten.no", "altinn.no" };
constexpr std::array<std::string_view, 2> kInAppSchemes { "blob", "about" };
constexpr std::array<std::string_view, 4> kExternalSchemes { "http", "https", "mailto", "tel" };
constexpr platform::shell::Size kPopupSize { 900, 760 };

std::atomic<std::uint32_t> g_popup_counter { 0 };

bool is_trusted_login_host(std::string_view host)
{
    for (auto trusted : kTrustedLoginHosts) {
        if (host == trusted
            || (host.size() > trusted.size() && host.ends_with(trusted)
                && host[host.size() - trusted.size() - 1] == '.'))
            return true;
    }
    return false;
}

template <std::size_t N>
bool contains(const std::array<std::string_view, N>& table, std::string_view value)
{
    return std::find(table.begin(), table.end(), value) != table.end();
}

platform::shell::Window* open_popup(platform::shell::Application& app, const Config& config,
    const platform::shell::NewWindowRequest& request, const std::string& request_text)
{
    LK_INFO(kLogTarget, "opening a popup for {}", request_text);
    std::uint32_t n = g_popup_counter.fetch_add(1);
    auto window = build_shell_window(config, fmt::format("popup-{}", n), "about:blank");
    window.inner_size = request.size.value_or(kPopupSize);
    window.position = request.position;
    window.companion_of = &request.opener;
    window.on_title_changed
        = [](platform::shell::Window& popup, const std::string& title) { popup.set_title(title); };
    auto built = app.build_window(std::move(window));
    if (!built) {
        LK_ERROR(kLogTarget, "could not open a popup for {}: {}", request_text, built.error());
        return nullptr;
    }
    return *built;
}

void open_in_system_browser(const platform::url::Url& url, const std::string& request_text)
{
    LK_INFO(kLogTarget, "opening {} in the system browser", request_text);
    platform::async::blocking().post([address = url.text, request_text] {
        if (auto opened = platform::shell::open_with_default_application(address); !opened)
            LK_ERROR(kLogTarget, "could not open {} in the system browser: {}", request_text,
                opened.error());
    });
}

} // namespace

platform::shell::NavigationDecision guard_navigation(
    platform::shell::Application& app, const std::string& label, const std::string& url)
{
    if (url != kCloseUrl)
        return platform::shell::NavigationDecision::allow;
    if (label != kMainWindowLabel) {
        // Closed after WebKit's decision has returned, as if the user had closed it.
        platform::async::gui_post([&app, label] {
            if (auto* window = app.find_window(label))
                window->close();
        });
    }
    return platform::shell::NavigationDecision::cancel;
}

NewWindowAction classify_new_window(
    const platform::url::Url& url, const platform::url::Url& web_app_url, bool size_requested)
{
    if (contains(kInAppSchemes, url.scheme))
        return NewWindowAction::popup;
    if (url.scheme == "http" || url.scheme == "https") {
        if (size_requested || platform::url::same_origin(url, web_app_url))
            return NewWindowAction::popup;
        if (url.host && is_trusted_login_host(*url.host))
            return NewWindowAction::popup;
    }
    if (contains(kExternalSchemes, url.scheme))
        return NewWindowAction::desktop;
    return NewWindowAction::drop;
}

bool sends_no_referer(const platform::url::Url& url)
{
    return url.scheme == "about" || url.scheme == "mailto" || url.scheme == "tel"
        || url.scheme == "http";
}

bool may_open_without_gesture(std::string_view source_origin, std::string_view web_app_origin)
{
    return source_origin == web_app_origin;
}

platform::shell::Window* decide_new_window(platform::shell::Application& app, const Config& config,
    const platform::shell::NewWindowRequest& request)
{
    const platform::url::Url& url = request.url;
    auto action = classify_new_window(url, config.web_app_url(), request.size.has_value());
    if (action == NewWindowAction::drop)
        return nullptr;
    // Only the web app itself may open windows from a timer or after an await; any other
    // frame needs the user's click, as in a browser. The requester is known from the Referer
    // the engine sends. The web app's own requests for about:, mailto:, tel: and plain http
    // addresses carry none, so for those the page the window shows stands in for the
    // requester; an https request without a Referer had it withheld and counts as foreign.
    std::string source = request.source_origin;
    if (source.empty() && sends_no_referer(url)) {
        if (auto page = platform::url::parse(request.opener.url()); page && page->host)
            source = platform::url::serialize_origin(*page);
    }
    if (!request.user_gesture && !may_open_without_gesture(source, config.web_app_origin())) {
        static std::set<std::pair<std::string, std::string>> told; // GUI thread only
        if (told.emplace(request.opener.label(), source).second) {
            auto parsed = platform::url::parse(source);
            LK_INFO(kLogTarget, "refused a window that {} asked for without a user action",
                parsed && parsed->host ? platform::url::scheme_and_host(*parsed)
                                       : std::string("a page"));
        }
        return nullptr;
    }
    std::string request_text = platform::url::scheme_and_host(url);
    if (action == NewWindowAction::popup)
        return open_popup(app, config, request, request_text);
    open_in_system_browser(url, request_text);
    return nullptr;
}

} // namespace ledgerkit
