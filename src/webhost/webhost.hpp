// src/webhost: the shell window recipe, the main window and its desktop marker, the
// navigation guard and new-window policy, page downloads, what pages may ask of the desktop
// (notifications, spelling, refused permissions), and what a window shows when its page
// fails, dies or hangs. GUI thread (downloads reveal on the blocking pool). Depends on src/
// (configuration, logging) and platform/shell.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/shell/shell.hpp"
#include "src/core/config.hpp"
#include "src/core/language.hpp"

namespace ledgerkit {

inline constexpr std::string_view kCloseUrl = "ledgerkit-shell://close";
// Where the shell's error and stopped pages go to retry.
inline constexpr std::string_view kRetryUrl = "ledgerkit-shell://retry";
// Names the desktop-shell technology in the marker; agreed with the web app's authors.
inline constexpr std::string_view kShellWord = "wkgtk";
// The name of the desktop entry and icon the AppImage ships (appimage/ledgerkit.desktop).
inline constexpr std::string_view kDesktopEntry = "ledgerkit";

// The marker object as compact JSON with its keys in byte order.
std::string desktop_marker_json(const Config& config);
std::string desktop_marker_script(const Config& config);
std::string window_close_script();

// The recipe every shell window is made from: title, the two start-up scripts, the
// navigation guard, the new-window policy and the download handler.
platform::shell::WindowDescription build_shell_window(
    const Config& config, std::string label, std::string url);

// Builds and shows the main window on the web app. GUI thread.
std::expected<platform::shell::Window*, std::string> open_main_window(
    platform::shell::Application& app, const Config& config);

// Cancels the close address (closing the window unless it is the main window); allows
// everything else.
platform::shell::NavigationDecision guard_navigation(
    platform::shell::Application& app, const std::string& label, const std::string& url);

enum class NewWindowAction { popup, desktop, drop };

// The new-window policy: about: and blob: addresses, http(s) ones with a size, of the web
// app's origin or of a trusted login service (or a subdomain) open in a popup; other http,
// https, mailto and tel addresses go to the desktop; anything else is dropped.
NewWindowAction classify_new_window(
    const platform::url::Url& url, const platform::url::Url& web_app_url, bool size_requested);

// Addresses to which the engine sends no Referer from an https page.
bool sends_no_referer(const platform::url::Url& url);

// A frame of the web app's own origin may open windows without a user gesture.
bool may_open_without_gesture(std::string_view source_origin, std::string_view web_app_origin);

// Opens the request in a popup, hands it to the desktop, or drops it (classify_new_window);
// a request without a user gesture from any frame but the web app's own is refused and logged
// once per window and origin.
platform::shell::Window* decide_new_window(platform::shell::Application& app, const Config& config,
    const platform::shell::NewWindowRequest& request);

// Downloads in progress: address -> destination.
class PendingDownloads {
public:
    void insert(const std::string& url, const std::filesystem::path& destination);
    std::optional<std::filesystem::path> remove(const std::string& url);
    std::size_t size() const;

private:
    mutable std::mutex m_mutex;
    std::map<std::string, std::filesystem::path> m_destinations;
};

// Keeps `PendingDownloads` up to date with one event; for a download that finished well,
// the file to reveal (the event's path, else the destination recorded when it started).
std::optional<std::filesystem::path> track_download(
    PendingDownloads& pending, const platform::shell::DownloadEvent& event);

// Allows every download, tracks it, and reveals finished files on the blocking pool.
bool on_page_download(platform::shell::Application& app, platform::shell::DownloadEvent& event,
    platform::shell::Window* window);

// Shows the file in the desktop's file manager (blocking: D-Bus calls); logs a warning
// when it cannot.
void reveal_downloaded_file(const std::filesystem::path& path);

// The find bar's words in `language`.
platform::shell::FindBarTexts find_bar_texts(Language language);

// The page menu's labels in `language` (context_menu.cpp).
platform::shell::ContextMenuTexts context_menu_texts(Language language);

// Dictionaries for text fields: Norwegian Bokmål and English for Norwegian users, else English.
std::vector<std::string> spelling_languages(Language language);

// Logs a refused permission request at info, once per kind and origin. GUI thread.
void log_refused_permission(const platform::shell::PermissionRequest& request);

// What pages may use: notifications of the web app's origin, spelling in `language`'s
// dictionaries; every other request refused and logged.
platform::shell::PagePermissions page_permissions(const Config& config, Language language);

// Recovery (recovery.cpp). The wait before automatic retry `attempt` (1, 2, ...): doubling
// from 2 s, at most 60 s.
std::chrono::milliseconds retry_delay(unsigned attempt);
// The shell's own pages: product name, what happened, and a button that retries.
std::string failure_page(Language language, std::string_view product,
    platform::shell::LoadFailure failure,
    std::optional<std::chrono::milliseconds> next_try = std::nullopt);
std::string stopped_page(Language language, std::string_view product);
// One warn line per event, naming only the address's scheme and host.
void log_recovery_event(const platform::shell::RecoveryEvent& event);
// A window's recovery in `language`; with `error_pages`, failed loads of the web app's own
// documents show the error page and retry, and the loading state shows before the first page.
platform::shell::RecoveryDescription recovery_description(
    const Config& config, Language language, bool error_pages);

} // namespace ledgerkit
