// Internal to platform/shell: one window's recovery (recovery.cpp), wrapped around its web view.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/glib/glib.hpp"
#include "platform/shell/recovery.hpp"

namespace platform::shell::detail {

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

private:
    enum class Showing { page, failure, stopped };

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
    static void on_main_resource_data(GObject*, GAsyncResult*, gpointer) noexcept;

    bool covers(const std::string& uri) const;
    void tell(RecoveryEvent::Kind kind, const std::string& uri,
        std::optional<LoadFailure> failure = std::nullopt, std::string reason = {});
    void fail(LoadFailure failure, const std::string& uri);
    void show_own_page(Showing showing, const std::string& html);
    void load_target();
    void end_episode();
    void check_server_error(const std::string& uri);
    void show_bar();
    void hide_bar();
    void build_widgets();

    WebKitWebView* m_view;
    RecoveryDescription m_description;
    GtkWidget* m_overlay = nullptr; // owned by the window it is added to
    GtkWidget* m_bar = nullptr;
    GtkWidget* m_loading = nullptr;
    std::vector<glib::SignalConnection> m_connections;
    glib::GRef<GCancellable> m_cancellable;

    Showing m_showing = Showing::page;
    bool m_own_load = false; // our page is loading
    bool m_load_failed = false; // the current load failed (its FINISHED follows)
    bool m_tls_failed = false; // ... for its certificate, answered with the error page
    std::string m_target; // what Retry and Reload load
    bool m_in_episode = false;
    bool m_watching_network = false;
    unsigned m_attempt = 0;
    Timer m_retry;
    Timer m_deferred; // work that must not run inside an engine callback
    std::optional<std::chrono::steady_clock::time_point> m_last_end;
    bool m_ending_on_purpose = false;
    Timer m_unresponsive;
    bool m_told_unresponsive = false;
    Timer m_loading_timer;
};

} // namespace platform::shell::detail
