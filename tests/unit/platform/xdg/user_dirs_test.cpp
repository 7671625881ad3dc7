/*
 * Checks how the data, config and cache directories of an application are worked out from
 * environment variables. A fake environment built from a map stands in for the real one, so the
 * cases don't depend on the settings of whoever runs them. An absolute XDG variable decides its
 * own directory; otherwise the directory falls back to a fixed place under HOME, which must then
 * be absolute itself.
 */
#include <gtest/gtest.h>

#include "tests/support/test_support.hpp"

#include <map>

#include "platform/xdg/user_dirs.hpp"

namespace platform::xdg {
namespace {

TEST(UserDirs, XdgBasesCountOnlyWhenAbsolute)
{
    struct Case {
        std::map<std::string, std::string> env;
        const char* data;
        const char* config;
        const char* cache;
    } cases[] = {
        { { { "HOME", "/home/u" } }, "/home/u/.local/share/id", "/home/u/.config/id",
            "/home/u/.cache/id" },
        { { { "HOME", "/home/u" }, { "XDG_DATA_HOME", "/d" }, { "XDG_CONFIG_HOME", "/c" },
              { "XDG_CACHE_HOME", "/k" } },
            "/d/id", "/c/id", "/k/id" },
        { { { "HOME", "/home/u" }, { "XDG_DATA_HOME", "relative" }, { "XDG_CONFIG_HOME", "" },
              { "XDG_CACHE_HOME", "./k" } },
            "/home/u/.local/share/id", "/home/u/.config/id", "/home/u/.cache/id" },
        // Absolute bases need no HOME.
        { { { "XDG_DATA_HOME", "/d" }, { "XDG_CONFIG_HOME", "/c" }, { "XDG_CACHE_HOME", "/k" } },
            "/d/id", "/c/id", "/k/id" },
    };
    for (const auto& c : cases) {
        // The id becomes the last part of each path: base /d gives /d/id. Empty and relative
        // values such as ./k count as unset, so they lead to the HOME fallback instead of an
        // error.
        auto dirs = resolve_user_dirs("id", test_support::fake_environment(c.env));
        ASSERT_TRUE(dirs) << dirs.error();
        EXPECT_EQ(dirs->data, c.data);
        EXPECT_EQ(dirs->config, c.config);
        EXPECT_EQ(dirs->cache, c.cache);
    }
    // Logs and web data belong below the data directory, the web cache below the cache directory.
    auto dirs = resolve_user_dirs("id", test_support::fake_environment({ { "HOME", "/h" } }));
    ASSERT_TRUE(dirs);
    EXPECT_EQ(dirs->logs(), "/h/.local/share/id/logs");
    EXPECT_EQ(dirs->web_data(), "/h/.local/share/id/webkit");
    EXPECT_EQ(dirs->web_cache(), "/h/.cache/id/webkit");
}

TEST(UserDirs, NoUsableHomeIsAnError)
{
    // In the last case an absolute XDG_DATA_HOME isn't enough: config and cache still need HOME,
    // and one unresolved directory fails the whole call.
    for (auto env : { std::map<std::string, std::string> {},
             std::map<std::string, std::string> { { "HOME", "" } },
             std::map<std::string, std::string> { { "HOME", "home/u" } },
             std::map<std::string, std::string> {
                 { "HOME", "relative" }, { "XDG_DATA_HOME", "/d" } } }) {
        auto dirs = resolve_user_dirs("id", test_support::fake_environment(env));
        ASSERT_FALSE(dirs);
        EXPECT_NE(dirs.error().find("HOME are not set to absolute paths"), std::string::npos);
    }
}

// The updater's backup place follows the same rule: a relative HOME gives no cache at all.
TEST(UserDirs, CacheHomeFollowsTheSameRule)
{
    using Env = std::map<std::string, std::string>;
    // cache_home gives the bare base directory, with no application id added.
    EXPECT_EQ(cache_home(test_support::fake_environment(Env { { "XDG_CACHE_HOME", "/c" } })), "/c");
    EXPECT_EQ(cache_home(test_support::fake_environment(
                  Env { { "XDG_CACHE_HOME", "c" }, { "HOME", "/h" } })),
        "/h/.cache");
    EXPECT_FALSE(cache_home(test_support::fake_environment(Env { { "HOME", "h" } })));
}

} // namespace
} // namespace platform::xdg
