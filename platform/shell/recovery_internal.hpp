// Internal to platform/shell: one window's recovery (recovery.cpp), wrapped around its web view.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <array>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/glib/glib.hpp"
#include "platform/shell/recovery.hpp"
#include "platform/shell/recovery_machine.hpp"

namespace platform::shell::detail {

// A top-level window whose accessible says it is busy while its recovery connects.
GtkWidget* new_shell_toplevel();

// A one-shot GLib timeout on the GUI thread, removed when reset or destroyed.
class Timer {
public:
    Timer() = default;
    Timer(const Timer&) = delete;
    Timer& operator=(const Timer&) = delete;
    ~Timer() { reset(); }
    void start(std::chrono::milliseconds delay, std::function<void()> fn);
    void reset();
    bool active() const { return m_id != 0; }

private:
    static gboolean fire(gpointer self) noexcept;
    guint m_id = 0;
    std::function<void()> m_fn;
};

// Performs a recovery::Machine's actions on a web view: the engine's and the network's
// signals go in as events, the pages, loads, timers and bars come out.
class Recovery {
public:
    // Connects to `view` before the window's own handlers; `widget()` then holds the view.
    Recovery(WebKitWebView* view, RecoveryDescription description);
    Recovery(const Recovery&) = delete;
    Recovery& operator=(const Recovery&) = delete;
    ~Recovery();

    // What the window holds in place of the web view: the view with the bar and the loading
    // state over it.
    GtkWidget* widget() const { return m_overlay; }
    // F6 in `window` moves the keyboard to the unresponsive page's bar while it is shown.
    void watch_keys(GtkWindow* window);

private:
    static gboolean on_decide_policy(
        WebKitWebView*, WebKitPolicyDecision*, WebKitPolicyDecisionType, gpointer) noexcept;
    static void on_load_changed(WebKitWebView*, WebKitLoadEvent, gpointer) noexcept;
    static gboolean on_load_failed(
        WebKitWebView*, WebKitLoadEvent, const char*, GError*, gpointer) noexcept;
    static gboolean on_tls_failed(
        WebKitWebView*, const char*, GTlsCertificate*, GTlsCertificateFlags, gpointer) noexcept;
    static void on_terminated(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer) noexcept;
    static void on_responsive(GObject*, GParamSpec*, gpointer) noexcept;
    static void on_network_changed(GNetworkMonitor*, gboolean, gpointer) noexcept;
    static void on_bar_response(GtkInfoBar*, gint, gpointer) noexcept;
    static gboolean on_window_key(GtkWidget*, GdkEventKey*, gpointer) noexcept;
    static void on_main_resource_data(GObject*, GAsyncResult*, gpointer) noexcept;

    bool covers(const char* uri) const;
    // Feeds `event` to the machine and performs what it answers; true when it handled it.
    bool feed(const recovery::Event& event);
    void perform(const recovery::Action& action);
    void read_body(const std::string& uri);
    void show_unresponsive_bar();
    void hide_bar(GtkWidget* bar);
    void build_widgets();

    WebKitWebView* m_view;
    recovery::Machine m_machine;
    GtkWidget* m_overlay = nullptr; // owned by the window it is added to
    GtkWidget* m_bar = nullptr; // the unresponsive page's
    GtkWidget* m_wait_button = nullptr; // the first of its buttons
    GtkWidget* m_crash_bar = nullptr;
    GtkWidget* m_loading = nullptr;
    glib::Connections m_connections;
    glib::GRef<GCancellable> m_cancellable;
    std::array<Timer, 4> m_timers; // by recovery::Timer
};

} // namespace platform::shell::detail
