// platform/xdg: where a program keeps the user's files, by the XDG base-directory rule: one rule
// for every directory, so the log, the web content's cookies and caches, the window state and
// the updater always agree.
#pragma once

#include "platform/base/env.hpp"

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace platform::xdg {

using base::EnvLookup;

// The program's directories under the user's base directories. Each base is
// $XDG_DATA_HOME, $XDG_CONFIG_HOME or $XDG_CACHE_HOME when that is an absolute path (a
// relative one is ignored, so nothing lands under the working directory), else
// $HOME/.local/share, $HOME/.config or $HOME/.cache.
struct UserDirs {
    std::filesystem::path data; // <data home>/<identifier>
    std::filesystem::path config; // <config home>/<identifier>
    std::filesystem::path cache; // <cache home>/<identifier>

    std::filesystem::path logs() const { return data / "logs"; }
    std::filesystem::path web_data() const { return data / "webkit"; }
    std::filesystem::path web_cache() const { return cache / "webkit"; }
};

// The user's cache base: $XDG_CACHE_HOME when absolute, else $HOME/.cache; fails when that
// needs $HOME and it is unset, empty or relative.
std::expected<std::filesystem::path, std::string> cache_home(
    const EnvLookup& env = base::process_env);

// Fails when a base needs $HOME and it is unset, empty or relative.
std::expected<UserDirs, std::string> resolve_user_dirs(
    std::string_view identifier, const EnvLookup& env = base::process_env);

// Unsets XDG_DATA_HOME, XDG_CONFIG_HOME and XDG_CACHE_HOME where they are not absolute, so the
// libraries and child processes (the web engine's caches, graphics drivers) follow the same
// rule. Call before other threads start.
void drop_relative_xdg_bases();

} // namespace platform::xdg
