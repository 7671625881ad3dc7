// A window's answers to a page that goes wrong. The shell's own pages are loaded with
// load_html and no base address: an opaque origin, so the bridge refuses every command there
// and the page cannot reach the web app's storage. They ask for a retry by navigating to
// the description's retry address, which is cancelled here before any handler of the window
// sees it.
#include <algorithm>
#include <cstdint>
#include <memory>

#include "platform/base/base.hpp"
#include "platform/shell/recovery_internal.hpp"

namespace platform::shell::detail {

namespace {

constexpr gint kWaitResponse = 1;
constexpr gint kReloadResponse = 2;

constexpr const char* kLoadingCss = ".lk-loading { background-color: @theme_bg_color; }";

std::string termination_reason(WebKitWebProcessTerminationReason reason)
{
    switch (reason) {
    case WEBKIT_WEB_PROCESS_CRASHED:
        return "crashed";
    case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT:
        return "exceeded its memory limit";
    case WEBKIT_WEB_PROCESS_TERMINATED_BY_API:
        return "ended by the program";
    }
    return "ended";
}

// A main resource whose body is being read, to tell an empty 5xx answer from a page.
struct BodyCheck {
    Recovery* self;
    std::string uri;
};

bool is_file_address(const char* uri)
{
    const char* scheme = uri ? g_uri_peek_scheme(uri) : nullptr;
    return scheme && std::string_view(scheme) == "file";
}

} // namespace

void Timer::start(std::chrono::milliseconds delay, std::function<void()> fn)
{
    reset();
    m_fn = std::move(fn);
    m_id = g_timeout_add(static_cast<guint>(std::max<std::int64_t>(0, delay.count())), fire, this);
}

void Timer::reset()
{
    if (m_id != 0)
        g_source_remove(m_id);
    m_id = 0;
    m_fn = nullptr;
}

gboolean Timer::fire(gpointer data) noexcept
{
    base::guarded("a timer", [data] {
        auto* self = static_cast<Timer*>(data);
        self->m_id = 0;
        // The function may start this timer again or destroy its owner.
        auto fn = std::exchange(self->m_fn, nullptr);
        if (fn)
            fn();
    });
    return G_SOURCE_REMOVE;
}

Recovery::Recovery(WebKitWebView* view, RecoveryDescription description)
    : m_view(view)
    , m_description(std::move(description))
    , m_cancellable(glib::GRef<GCancellable>::adopt(g_cancellable_new()))
{
    build_widgets();
    auto connect = [this](gpointer instance, const char* signal, GCallback callback) {
        m_connections.emplace_back(instance, g_signal_connect(instance, signal, callback, this));
    };
    connect(m_view, "decide-policy", G_CALLBACK(on_decide_policy));
    connect(m_view, "load-changed", G_CALLBACK(on_load_changed));
    connect(m_view, "load-failed", G_CALLBACK(on_load_failed));
    connect(m_view, "load-failed-with-tls-errors", G_CALLBACK(on_tls_failed));
    connect(m_view, "web-process-terminated", G_CALLBACK(on_terminated));
    connect(m_view, "notify::is-web-process-responsive", G_CALLBACK(on_responsive));
    connect(m_bar, "response", G_CALLBACK(on_bar_response));
    if (!m_description.loading_label.empty()) {
        m_loading_timer.start(m_description.loading_delay, [this] { gtk_widget_show(m_loading); });
    }
}

Recovery::~Recovery()
{
    g_cancellable_cancel(m_cancellable.get());
    m_connections.clear();
}

void Recovery::build_widgets()
{
    m_overlay = gtk_overlay_new();
    gtk_container_add(GTK_CONTAINER(m_overlay), GTK_WIDGET(m_view));

    m_bar = gtk_info_bar_new();
    gtk_info_bar_set_message_type(GTK_INFO_BAR(m_bar), GTK_MESSAGE_WARNING);
    GtkWidget* message = gtk_label_new(m_description.unresponsive_message.c_str());
    gtk_label_set_line_wrap(GTK_LABEL(message), TRUE);
    gtk_container_add(GTK_CONTAINER(gtk_info_bar_get_content_area(GTK_INFO_BAR(m_bar))), message);
    gtk_info_bar_add_button(GTK_INFO_BAR(m_bar), m_description.wait_label.c_str(), kWaitResponse);
    gtk_info_bar_add_button(
        GTK_INFO_BAR(m_bar), m_description.reload_label.c_str(), kReloadResponse);
    gtk_widget_set_valign(m_bar, GTK_ALIGN_START);
    gtk_widget_show_all(m_bar);
    gtk_widget_hide(m_bar);
    gtk_widget_set_no_show_all(m_bar, TRUE);
    gtk_overlay_add_overlay(GTK_OVERLAY(m_overlay), m_bar);

    // The window's own background with the product name, over the view. No spinner: its
    // animation would redraw the window, web view included, every frame while the page loads.
    m_loading = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_widget_set_valign(m_loading, GTK_ALIGN_FILL);
    gtk_widget_set_halign(m_loading, GTK_ALIGN_FILL);
    auto css = glib::GRef<GtkCssProvider>::adopt(gtk_css_provider_new());
    gtk_css_provider_load_from_data(css.get(), kLoadingCss, -1, nullptr);
    GtkStyleContext* style = gtk_widget_get_style_context(m_loading);
    gtk_style_context_add_provider(
        style, GTK_STYLE_PROVIDER(css.get()), GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    gtk_style_context_add_class(style, "lk-loading");
    GtkWidget* label = gtk_label_new(m_description.loading_label.c_str());
    PangoAttrList* attributes = pango_attr_list_new();
    pango_attr_list_insert(attributes, pango_attr_scale_new(1.5));
    gtk_label_set_attributes(GTK_LABEL(label), attributes);
    pango_attr_list_unref(attributes);
    gtk_box_set_center_widget(GTK_BOX(m_loading), label);
    gtk_widget_show_all(m_loading);
    gtk_widget_hide(m_loading);
    gtk_widget_set_no_show_all(m_loading, TRUE);
    gtk_overlay_add_overlay(GTK_OVERLAY(m_overlay), m_loading);
}

bool Recovery::covers(const std::string& uri) const
{
    if (!m_description.covers || !m_description.failure_page)
        return false;
    auto parsed = url::parse(uri);
    return parsed && m_description.covers(*parsed);
}

void Recovery::tell(RecoveryEvent::Kind kind, const std::string& uri,
    std::optional<LoadFailure> failure, std::string reason)
{
    if (m_description.on_event)
        m_description.on_event({ kind, uri, failure, std::move(reason) });
}

void Recovery::fail(LoadFailure failure, const std::string& uri)
{
    m_target = uri;
    // The network monitor is set up on first need: making it costs start-up time.
    if (!std::exchange(m_watching_network, true)) {
        GNetworkMonitor* monitor = g_network_monitor_get_default();
        m_connections.emplace_back(monitor,
            g_signal_connect(monitor, "network-changed", G_CALLBACK(on_network_changed), this));
    }
    if (!std::exchange(m_in_episode, true)) {
        m_attempt = 0;
        tell(RecoveryEvent::Kind::load_failed, uri, failure);
    }
    show_own_page(Showing::failure, m_description.failure_page(failure));
    if (m_description.retry_delay)
        m_retry.start(m_description.retry_delay(++m_attempt), [this] { load_target(); });
}

void Recovery::show_own_page(Showing showing, const std::string& html)
{
    // After the engine has finished with the load that failed.
    m_deferred.start(std::chrono::milliseconds(0), [this, showing, html] {
        m_showing = showing;
        m_own_load = true;
        webkit_web_view_load_html(m_view, html.c_str(), nullptr);
    });
}

void Recovery::load_target()
{
    m_retry.reset();
    if (m_target.empty())
        return;
    webkit_web_view_load_uri(m_view, m_target.c_str());
}

void Recovery::end_episode()
{
    m_in_episode = false;
    m_attempt = 0;
    m_retry.reset();
}

gboolean Recovery::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
    WebKitPolicyDecisionType type, gpointer data) noexcept
{
    return base::guarded("a recovery navigation decision", [&]() -> gboolean {
        auto* self = static_cast<Recovery*>(data);
        if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION)
            return FALSE;
        WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
            WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        std::string_view address = uri ? uri : "";
        if (!self->m_description.retry_url.empty() && address == self->m_description.retry_url) {
            webkit_policy_decision_ignore(decision);
            // Only our own pages retry; anywhere else the address does nothing.
            if (self->m_showing != Showing::page && !self->m_own_load)
                self->m_deferred.start(
                    std::chrono::milliseconds(0), [self] { self->load_target(); });
            return TRUE;
        }
        if (self->m_description.refuse_file_navigation && is_file_address(uri)
            && !is_file_address(webkit_web_view_get_uri(self->m_view))) {
            webkit_policy_decision_ignore(decision);
            return TRUE;
        }
        return FALSE;
    });
}

void Recovery::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) noexcept
{
    base::guarded("a recovery load change", [&] {
        auto* self = static_cast<Recovery*>(data);
        switch (event) {
        case WEBKIT_LOAD_STARTED:
            self->m_load_failed = false;
            self->m_tls_failed = false;
            break;
        case WEBKIT_LOAD_COMMITTED:
            // Something is about to be painted: the loading state has done its work for good.
            self->m_loading_timer.reset();
            gtk_widget_hide(self->m_loading);
            if (self->m_own_load)
                break;
            self->m_showing = Showing::page;
            self->m_target.clear();
            break;
        case WEBKIT_LOAD_FINISHED:
            if (std::exchange(self->m_own_load, false) || self->m_load_failed)
                break;
            if (const char* uri = webkit_web_view_get_uri(self->m_view); uri && self->covers(uri))
                self->check_server_error(uri);
            else
                self->end_episode();
            break;
        case WEBKIT_LOAD_REDIRECTED:
            break;
        }
    });
}

void Recovery::check_server_error(const std::string& uri)
{
    WebKitWebResource* resource = webkit_web_view_get_main_resource(m_view);
    WebKitURIResponse* response = resource ? webkit_web_resource_get_response(resource) : nullptr;
    if (!response || webkit_uri_response_get_status_code(response) < 500) {
        end_episode();
        return;
    }
    // Whether the body is empty is known only once its data is read.
    auto check = std::make_unique<BodyCheck>(BodyCheck { this, uri });
    webkit_web_resource_get_data(
        resource, m_cancellable.get(), on_main_resource_data, check.release());
}

void Recovery::on_main_resource_data(GObject* source, GAsyncResult* result, gpointer data) noexcept
{
    base::guarded("a main resource's data", [&] {
        std::unique_ptr<BodyCheck> check(static_cast<BodyCheck*>(data));
        gsize length = 0;
        glib::GErrorPtr error;
        glib::GCharPtr bytes(reinterpret_cast<char*>(webkit_web_resource_get_data_finish(
            WEBKIT_WEB_RESOURCE(source), result, &length, error.out_param())));
        if (error && g_error_matches(error.get(), G_IO_ERROR, G_IO_ERROR_CANCELLED))
            return; // the window is gone
        Recovery* self = check->self;
        const char* now = webkit_web_view_get_uri(self->m_view);
        if (!now || check->uri != now || self->m_showing != Showing::page)
            return; // moved on meanwhile
        std::string_view body(bytes.get() ? bytes.get() : "", bytes.get() ? length : 0);
        // The engine hands an empty body over as one NUL byte.
        if (body.find_first_not_of(std::string_view(" \t\r\n\0", 5)) == std::string_view::npos)
            self->fail(LoadFailure::server_error, check->uri);
        else
            self->end_episode();
    });
}

gboolean Recovery::on_load_failed(
    WebKitWebView*, WebKitLoadEvent, const char* failing_uri, GError* error, gpointer data) noexcept
{
    return base::guarded("a failed load", [&]() -> gboolean {
        auto* self = static_cast<Recovery*>(data);
        // After a TLS failure the engine still reports the load as cancelled; the error page
        // is already on its way.
        self->m_load_failed = true;
        if (self->m_tls_failed)
            return TRUE;
        if (self->m_own_load || !error || !failing_uri)
            return FALSE;
        // A load replaced by another, a download or a refused navigation is no failure.
        if (error->domain == WEBKIT_POLICY_ERROR || error->domain == WEBKIT_DOWNLOAD_ERROR
            || error->domain == WEBKIT_PLUGIN_ERROR
            || g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED)
            || g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED))
            return FALSE;
        if (!self->covers(failing_uri))
            return FALSE;
        LoadFailure failure = LoadFailure::unreachable;
        if (error->domain == G_TLS_ERROR)
            failure = LoadFailure::insecure;
        else if (!g_network_monitor_get_network_available(g_network_monitor_get_default()))
            failure = LoadFailure::offline;
        self->fail(failure, failing_uri);
        return TRUE;
    });
}

gboolean Recovery::on_tls_failed(WebKitWebView*, const char* failing_uri, GTlsCertificate*,
    GTlsCertificateFlags, gpointer data) noexcept
{
    return base::guarded("a failed secure load", [&]() -> gboolean {
        auto* self = static_cast<Recovery*>(data);
        self->m_load_failed = true;
        if (!failing_uri || !self->covers(failing_uri))
            return FALSE;
        // No exception is offered: the page says it cannot be bypassed.
        self->m_tls_failed = true;
        self->fail(LoadFailure::insecure, failing_uri);
        return TRUE;
    });
}

void Recovery::on_network_changed(GNetworkMonitor*, gboolean available, gpointer data) noexcept
{
    base::guarded("a network change", [&] {
        auto* self = static_cast<Recovery*>(data);
        if (available && self->m_showing == Showing::failure && self->m_retry.active())
            self->load_target();
    });
}

void Recovery::on_terminated(
    WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) noexcept
{
    base::guarded("an ended content process", [&] {
        auto* self = static_cast<Recovery*>(data);
        self->hide_bar();
        self->m_unresponsive.reset();
        self->m_told_unresponsive = false;
        self->m_own_load = false;
        if (self->m_showing == Showing::page) {
            const char* uri = webkit_web_view_get_uri(self->m_view);
            self->m_target = uri ? uri : "";
        }
        if (std::exchange(self->m_ending_on_purpose, false)
            && reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) {
            self->m_deferred.start(std::chrono::milliseconds(0), [self] { self->load_target(); });
            return;
        }
        auto now = std::chrono::steady_clock::now();
        bool again = self->m_last_end && now - *self->m_last_end < self->m_description.crash_window
            && !self->m_description.stopped_page.empty();
        self->m_last_end = now;
        self->tell(again ? RecoveryEvent::Kind::stopped_page_shown
                         : RecoveryEvent::Kind::content_process_ended,
            self->m_target, std::nullopt, termination_reason(reason));
        if (again) {
            self->m_retry.reset();
            self->show_own_page(Showing::stopped, self->m_description.stopped_page);
            return;
        }
        self->m_deferred.start(std::chrono::milliseconds(0), [self] { self->load_target(); });
    });
}

void Recovery::on_responsive(GObject*, GParamSpec*, gpointer data) noexcept
{
    base::guarded("a responsiveness change", [&] {
        auto* self = static_cast<Recovery*>(data);
        if (webkit_web_view_get_is_web_process_responsive(self->m_view)) {
            self->m_unresponsive.reset();
            self->m_told_unresponsive = false;
            self->hide_bar();
            return;
        }
        if (!self->m_unresponsive.active() && !gtk_widget_get_visible(self->m_bar))
            self->m_unresponsive.start(
                self->m_description.unresponsive_grace, [self] { self->show_bar(); });
    });
}

void Recovery::show_bar()
{
    if (webkit_web_view_get_is_web_process_responsive(m_view))
        return;
    if (!std::exchange(m_told_unresponsive, true)) {
        const char* uri = webkit_web_view_get_uri(m_view);
        tell(RecoveryEvent::Kind::unresponsive, uri ? uri : "");
    }
    gtk_widget_show(m_bar);
}

void Recovery::hide_bar()
{
    gtk_widget_hide(m_bar);
}

void Recovery::on_bar_response(GtkInfoBar*, gint response, gpointer data) noexcept
{
    base::guarded("the unresponsive page's notice", [&] {
        auto* self = static_cast<Recovery*>(data);
        self->hide_bar();
        if (response == kWaitResponse) {
            self->m_unresponsive.start(
                self->m_description.wait_again, [self] { self->show_bar(); });
        } else if (response == kReloadResponse) {
            self->m_unresponsive.reset();
            self->m_ending_on_purpose = true;
            webkit_web_view_terminate_web_process(self->m_view);
        }
    });
}

} // namespace platform::shell::detail
