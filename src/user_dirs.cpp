/*
 * Settles the user's data, config and cache directories from the XDG variables or HOME, taking
 * absolute paths only: one function cleans the process environment, the other computes the paths
 * through the lookup it is given.
 */
#include "src/user_dirs.hpp"

#include <fmt/core.h>

#include <cstdlib>

namespace ledgerkit {

void drop_relative_xdg_bases()
{
    for (const char* name : { "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME" }) {
        const char* value = std::getenv(name);
        // An empty value counts as relative, since its first character is the terminator, and is
        // removed too.
        if (value && value[0] != '/')
            unsetenv(name);
    }
}

std::expected<UserDirs, std::string> resolve_user_dirs(
    std::string_view identifier, const EnvLookup& env)
{
    auto base
        = [&](const char* variable,
              std::string_view fallback) -> std::expected<std::filesystem::path, std::string> {
        if (auto value = env(variable); value && value->starts_with('/'))
            return std::filesystem::path(*value);
        // HOME is looked up only when the variable itself is of no use, so a missing HOME is no
        // error while all three XDG variables are absolute.
        auto home = env("HOME");
        if (!home || !home->starts_with('/'))
            return std::unexpected(
                fmt::format("could not find the user's directories: {} and HOME are not set to "
                            "absolute paths",
                    variable));
        return std::filesystem::path(*home) / fallback;
    };
    auto data = base("XDG_DATA_HOME", ".local/share");
    if (!data)
        return std::unexpected(data.error());
    auto config = base("XDG_CONFIG_HOME", ".config");
    if (!config)
        return std::unexpected(config.error());
    auto cache = base("XDG_CACHE_HOME", ".cache");
    if (!cache)
        return std::unexpected(cache.error());
    return UserDirs { *data / identifier, *config / identifier, *cache / identifier };
}

} // namespace ledgerkit
