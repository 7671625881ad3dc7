// The program's logger: its targets, level and file place, installed by the `log` plugin.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/log/log.hpp"

namespace ledgerkit {

class Config;

inline constexpr std::string_view kLogTarget = "ledgerkit_desktop";
inline constexpr std::string_view kSessionLogTarget = "ledgerkit_desktop::session";
inline constexpr std::string_view kUpdaterLogTarget = "ledgerkit_desktop::updater";

inline constexpr platform::log::Level kLogLevel = platform::log::Level::info;
inline constexpr std::uintmax_t kMaxLogFileBytes = 40'000;

// Installs the process-wide logger: standard output, then <product>.log in `dir`.
std::expected<void, std::string> install_logger(
    const Config& config, const std::filesystem::path& dir);

} // namespace ledgerkit
