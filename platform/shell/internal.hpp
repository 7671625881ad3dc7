// Internal to platform/shell: the GTK/WebKit implementation of Application and Window.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>

#include "platform/base/base.hpp"
#include "platform/glib/glib.hpp"
#include "platform/shell/context_menu.hpp"
#include "platform/shell/recovery_internal.hpp"
#include "platform/shell/shell.hpp"

namespace platform::shell::detail {

class ApplicationImpl;

// The find bar over a window's web view (find_bar.cpp): a search bar driving WebKit's find
// controller, with the current match and the number of matches beside the entry.
class FindBar {
public:
    FindBar(WebKitWebView* view, FindBarTexts texts);
    ~FindBar();
    FindBar(const FindBar&) = delete;
    FindBar& operator=(const FindBar&) = delete;

    GtkWidget* widget() const { return m_bar; }
    // Shows the bar with the entry focused and its text selected.
    void open();
    void next();
    void previous();

private:
    static void on_changed(GtkSearchEntry*, gpointer) noexcept;
    static void on_next(GtkWidget*, gpointer) noexcept;
    static void on_previous(GtkWidget*, gpointer) noexcept;
    static void on_close(GtkWidget*, gpointer) noexcept;
    static void on_mode(GObject*, GParamSpec*, gpointer) noexcept;
    static void on_counted(WebKitFindController*, guint, gpointer) noexcept;
    static void on_failed(WebKitFindController*, gpointer) noexcept;
    void search();
    // Shows the count and position, and announces them when they changed.
    void show_count();
    void clear_count();
    WebKitFindController* controller() const;

    WebKitWebView* m_view;
    FindBarTexts m_texts;
    GtkWidget* m_bar; // owned by the window's box
    GtkWidget* m_entry;
    GtkWidget* m_count;
    MatchPosition m_position;
    glib::Connections m_connections;
};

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
    void activate(const ActivationTokens& tokens) override;
    Size inner_size() const override;
    WindowSnapshot snapshot() const override;
    void set_decorated(bool decorated) override;
    void move_to(Position position) override;
    void set_inner_size(Size size) override;
    void maximize() override;
    void set_fullscreen(bool fullscreen) override;
    double zoom() const override;
    void set_zoom(double level) override;
    void show_progress(
        std::string_view name, std::string_view text, std::optional<double> fraction) override;
    void hide_progress() override;

    std::uint64_t id() const { return m_id; }
    WebKitWebView* web_view() const { return m_view; }
    GtkWindow* gtk_window() const { return m_window ? GTK_WINDOW(m_window) : nullptr; }
    const WindowDescription& description() const { return m_description; }
    ApplicationImpl& app() const { return m_app; }
    // A window another window's page opened (its web view is a companion of the opener's).
    bool is_popup() const { return m_description.companion_of != nullptr; }
    FindBar* find_bar() const { return m_find_bar.get(); }

    static WindowImpl* from_web_view(WebKitWebView* view);

private:
    static gboolean on_decide_policy(
        WebKitWebView*, WebKitPolicyDecision*, WebKitPolicyDecisionType, gpointer) noexcept;
    static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) noexcept;
    static void on_title(GObject*, GParamSpec*, gpointer) noexcept;
    static void on_uri(GObject*, GParamSpec*, gpointer) noexcept;
    static void on_destroy(GtkWidget*, gpointer) noexcept;
    static gboolean on_configure(GtkWidget*, GdkEventConfigure*, gpointer) noexcept;
    static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer) noexcept;
    static void on_active(GObject*, GParamSpec*, gpointer) noexcept;

    ApplicationImpl& m_app;
    std::uint64_t m_id;
    WindowDescription m_description;
    GtkWidget* m_window = nullptr; // owned by GTK's toplevel list until destroyed
    WebKitWebView* m_view = nullptr; // owned by m_window
    glib::Connections m_connections;
    std::unique_ptr<FindBar> m_find_bar; // before the widgets go
    std::unique_ptr<Recovery> m_recovery; // disconnected before the view goes
    std::optional<Position> m_last_position; // the frame's, as last reported to plugins
    GtkWidget* m_progress = nullptr; // owned by the window's column; made on first need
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
    std::string restart(const std::filesystem::path& executable) override;
    std::expected<Window*, std::string> build_window(WindowDescription description) override;
    Window* find_window(std::string_view label) override;
    std::size_t window_count() const override { return m_windows.size(); }
    std::vector<Window*> windows() override;
    std::vector<Rect> monitor_areas() const override;
    const std::vector<std::string>& args() const override { return m_options.args; }
    const ActivationTokens& launch_tokens() const override { return m_launch_tokens; }
    const BuildOptions& options() const { return m_options; }
    // Ends the event loop as the last window closing would: run() then runs the exit hooks.
    void quit();
    WebKitWebContext* context() const { return m_context.get(); }
    // True only the first time a page takes an editing focus (permissions.cpp).
    bool first_edit() { return !std::exchange(m_edited, true); }

    WindowImpl* find_by_id(std::uint64_t id);
    // Each window's top-level address, kept current by the GUI thread so that other threads
    // read it without waiting on the GUI thread; nullopt once the window is gone.
    void publish_url(std::uint64_t id, std::string url);
    std::optional<std::string> published_url(std::uint64_t id) const;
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
    mutable std::mutex m_urls_mutex;
    std::unordered_map<std::uint64_t, std::string> m_urls;
    std::uint64_t m_next_id = 1;
    GMainLoop* m_loop = nullptr;
    bool m_exiting = false;
    bool m_edited = false;
    std::size_t m_initialised_plugins = 0; // the first n have run their init
    ActivationTokens m_launch_tokens;
};

// Creates `dir` (and its parents) and makes it readable by its owner only.
std::expected<void, std::string> make_private_directory(const std::filesystem::path& dir);

// Activation (activation.cpp).
// This start's tokens from the environment; read before GTK starts, which takes
// DESKTOP_STARTUP_ID out of it.
ActivationTokens read_launch_tokens();
// Takes both out of the environment, so no program started from here reuses them.
void forget_launch_tokens();
// The token of `tokens` that the window system of `display` takes; empty when none.
std::string token_for(GdkDisplay* display, const ActivationTokens& tokens);
// Marks the window as asking for the user's attention, without taking the focus.
void ask_for_attention(GtkWindow* window);

// Bridge (bridge.cpp).
void register_bridge(ApplicationImpl& app, WebKitWebContext* context);
extern const std::string_view kBridgeScript;

// Downloads (downloads.cpp).
void connect_downloads(ApplicationImpl& app, WebKitWebContext* context);

// Permissions, notifications and spell checking (permissions.cpp, notifications.cpp).
void set_up_page_permissions(ApplicationImpl& app, WebKitWebContext* context);
// Spelling dictionaries: loaded when a page of a view with this manager first edits.
void load_dictionaries_on_first_edit(ApplicationImpl& app, WebKitUserContentManager* manager);
void watch_page_permissions(WindowImpl& window, glib::Connections& connections);
// Shows a page's notification through the desktop's notification service.
void show_desktop_notification(
    ApplicationImpl& app, WindowImpl& window, WebKitNotification* notification);

// The window's keys (keys.cpp): acted on when the page leaves them unhandled.
void connect_keys(WindowImpl& window, glib::Connections& connections);
// Alt+Left/Right in the page's top frame.
extern const std::string_view kHistoryKeysScript;

// Printing (printing.cpp): the print dialog with a preview for the window's page, shown
// without a nested loop.
void start_print(WindowImpl& window);
void connect_printing(WindowImpl& window, glib::Connections& connections);

// The context menu (context_menu.cpp): only what makes sense in an app window.
void connect_context_menu(WindowImpl& window, glib::Connections& connections);
// Leaves only the kept items of `menu`, named from `texts`; false when none is left.
bool trim_context_menu(
    WebKitContextMenu* menu, bool developer_tools, const ContextMenuTexts& texts = {});

// Assistive technology (accessibility.cpp).
void name_accessible(GtkWidget* widget, const std::string& name);
// Has a screen reader speak `text` now, wherever the focus is.
void announce(GtkWidget* widget, const std::string& text);
// Names the application after g_get_application_name() rather than the program's file.
void name_accessible_application();

// The environment for programs started for the user: this process's, less what
// prepare_engine_environment() set.
glib::Owned<char*, g_strfreev> environment_for_programs();
glib::GRef<GAppLaunchContext> launch_context_for_programs();

} // namespace platform::shell::detail
