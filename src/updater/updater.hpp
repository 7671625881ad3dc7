// src/updater: keeping the shell up to date - the update client (it asks the feed for a newer
// version, downloads and verifies the package with minisign and replaces the running
// AppImage with it), and the update cycle with its prompt (cycle.hpp, prompt.hpp).
//
// Called by the update cycle from one worker thread, one operation at a time:
//   load_settings(config.update_settings()) -> check_for_update -> download_update ->
//   verify_package -> install_package.
// Every failure is a readable text, the one the cycle logs as "update check failed: {}".
// Logs under "ledgerkit_desktop::updater"; addresses appear as scheme and host only.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/semver/semver.hpp"

namespace ledgerkit::updater {

// The update settings as the client reads them from the built-in configuration.
struct Settings {
    std::vector<std::string> endpoints; // feed URLs, tried in order; all https
    std::string pubkey; // Base64 of a minisign public-key file
    bool require_signed_version = false;
    bool allow_downgrades = false;
};

// Reads the settings object; refuses a non-https endpoint with
// "The configured updater endpoint must use a secure protocol like `https`.".
std::expected<Settings, std::string> load_settings(const nlohmann::ordered_json& settings);

// What the running shell is: operating system, processor and package kind names.
struct Target {
    std::string os = "linux";
    std::string arch = "x86_64";
    std::optional<std::string> bundle_type = "appimage"; // nullopt: unknown
};
// This build's target, or "Unsupported application architecture, ...".
std::expected<Target, std::string> running_target();

struct UpdateOffer {
    std::string current_version;
    std::string version; // normalised, no leading "v"
    std::optional<std::string> notes;
    std::optional<std::string> pub_date; // RFC 3339, as the feed wrote it
    std::string download_url;
    std::string signature; // Base64 of a minisign signature file
    std::string platform_key;
    std::string raw_json;
};

// The endpoints in order: nullopt when there is no newer version (or the feed said 204).
std::expected<std::optional<UpdateOffer>, std::string> check_for_update(
    const Settings& settings, const platform::semver::Version& current);
std::expected<std::optional<UpdateOffer>, std::string> check_for_update(
    const Settings& settings, const platform::semver::Version& current, const Target& target);

// RFC 3339 date and time, as "pub_date" must be (exposed for tests).
bool is_rfc3339(std::string_view text);

// The feed's User-Agent, also sent with the download.
std::string user_agent(const platform::semver::Version& current);

// Called once per received piece: its length and the announced total, if any.
using OnChunk = std::function<void(std::size_t length, std::optional<std::uint64_t> total)>;

// A feed must not be able to make us hold more than this.
inline constexpr std::uint64_t kMaxPackageBytes = 512ull * 1024 * 1024;
// Release hosts answer the feed and the package with redirects to their storage; https only.
inline constexpr int kMaxRedirects = 10;

// The whole package in memory. No overall time limit; a connection that moves less than
// 1 byte per second for 60 seconds fails.
std::expected<std::string, std::string> download_update(
    const UpdateOffer& offer, const OnChunk& on_chunk);

// Content-Length as the download reads it: visible ASCII, an optional "+", a u64 in decimal.
std::optional<std::uint64_t> parse_content_length(std::string_view value);

// minisign (Ed25519, legacy "Ed" or BLAKE2b-512 pre-hashed "ED") against settings.pubkey,
// then the trusted comment's "version:" rule.
std::expected<void, std::string> verify_package(
    const UpdateOffer& offer, std::string_view package, const Settings& settings);

// Where a backup may go, tried in order.
struct BackupPlaces {
    std::vector<std::filesystem::path> dirs;
};
// System temp, the user's cache directory (absolute XDG_CACHE_HOME, else ~/.cache), then
// the directory of `target`.
BackupPlaces default_backup_places(const std::filesystem::path& target);

// Remembers $APPIMAGE as it is now; call early at start-up, before anything can change the
// environment. Later calls change nothing.
void remember_start_environment();
// $APPIMAGE as remembered (remembering now if nobody did), else /proc/self/exe.
std::expected<std::filesystem::path, std::string> file_to_replace();

// Removes what a killed install left: our temporary files beside `target` and our backup
// directories in `places`, by name, owner and kind; nothing else. The second form takes
// file_to_replace() and its default places.
void remove_stale_install_files(const std::filesystem::path& target, const BackupPlaces& places);
void remove_stale_install_files();

// Whether `target` can be replaced (its folder takes a new file); else the reason.
std::expected<void, std::string> replaceable(const std::filesystem::path& target);

// Replaces file_to_replace() with the package (a gzip tar holding an .AppImage, or the
// AppImage itself).
std::expected<void, std::string> install_package(
    const UpdateOffer& offer, std::string_view package);
// The same with the file and the backup places given.
std::expected<void, std::string> install_package_at(
    const std::filesystem::path& target, std::string_view package, const BackupPlaces& places);

} // namespace ledgerkit::updater
