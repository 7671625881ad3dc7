// Internal to platform/shell: the GTK/WebKit implementation of Application and Window.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <map>

#include "platform/base/base.hpp"
#include "platform/glib/glib.hpp"
#include "platform/shell/recovery_internal.hpp"
#include "platform/shell/shell.hpp"

namespace platform::shell::detail {

class ApplicationImpl;

class WindowImpl final : public Window {
public:
    WindowImpl(ApplicationImpl& app, std::uint64_t id, WindowDescription description);
    ~WindowImpl() override;

    std::expected<void, std::string> create(
        WebKitWebContext* context, GdkPixbuf* icon, const std::vector<std::string>& plugin_scripts);

    const std::string& label() const override { return m_description.label; }
    std::string url() const override;
    std::string title() const override;
    void set_title(std::string_view title) override;
    void close() override;
    void unminimize() override;
    void show() override;
    void focus() override;
    Size inner_size() const override;
    WindowSnapshot snapshot() const override;
    void set_decorated(bool decorated) override;
    void move_to(Position position) override;
    void set_inner_size(Size size) override;
    void maximize() override;
    void set_fullscreen(bool fullscreen) override;

    std::uint64_t id() const { return m_id; }
    WebKitWebView* web_view() const { return m_view; }
    GtkWindow* gtk_window() const { return m_window ? GTK_WINDOW(m_window) : nullptr; }
    const WindowDescription& description() const { return m_description; }
    ApplicationImpl& app() const { return m_app; }

    static WindowImpl* from_web_view(WebKitWebView* view);

private:
    static gboolean on_decide_policy(
        WebKitWebView*, WebKitPolicyDecision*, WebKitPolicyDecisionType, gpointer) noexcept;
    static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) noexcept;
    static void on_title(GObject*, GParamSpec*, gpointer) noexcept;
    static void on_destroy(GtkWidget*, gpointer) noexcept;
    static gboolean on_configure(GtkWidget*, GdkEventConfigure*, gpointer) noexcept;
    static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer) noexcept;

    ApplicationImpl& m_app;
    std::uint64_t m_id;
    WindowDescription m_description;
    GtkWidget* m_window = nullptr; // owned by GTK's toplevel list until destroyed
    WebKitWebView* m_view = nullptr; // owned by m_window
    std::vector<glib::SignalConnection> m_connections;
    std::unique_ptr<Recovery> m_recovery; // disconnected before the view goes
    std::optional<Position> m_last_position; // the frame's, as last reported to plugins
};

class ApplicationImpl final : public Application {
public:
    ApplicationImpl(std::vector<Plugin> plugins,
        std::unordered_map<std::type_index, std::shared_ptr<void>> state, AccessCheck access_check,
        CommandTable commands, SetupHook setup, BuildOptions options);
    ~ApplicationImpl() override;

    std::expected<void, std::string> initialise();

    [[noreturn]] void run() override;
    [[noreturn]] void exit(int code) override;
    [[noreturn]] void restart(const std::filesystem::path& executable,
        const std::function<void(std::string_view reason)>& on_failure) override;
    std::expected<Window*, std::string> build_window(WindowDescription description) override;
    Window* find_window(std::string_view label) override;
    std::size_t window_count() const override { return m_windows.size(); }
    std::vector<Window*> windows() override;
    std::vector<Rect> monitor_areas() const override;
    const std::vector<std::string>& args() const override { return m_options.args; }

    WindowImpl* find_by_id(std::uint64_t id);
    void forget_window(WindowImpl& window);
    const AccessCheck& access_check() const { return m_access_check; }
    // The command of that name, or nullptr.
    const Command* find_command(std::string_view name) const;
    // Tells the plugins that have been initialised.
    void notify_window(Window& window, WindowEvent event);

protected:
    std::shared_ptr<void> state_any(std::type_index type) const override;

private:
    static gboolean on_loop_ready(gpointer self) noexcept;
    static gboolean on_terminate(gpointer self) noexcept;
    void run_exit_hooks();

    std::vector<Plugin> m_plugins;
    std::unordered_map<std::type_index, std::shared_ptr<void>> m_state;
    AccessCheck m_access_check;
    CommandTable m_commands;
    SetupHook m_setup;
    BuildOptions m_options;
    std::vector<std::string> m_plugin_scripts;

    glib::GRef<WebKitWebContext> m_context;
    glib::GRef<GdkPixbuf> m_icon;
    std::map<std::string, std::unique_ptr<WindowImpl>, std::less<>> m_windows;
    std::uint64_t m_next_id = 1;
    GMainLoop* m_loop = nullptr;
    bool m_exiting = false;
    std::size_t m_initialised_plugins = 0; // the first n have run their init
};

// Creates `dir` (and its parents) and makes it readable by its owner only.
std::expected<void, std::string> make_private_directory(const std::filesystem::path& dir);

// Bridge (bridge.cpp).
void register_bridge(ApplicationImpl& app, WebKitWebContext* context);
extern const std::string_view kBridgeScript;

// Downloads (downloads.cpp).
void connect_downloads(ApplicationImpl& app, WebKitWebContext* context);

} // namespace platform::shell::detail
