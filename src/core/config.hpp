// src: the program itself - start-up, the built-in configuration and command access list,
// logging set-up, single instance and window state. Built on platform/; see HACKING.md.
#pragma once

#include <nlohmann/json.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "platform/semver/semver.hpp"
#include "platform/url/url.hpp"

namespace ledgerkit {

// The one main window: its label in the shell, the access table and every plugin.
inline constexpr std::string_view kMainWindowLabel = "main";

inline constexpr std::string_view kProductName = "Ledgerkit";
inline constexpr std::string_view kIdentifier = "com.ledgerkit.desktop";
inline constexpr std::string_view kPackageName = "ledgerkit-desktop";
inline constexpr std::string_view kDescription = "Ledgerkit desktop app";
inline constexpr std::string_view kPlatformName = "linux";
inline constexpr int kIconSize = 32;
// The module holding everything from the web view environment on (the shell, its windows,
// the session, the updater): only the main process loads it (see src/start/run.hpp).
inline constexpr std::string_view kGuiModuleName = "ledgerkit-desktop-gui.so";
// Where it is looked for when it is not beside the executable (the build tree): installed or
// packed, in lib/ledgerkit-desktop/ beside the executable's bin/. The crash reporter never
// loads it, so it never pays for the toolkit and web engine.
inline constexpr std::string_view kGuiModuleInstallDir = "../lib/ledgerkit-desktop";
// Loaded on their own before the module, and preloaded into the engine's processes; where one
// is missing, it is neither loaded nor preloaded.
// - The engine's English speech voice, whose data tables hold some 31,000 relocations against
//   its own symbols. Loaded as one of the engine's dependencies, each of those is looked up along
//   the whole search scope ahead of it (60 to 90 libraries), some 10 ms of every process's
//   start; loaded first, the search ends at the voice itself.
// - GnuTLS, which libcurl has loaded here already. In each of the engine's processes GIO loads
//   its TLS module, unloads it and loads it again, and GnuTLS and its crypto libraries with it:
//   relocated and initialised twice, some 5 ms of the web process's way to its first request.
//   Preloaded, they stay.
inline constexpr std::array<const char*, 2> kEarlyLibraries
    = { "libflite_cmu_time_awb.so.1", "libgnutls.so.30" };

// The immutable built-in configuration. Built once at start-up, then shared read-only by
// every thread.
class Config {
public:
    // Builds the configuration from the compiled-in settings.
    static std::expected<Config, std::string> build();

    std::string_view product_name() const { return kProductName; }
    const platform::semver::Version& version() const { return m_version; }
    std::string version_text() const { return m_version.to_string(); }
    std::string_view identifier() const { return kIdentifier; }
    std::string_view package_name() const { return kPackageName; }
    std::string_view description() const { return kDescription; }

    // The web app's address. Stops the program with
    // "build.frontendDist must be the URL of the Ledgerkit web app" when the configured front
    // end is not a URL.
    platform::url::Url web_app_url() const;
    // "https://host", no trailing slash: the origin the access list and caller check trust.
    const std::string& web_app_origin() const { return m_web_app_origin; }
    // The maker's API origin followed by "/ledgerkit".
    const std::string& api_base_url() const { return m_api_base_url; }

    // Handed unchanged to the update client: endpoints, pubkey, windows.installMode.
    const nlohmann::ordered_json& update_settings() const { return m_update_settings; }
    // From the end of one update check to the start of the next: six hours.
    std::chrono::seconds update_check_interval() const { return m_update_check_interval; }

    // 32 × 32 RGBA pixels.
    std::span<const std::uint8_t> default_icon_rgba() const;

    // The front end as configured, before any check.
    std::string_view frontend_dist() const { return m_frontend_dist; }

private:
    Config() = default;

    platform::semver::Version m_version;
    std::string m_frontend_dist;
    std::string m_web_app_origin;
    std::string m_api_base_url;
    nlohmann::ordered_json m_update_settings;
    std::chrono::seconds m_update_check_interval { 21600 };
};

// The configuration's front end as a URL, or the message start-up stops with.
std::expected<platform::url::Url, std::string> parse_frontend(std::string_view frontend_dist);

enum class PageSource { remote, local };
enum class Access { permitted, refused };

struct CommandCall {
    std::string_view command;
    std::string_view window_label;
    std::string_view webview_label;
    std::string_view page_url; // the calling page's address (or its origin)
    PageSource source = PageSource::remote;
};

// Decides from the fixed access list whether a page may call a command at all.
Access check_command_access(const Config& config, const CommandCall& call);

} // namespace ledgerkit
