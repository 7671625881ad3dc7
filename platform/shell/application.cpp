/*
 * Collects what a program registers, turns it into one application, and takes that through
 * start-up, its event loop and its end. build() moves the builder's parts into an ApplicationImpl
 * and initialises it; run() starts the loop, which gives the set-up hook its turn, and the loop's
 * end leads to exit(). A count of the plugins initialised so far bounds who gets exit hooks and
 * window events. A registry keyed by label owns the windows, and removing the last one ends the
 * loop. Page addresses are kept apart behind a mutex, so reading one needs neither the registry
 * nor the web view.
 */
#include <fmt/core.h>
#include <glib-unix.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fstream>

#include "platform/async/async.hpp"
#include "platform/shell/internal.hpp"

namespace platform::shell {

using detail::ApplicationImpl;

const std::string_view kBridgeScheme = "ledgerkit-ipc";

Builder& Builder::plugin(Plugin plugin)
{
    m_plugins.push_back(std::move(plugin));
    return *this;
}

Builder& Builder::manage_any(
    std::type_index type, std::string_view name, std::shared_ptr<void> state)
{
    if (!m_state.emplace(type, std::move(state)).second)
        base::fatal(fmt::format("state for type '{}' is already being managed", name));
    return *this;
}

Builder& Builder::access_check(AccessCheck check)
{
    m_access_check = std::move(check);
    return *this;
}

Builder& Builder::command(std::string name, Command command)
{
    if (m_commands.contains(name))
        base::fatal(fmt::format("command {} is already registered", name));
    m_commands.emplace(std::move(name), std::move(command));
    return *this;
}

Builder& Builder::setup(SetupHook hook)
{
    m_setup = std::move(hook);
    return *this;
}

std::expected<std::unique_ptr<Application>, std::string> Builder::build(BuildOptions options)
{
    // The parts are moved out, so a builder is good for one build. If initialise() fails, the
    // half-built application is destroyed on return and the caller gets just the reason.
    auto app = std::make_unique<ApplicationImpl>(std::move(m_plugins), std::move(m_state),
        std::move(m_access_check), std::move(m_commands), std::move(m_setup), std::move(options));
    if (auto ready = app->initialise(); !ready)
        return std::unexpected(ready.error());
    return std::unique_ptr<Application>(std::move(app));
}

std::optional<std::string> WebViewHandle::current_url() const
{
    if (!m_app)
        return std::nullopt;
    // The cast counts on the application being an ApplicationImpl, which is what build() makes.
    // The result is nullopt before the window's first published address and again once
    // forget_window() has erased it.
    return static_cast<ApplicationImpl*>(m_app)->published_url(m_id);
}

Reply::Reply(Deliver deliver)
    : m_deliver(std::move(deliver))
{
}

Reply::~Reply()
{
    if (m_deliver)
        m_deliver(std::unexpected(std::string("the command ended without an answer")));
}

void Reply::operator()(CommandResult result)
{
    // m_deliver is emptied before the call, so an answer goes out once: a second call does
    // nothing, and the destructor finds nothing left to deliver.
    if (auto deliver = std::exchange(m_deliver, nullptr))
        deliver(std::move(result));
}

std::vector<std::string> process_arguments()
{
    std::vector<std::string> args;
    std::ifstream cmdline("/proc/self/cmdline", std::ios::binary);
    // Each argument ends with a NUL, so empty ones are kept: "app", NUL, NUL, "x", NUL gives
    // "app", "" and "x". If the file cannot be opened the list is empty, which restart() allows
    // for.
    for (std::string arg; std::getline(cmdline, arg, '\0');)
        args.push_back(arg);
    return args;
}

namespace detail {

namespace {

// Worker threads (an update check, an error report, an HTTP exchange) may be anywhere when
// the application ends. The exit hooks have saved what needs saving; running the C and C++
// exit handlers now (TLS library clean-up, static destructors) would pull the ground from
// under those threads, so the process ends without them.
[[noreturn]] void end_process(int code)
{
    // _exit() does not flush the stdio buffers, so output still held there would be lost without
    // these two calls.
    std::fflush(stdout);
    std::fflush(stderr);
    ::_exit(code);
}

} // namespace

std::expected<void, std::string> make_private_directory(const std::filesystem::path& dir)
{
    if (dir.empty() || dir.is_relative())
        return std::unexpected(fmt::format("the directory `{}` is not absolute", dir.string()));
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    // The error code is tested, not the returned bool, which is also false when the directory
    // already exists. Parents created on the way keep the default mode; the chmod below touches
    // the last directory alone.
    if (ec)
        return std::unexpected(fmt::format("could not create {}: {}", dir.string(), ec.message()));
    // Also when it was made by an earlier version with the default mode.
    if (::chmod(dir.c_str(), 0700) != 0)
        return std::unexpected(
            fmt::format("could not restrict {}: {}", dir.string(), std::strerror(errno)));
    return {};
}

std::string json_type_reason(const nlohmann::json& value, std::string_view expected)
{
    // A JSON string where a number was wanted gives "invalid type: string, expected a number", if
    // `expected` is "a number".
    return fmt::format("invalid type: {}, expected {}", value.type_name(), expected);
}

ApplicationImpl::ApplicationImpl(std::vector<Plugin> plugins,
    std::unordered_map<std::type_index, std::shared_ptr<void>> state, AccessCheck access_check,
    CommandTable commands, SetupHook setup, BuildOptions options)
    : m_plugins(std::move(plugins))
    , m_state(std::move(state))
    , m_access_check(std::move(access_check))
    , m_commands(std::move(commands))
    , m_setup(std::move(setup))
    , m_options(std::move(options))
{
    // One flat list in registration order, made once here and handed to each window as it is
    // created.
    for (const auto& plugin : m_plugins)
        m_plugin_scripts.insert(
            m_plugin_scripts.end(), plugin.scripts.begin(), plugin.scripts.end());
}

ApplicationImpl::~ApplicationImpl()
{
    // Windows were given a reference to this object, so they go first, while the other members
    // still exist. After run() this destructor is not reached, because the process ends in
    // end_process().
    m_windows.clear();
    if (m_loop)
        g_main_loop_unref(m_loop);
}

std::expected<void, std::string> ApplicationImpl::initialise()
{
    m_launch_tokens = read_launch_tokens();
    // The checking form returns false when there is no display, where gtk_init() would end the
    // process itself.
    bool gtk_ready = gtk_init_check(nullptr, nullptr);
    forget_launch_tokens();
    if (!gtk_ready)
        return std::unexpected(std::string("failed to initialise GTK: cannot open the display"));
    if (!m_options.app_name.empty()) {
        g_set_application_name(m_options.app_name.c_str());
        name_accessible_application();
    }

    // Plugins first: a second instance hands over and ends in the single-instance plugin's
    // init, before it makes any directory or starts any web process.
    for (auto& plugin : m_plugins) {
        if (plugin.init) {
            if (auto ready = plugin.init(*this); !ready)
                return std::unexpected(fmt::format(
                    "failed to initialise plugin `{}`: {}", plugin.name, ready.error()));
        }
        // Counted after init succeeds, and also for a plugin that has none. If the second of three
        // plugins calls exit() inside its init, the count is still 1 and only the first plugin's
        // exit hook runs.
        ++m_initialised_plugins;
    }

    // The login's cookies live here: nobody but the user may read them.
    for (const auto* dir : { &m_options.data_dir, &m_options.cache_dir }) {
        if (auto made = make_private_directory(*dir); !made)
            return std::unexpected(made.error());
    }
    auto manager = glib::GRef<WebKitWebsiteDataManager>::adopt(
        webkit_website_data_manager_new("base-data-directory", m_options.data_dir.c_str(),
            "base-cache-directory", m_options.cache_dir.c_str(), nullptr));
    // Null until this point, so plugin inits run without a web context; the set-up hook, which
    // runs from the loop, has one to build windows with.
    m_context = glib::GRef<WebKitWebContext>::adopt(
        webkit_web_context_new_with_website_data_manager(manager.get()));
    std::filesystem::path cookies = m_options.data_dir / "cookies.sqlite";
    webkit_cookie_manager_set_persistent_storage(
        webkit_web_context_get_cookie_manager(m_context.get()), cookies.c_str(),
        WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);

    register_bridge(*this, m_context.get());
    connect_downloads(*this, m_context.get());
    set_up_page_permissions(*this, m_context.get());

    // The pixel data must match the size exactly: 32 needs 32 * 32 * 4 = 4096 bytes. Otherwise
    // m_icon stays null and windows are created without it. The cast comes first so the product is
    // worked out in size_t, not int.
    if (m_options.icon_size > 0
        && m_options.icon_rgba.size()
            == std::size_t(m_options.icon_size) * m_options.icon_size * 4) {
        auto bytes = g_bytes_new(m_options.icon_rgba.data(), m_options.icon_rgba.size());
        m_icon = glib::GRef<GdkPixbuf>::adopt(gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB,
            TRUE, 8, m_options.icon_size, m_options.icon_size, m_options.icon_size * 4));
        // The pixbuf holds its own reference to the bytes, so this gives up just ours.
        g_bytes_unref(bytes);
    }

    return {};
}

gboolean ApplicationImpl::on_loop_ready(gpointer data) noexcept
{
    auto* self = static_cast<ApplicationImpl*>(data);
    base::guarded("the set-up hook", [self] {
        if (self->m_setup) {
            if (auto ready = self->m_setup(*self); !ready)
                base::fatal(fmt::format("Failed to setup app: {}", ready.error()));
        }
        // The loop is otherwise ended by the last window's removal, which cannot happen if the
        // hook opened none; without this the process would sit there with nothing to show.
        if (self->m_windows.empty())
            g_main_loop_quit(self->m_loop);
    });
    return G_SOURCE_REMOVE;
}

gboolean ApplicationImpl::on_terminate(gpointer data) noexcept
{
    // The session manager's way of saying the session ends: leave as after the last window,
    // so the plugins' exit hooks run.
    auto* self = static_cast<ApplicationImpl*>(data);
    g_main_loop_quit(self->m_loop);
    // Keeping the source leaves GLib's handler installed, so a second SIGTERM does not cut the
    // exit hooks short.
    return G_SOURCE_CONTINUE;
}

void ApplicationImpl::run()
{
    // Set before the hook is queued, since the hook may call quit() or close its windows, and both
    // need m_loop. Before run(), quit() has no effect.
    m_loop = g_main_loop_new(nullptr, FALSE);
    g_idle_add_full(G_PRIORITY_HIGH, on_loop_ready, this, nullptr);
    g_unix_signal_add(SIGTERM, on_terminate, this);
    g_main_loop_run(m_loop);
    // The member function, not the C library's exit().
    exit(0);
}

void ApplicationImpl::quit()
{
    if (m_loop)
        g_main_loop_quit(m_loop);
}

void ApplicationImpl::run_exit_hooks()
{
    // Hooks run once per process. After a restart() that failed, a later exit() skips them, and a
    // hook that itself calls exit() goes straight to the end of the process instead of recursing.
    if (std::exchange(m_exiting, true))
        return;
    for (std::size_t i = 0; i < m_initialised_plugins; ++i) {
        if (m_plugins[i].on_exit)
            m_plugins[i].on_exit(*this);
    }
    std::fflush(stdout);
}

void ApplicationImpl::exit(int code)
{
    run_exit_hooks();
    end_process(code);
}

std::string ApplicationImpl::restart(const std::filesystem::path& executable)
{
    run_exit_hooks();
    // The arguments given to build() win, then those the kernel reports; if both are empty the
    // executable's path stands in as the program name.
    std::vector<std::string> args = m_options.args.empty() ? process_arguments() : m_options.args;
    if (args.empty())
        args.push_back(executable.string());
    // These pointers lead into the strings of `args`, which must not change or go away before the
    // spawn. The list ends with a null pointer, as exec requires.
    std::vector<char*> argv;
    for (auto& arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    // The path decides what runs, while argv[0] stays the old program name. The error comes back
    // as the return value, so errno is not consulted.
    int failed = ::posix_spawn(&pid, executable.c_str(), nullptr, nullptr, argv.data(), environ);
    if (failed != 0)
        return fmt::format("{}: {}", executable.string(), std::strerror(failed));
    end_process(0);
}

std::expected<Window*, std::string> ApplicationImpl::build_window(WindowDescription description)
{
    if (description.label.empty())
        return std::unexpected(std::string("a window needs a label"));
    if (m_windows.contains(description.label))
        return std::unexpected(
            fmt::format("a window with the label `{}` already exists", description.label));
    // Copied now because the description is moved into the window on the next line, and the label
    // is needed as the key afterwards.
    std::string label = description.label;
    // Ids are not reused, even when creation fails, so an old handle cannot pick up the address of
    // a later window with the same label. The window enters the registry after create() succeeds;
    // until then lookups do not find it.
    auto window = std::make_unique<WindowImpl>(*this, m_next_id++, std::move(description));
    if (auto created = window->create(m_context.get(), m_icon.get(), m_plugin_scripts); !created)
        return std::unexpected(created.error());
    auto* raw = window.get();
    m_windows.emplace(std::move(label), std::move(window));
    return raw;
}

Window* ApplicationImpl::find_window(std::string_view label)
{
    auto it = m_windows.find(label);
    return it == m_windows.end() ? nullptr : it->second.get();
}

std::vector<Window*> ApplicationImpl::windows()
{
    // A separate list, so a caller can close windows while walking it without upsetting the
    // registry's iteration.
    std::vector<Window*> all;
    for (auto& [label, window] : m_windows)
        all.push_back(window.get());
    return all;
}

std::vector<Rect> ApplicationImpl::monitor_areas() const
{
    std::vector<Rect> areas;
    GdkDisplay* display = gdk_display_get_default();
    int count = display ? gdk_display_get_n_monitors(display) : 0;
    for (int i = 0; i < count; ++i) {
        GdkMonitor* monitor = gdk_display_get_monitor(display, i);
        GdkRectangle area;
        gdk_monitor_get_geometry(monitor, &area);
        // GDK reports logical pixels. A 1920x1080 monitor at x = 1920 with scale 2 becomes
        // 3840x2160 at x = 3840.
        int scale = gdk_monitor_get_scale_factor(monitor);
        areas.push_back(
            { area.x * scale, area.y * scale, area.width * scale, area.height * scale });
    }
    return areas;
}

void ApplicationImpl::notify_window(Window& window, WindowEvent event)
{
    for (std::size_t i = 0; i < m_initialised_plugins; ++i) {
        if (m_plugins[i].on_window_event)
            m_plugins[i].on_window_event(*this, window, event);
    }
}

WindowImpl* ApplicationImpl::find_by_id(std::uint64_t id)
{
    for (auto& [label, window] : m_windows) {
        if (window->id() == id)
            return window.get();
    }
    return nullptr;
}

void ApplicationImpl::publish_url(std::uint64_t id, std::string url)
{
    std::lock_guard lock(m_urls_mutex);
    m_urls.insert_or_assign(id, std::move(url));
}

std::optional<std::string> ApplicationImpl::published_url(std::uint64_t id) const
{
    // The address is copied out under the lock, so the caller's string is unaffected by a later
    // publish_url() or forget_window().
    std::lock_guard lock(m_urls_mutex);
    auto it = m_urls.find(id);
    if (it == m_urls.end())
        return std::nullopt;
    return it->second;
}

void ApplicationImpl::forget_window(WindowImpl& window)
{
    {
        std::lock_guard lock(m_urls_mutex);
        m_urls.erase(window.id());
    }
    // The pointer is compared as well as the label, so a window that was never registered cannot
    // remove another one that holds its label.
    auto it = m_windows.find(window.label());
    if (it == m_windows.end() || it->second.get() != &window)
        return;
    // The window object may still be on the stack of a signal emission; free it later.
    async::gui_post([owned = std::shared_ptr<WindowImpl>(std::move(it->second))] {});
    // The entry goes at once, though the object lives a little longer, so the label is free for a
    // new window and the emptiness test below counts correctly.
    m_windows.erase(it);
    if (m_windows.empty() && m_loop)
        g_main_loop_quit(m_loop);
}

const Command* ApplicationImpl::find_command(std::string_view name) const
{
    auto it = m_commands.find(name);
    return it == m_commands.end() ? nullptr : &it->second;
}

std::shared_ptr<void> ApplicationImpl::state_any(std::type_index type) const
{
    // The key is the type the pointer was registered under, which is what makes the cast back in
    // state<T>() valid.
    auto it = m_state.find(type);
    return it == m_state.end() ? nullptr : it->second;
}

} // namespace detail
} // namespace platform::shell
