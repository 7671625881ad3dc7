// The engine's environment: what the shell sets for WebKit and GTK before either starts, and
// the environment of programs it starts for the user, which must not inherit those choices (a
// browser of the user's would lose its own compositing and scroll bars).
#include <dlfcn.h>
#include <fmt/core.h>
#include <link.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/base/base.hpp"
#include "platform/shell/internal.hpp"

namespace platform::shell {

namespace {

// Written once before any other thread reads it (see prepare_engine_environment()).
std::vector<std::string>& set_by_us()
{
    static base::NoDestructor<std::vector<std::string>> names;
    return *names;
}

// A variable the user set, even to nothing, is theirs.
std::expected<void, std::string> set_unless_given(const char* name, const char* value)
{
    if (std::getenv(name))
        return {};
    if (setenv(name, value, 1) != 0)
        return std::unexpected(fmt::format("could not set {}", name));
    set_by_us().emplace_back(name);
    return {};
}

// Where this process loaded `soname` from, if it has.
std::optional<std::string> loaded_from(const char* soname)
{
    std::unique_ptr<void, decltype(&dlclose)> handle(
        dlopen(soname, RTLD_LAZY | RTLD_NOLOAD), dlclose);
    link_map* map = nullptr;
    if (!handle || dlinfo(handle.get(), RTLD_DI_LINKMAP, &map) != 0 || !map || !map->l_name)
        return std::nullopt;
    std::string_view path = map->l_name;
    // The loader splits the variable at blanks and colons, and takes names without a slash
    // from its own search path.
    if (!path.starts_with('/') || path.find_first_of(" \t:") != std::string_view::npos)
        return std::nullopt;
    return std::string(path);
}

} // namespace

std::expected<void, std::string> prepare_engine_environment(std::span<const char* const> preload)
{
    // The engine's processes (web content, network, media plug-in scanner) load these first too.
    std::string paths;
    for (const char* soname : preload) {
        if (auto path = loaded_from(soname))
            paths += (paths.empty() ? "" : ":") + *path;
    }
    if (!paths.empty()) {
        if (auto set = set_unless_given("LD_PRELOAD", paths.c_str()); !set)
            return set;
    }
    // Compositing off unless the user chose otherwise (an empty value is a choice too).
    if (auto set = set_unless_given("WEBKIT_DISABLE_COMPOSITING_MODE", "1"); !set)
        return set;
    // Without compositing nothing draws through DMA-BUF, yet the engine's probe for it (a GBM
    // device and an EGL display on the render node) loads the GL driver into this process:
    // about 18 MiB and 25 ms on the GUI thread before the page is asked for. /dev/null is a
    // device that no GBM back end takes, so no render node is looked for.
    if (std::string_view(std::getenv("WEBKIT_DISABLE_COMPOSITING_MODE")) == "1") {
        for (auto [name, value] : { std::pair { "WEBKIT_DISABLE_DMABUF_RENDERER", "1" },
                 std::pair { "WEBKIT_DMABUF_RENDERER_DISABLE_GBM", "1" },
                 std::pair { "WEBKIT_WEB_RENDER_DEVICE_FILE", "/dev/null" } }) {
            if (auto set = set_unless_given(name, value); !set)
                return set;
        }
    }
    // Classic scroll bars, as Chromium's app mode has: without compositing, the engine's
    // overlay indicators repaint the page and the window at full frame rate for about three
    // seconds after every load and scroll (a third of a second of processor time per load).
    return set_unless_given("GTK_OVERLAY_SCROLLING", "0");
}

namespace detail {

glib::Owned<char*, g_strfreev> environment_for_programs()
{
    char** env = g_get_environ();
    for (const auto& name : set_by_us())
        env = g_environ_unsetenv(env, name.c_str());
    return glib::Owned<char*, g_strfreev>(env);
}

glib::GRef<GAppLaunchContext> launch_context_for_programs()
{
    auto context = glib::GRef<GAppLaunchContext>::adopt(g_app_launch_context_new());
    for (const auto& name : set_by_us())
        g_app_launch_context_unsetenv(context.get(), name.c_str());
    return context;
}

} // namespace detail
} // namespace platform::shell
