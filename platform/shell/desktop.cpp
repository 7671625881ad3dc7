#include "platform/shell/desktop.hpp"

#include <fcntl.h>
#include <fmt/core.h>
#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/glib/glib.hpp"
#include "platform/shell/internal.hpp"

namespace platform::shell {

namespace {

// Applies to each D-Bus call by itself, so show_in_file_manager can wait about 20 seconds when
// both of its calls time out.
constexpr int kDbusTimeoutMs = 10'000;

std::expected<void, std::string> run_xdg_open(std::string_view uri)
{
    std::string target(uri);
    const char* argv[] = { "xdg-open", target.c_str(), nullptr };
    int status = 0;
    glib::GErrorPtr error;
    auto env = detail::environment_for_programs();
    if (!g_spawn_sync(nullptr, const_cast<char**>(argv), env.get(),
            static_cast<GSpawnFlags>(
                G_SPAWN_SEARCH_PATH | G_SPAWN_STDOUT_TO_DEV_NULL | G_SPAWN_STDERR_TO_DEV_NULL),
            nullptr, nullptr, nullptr, nullptr, &status, error.out_param()))
        return std::unexpected(error.message());
    if (!g_spawn_check_wait_status(status, error.out_param()))
        return std::unexpected(fmt::format("xdg-open: {}", error.message()));
    return {};
}

} // namespace

std::expected<void, std::string> open_with_default_application(std::string_view uri)
{
    auto opened = run_xdg_open(uri);
    if (opened)
        return opened;
    glib::GErrorPtr error;
    std::string target(uri);
    auto context = detail::launch_context_for_programs();
    if (g_app_info_launch_default_for_uri(target.c_str(), context.get(), error.out_param()))
        return {};
    return std::unexpected(fmt::format("{}; {}", opened.error(), error.message()));
}

std::expected<void, std::string> show_in_file_manager(const std::filesystem::path& path)
{
    glib::GErrorPtr error;
    auto bus = glib::GRef<GDBusConnection>::adopt(
        g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, error.out_param()));
    if (!bus)
        return std::unexpected(error.message());

    // GLib builds file URIs from absolute paths only, so a relative `path` ends here with an
    // error.
    glib::GCharPtr uri(g_filename_to_uri(path.c_str(), nullptr, error.out_param()));
    if (!uri)
        return std::unexpected(error.message());
    const char* uris[] = { uri.get(), nullptr };
    using Reply = glib::Owned<GVariant, g_variant_unref>;
    Reply reply(g_dbus_connection_call_sync(bus.get(), "org.freedesktop.FileManager1",
        "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1", "ShowItems",
        g_variant_new("(^ass)", uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, kDbusTimeoutMs, nullptr,
        error.out_param()));
    if (reply)
        return {};
    // Saved now because the portal call below reports through the same `error`.
    std::string file_manager_error = error.message();

    // The portal takes an open file descriptor rather than a name.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return std::unexpected(fmt::format("{}; {}", file_manager_error, std::strerror(errno)));
    auto fds = glib::GRef<GUnixFDList>::adopt(g_unix_fd_list_new_from_array(&fd, 1)); // takes fd
    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
    // The 0 for "h" is an index into `fds`, not a descriptor number. g_variant_new also consumes
    // the `options` builder, so it needs no clearing.
    reply.reset(
        g_dbus_connection_call_with_unix_fd_list_sync(bus.get(), "org.freedesktop.portal.Desktop",
            "/org/freedesktop/portal/desktop", "org.freedesktop.portal.OpenURI", "OpenDirectory",
            g_variant_new("(sha{sv})", "", 0, &options), nullptr, G_DBUS_CALL_FLAGS_NONE,
            kDbusTimeoutMs, fds.get(), nullptr, nullptr, error.out_param()));
    if (reply)
        return {};
    return std::unexpected(fmt::format("{}; {}", file_manager_error, error.message()));
}

Plugin opener_plugin()
{
    return Plugin { .name = "opener" };
}

} // namespace platform::shell
