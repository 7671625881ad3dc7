// What a shell window does when a page navigates or asks for a new window. Both handlers
// run on the GUI thread inside WebKit's decision; anything that waits (the desktop's
// launcher) goes to the blocking pool.
#include <fmt/core.h>

#include <algorithm>
#include <array>
#include <atomic>

#include "platform/async/async.hpp"
#include "platform/shell/desktop.hpp"
#include "src/logging.hpp"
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

platform::shell::Window* decide_new_window(platform::shell::Application& app, const Config& config,
    const platform::shell::NewWindowRequest& request)
{
    const platform::url::Url& url = request.url;
    std::string request_text = platform::url::scheme_and_host(url);

    if (contains(kInAppSchemes, url.scheme))
        return open_popup(app, config, request, request_text);
    if (url.scheme == "http" || url.scheme == "https") {
        if (request.size || platform::url::same_origin(url, config.web_app_url()))
            return open_popup(app, config, request, request_text);
        if (url.host && is_trusted_login_host(*url.host))
            return open_popup(app, config, request, request_text);
    }
    if (contains(kExternalSchemes, url.scheme))
        open_in_system_browser(url, request_text);
    return nullptr;
}

} // namespace ledgerkit
