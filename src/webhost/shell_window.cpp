/*
 * Assembles the description of a shell window and, for the main window, has the application build
 * it. Two scripts go into each description: one defines a frozen marker object on the page, the
 * other turns window.close() into a navigation to kCloseUrl, which guard_navigation intercepts.
 * Main-window settings are laid over the common description before it is handed over. The find
 * bar's words are picked separately, by language.
 */
#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "src/webhost/webhost.hpp"

namespace ledgerkit {

namespace {

constexpr std::string_view kMarkerTemplate
    = "if (!('__LEDGERKIT_DESKTOP__' in window)) { Object.defineProperty(window, "
      "'__LEDGERKIT_DESKTOP__', { value: Object.freeze({}) }); }";
constexpr std::string_view kCloseTemplate
    = "window.close = () => { window.location.href = '{}'; };";

// Replaces the first "{}" at or after `from` in `text`.
std::string substitute(std::string_view text, std::string_view value, size_t from = 0)
{
    // `text` must hold a "{}" at or after `from`, since the result is cut around it. Other braces
    // pass through untouched, so the templates' JavaScript blocks need no doubling as they would
    // with fmt::format.
    size_t at = text.find("{}", from);
    std::string out(text.substr(0, at));
    out += value;
    out += text.substr(at + 2);
    return out;
}

} // namespace

std::string desktop_marker_json(const Config& config)
{
    // nlohmann::json keeps object keys ordered by byte value.
    nlohmann::json marker = nlohmann::json::object();
    // The order of these assignments does not show in the result: dump() writes features,
    // platform, shell, version.
    marker["shell"] = kShellWord;
    marker["version"] = config.version_text();
    marker["platform"] = kPlatformName;
    marker["features"] = nlohmann::json::array({ "session" });
    return marker.dump();
}

std::string desktop_marker_script(const Config& config)
{
    // The JSON goes in without quotes, so the page reads it as an object literal:
    // Object.freeze({"features":["session"],...}).
    return substitute(
        kMarkerTemplate, desktop_marker_json(config), kMarkerTemplate.find("Object.freeze("));
}

std::string window_close_script()
{
    return substitute(kCloseTemplate, kCloseUrl);
}

platform::shell::WindowDescription build_shell_window(
    const Config& config, std::string label, std::string url)
{
    platform::shell::WindowDescription window;
    window.label = std::move(label);
    window.url = std::move(url);
    window.title = std::string(config.product_name());
    window.startup_scripts = { desktop_marker_script(config), window_close_script() };
    // The handlers outlive this call: the configuration lives as long as the process.
    window.on_navigation = guard_navigation;
    window.on_new_window = [&config](platform::shell::Application& app,
                               const platform::shell::NewWindowRequest& request) {
        return decide_new_window(app, config, request);
    };
    window.on_download = on_page_download;
    window.recovery = recovery_description(config, choose_language(), false);
    return window;
}

std::expected<platform::shell::Window*, std::string> open_main_window(
    platform::shell::Application& app, const Config& config)
{
    auto window
        = build_shell_window(config, std::string(kMainWindowLabel), config.web_app_url().text);
    window.inner_size = platform::shell::Size { 1280, 832 };
    window.min_inner_size = platform::shell::Size { 900, 600 };
    window.centred = true;
    // Replaces the recovery set by build_shell_window, which has error pages off.
    window.recovery = recovery_description(config, choose_language(), true);
    return app.build_window(std::move(window));
}

} // namespace ledgerkit

namespace ledgerkit {

platform::shell::FindBarTexts find_bar_texts(Language language)
{
    // Any other language gets a value-initialised FindBarTexts.
    if (language != Language::norwegian)
        return {};
    return { "S\u00f8k p\u00e5 siden", "Forrige treff", "Neste treff", "Lukk s\u00f8k",
        "Ingen treff", "{} treff", "{} av {}" };
}

} // namespace ledgerkit
