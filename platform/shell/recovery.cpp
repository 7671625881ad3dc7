// A window's answers to a page that goes wrong. The shell's own pages are loaded with
// load_html and no base address: an opaque origin, so the bridge refuses every command there
// and the page cannot reach the web app's storage. They ask for a retry by navigating to
// the description's retry address, which is cancelled here before any handler of the window
// sees it.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <string_view>

#include <gtk/gtk-a11y.h>

#include "platform/base/base.hpp"
#include "platform/shell/internal.hpp"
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

// Named by its message rather than its type ("Warning"), so a screen reader reads it.
GtkWidget* make_bar(GtkMessageType type, const std::string& text)
{
    GtkWidget* bar = gtk_info_bar_new();
    gtk_info_bar_set_message_type(GTK_INFO_BAR(bar), type);
    name_accessible(bar, text);
    GtkWidget* message = gtk_label_new(text.c_str());
    gtk_label_set_line_wrap(GTK_LABEL(message), TRUE);
    gtk_container_add(GTK_CONTAINER(gtk_info_bar_get_content_area(GTK_INFO_BAR(bar))), message);
    return bar;
}

// GTK 3 has no accessor for an info bar's own close button: it is the button beside the
// action area. Named, or a screen reader says only "button".
void name_close_button(GtkInfoBar* bar, const std::string& label)
{
    GtkWidget* row = gtk_widget_get_parent(gtk_info_bar_get_action_area(bar));
    if (label.empty() || !GTK_IS_CONTAINER(row))
        return;
    glib::Owned<GList, g_list_free> children(gtk_container_get_children(GTK_CONTAINER(row)));
    for (GList* child = children.get(); child; child = child->next) {
        if (GTK_IS_BUTTON(child->data)) {
            name_accessible(GTK_WIDGET(child->data), label);
            gtk_widget_set_tooltip_text(GTK_WIDGET(child->data), label.c_str());
        }
    }
}

// The connecting state, for assistive technology: while it shows, the loading state's box
// (a status named by its text) and the window are busy. GTK 3 computes an accessible's states
// in its class, so both are subclasses whose accessibles add the busy state while a flag on
// their widget says so.
constexpr const char* kBusyKey = "lk-busy";

AtkStateSet* add_busy_state(AtkObject* accessible, AtkStateSet* states)
{
    GtkWidget* widget = gtk_accessible_get_widget(GTK_ACCESSIBLE(accessible));
    if (widget && g_object_get_data(G_OBJECT(widget), kBusyKey))
        atk_state_set_add_state(states, ATK_STATE_BUSY);
    return states;
}

void set_busy(GtkWidget* widget, bool busy)
{
    g_object_set_data(G_OBJECT(widget), kBusyKey, busy ? GINT_TO_POINTER(1) : nullptr);
    atk_object_notify_state_change(gtk_widget_get_accessible(widget), ATK_STATE_BUSY, busy);
}

struct LkLoadingBox {
    GtkBox parent;
};
struct LkLoadingBoxClass {
    GtkBoxClass parent_class;
};
struct LkLoadingAccessible {
    GtkContainerAccessible parent;
};
struct LkLoadingAccessibleClass {
    GtkContainerAccessibleClass parent_class;
};

G_DEFINE_TYPE(LkLoadingAccessible, lk_loading_accessible, GTK_TYPE_CONTAINER_ACCESSIBLE)

AtkStateSet* loading_state_set(AtkObject* accessible)
{
    return add_busy_state(accessible,
        ATK_OBJECT_CLASS(lk_loading_accessible_parent_class)->ref_state_set(accessible));
}

void lk_loading_accessible_init(LkLoadingAccessible*) { }

void lk_loading_accessible_class_init(LkLoadingAccessibleClass* klass)
{
    ATK_OBJECT_CLASS(klass)->ref_state_set = loading_state_set;
}

G_DEFINE_TYPE(LkLoadingBox, lk_loading_box, GTK_TYPE_BOX)

void lk_loading_box_init(LkLoadingBox*) { }

void lk_loading_box_class_init(LkLoadingBoxClass* klass)
{
    gtk_widget_class_set_accessible_type(GTK_WIDGET_CLASS(klass), lk_loading_accessible_get_type());
    gtk_widget_class_set_accessible_role(GTK_WIDGET_CLASS(klass), ATK_ROLE_STATUSBAR);
}

struct LkShellWindow {
    GtkWindow parent;
};
struct LkShellWindowClass {
    GtkWindowClass parent_class;
};
struct LkShellWindowAccessible {
    GtkWindowAccessible parent;
};
struct LkShellWindowAccessibleClass {
    GtkWindowAccessibleClass parent_class;
};

G_DEFINE_TYPE(LkShellWindowAccessible, lk_shell_window_accessible, GTK_TYPE_WINDOW_ACCESSIBLE)

AtkStateSet* window_state_set(AtkObject* accessible)
{
    return add_busy_state(accessible,
        ATK_OBJECT_CLASS(lk_shell_window_accessible_parent_class)->ref_state_set(accessible));
}

void lk_shell_window_accessible_init(LkShellWindowAccessible*) { }

void lk_shell_window_accessible_class_init(LkShellWindowAccessibleClass* klass)
{
    ATK_OBJECT_CLASS(klass)->ref_state_set = window_state_set;
}

G_DEFINE_TYPE(LkShellWindow, lk_shell_window, GTK_TYPE_WINDOW)

void lk_shell_window_init(LkShellWindow*) { }

void lk_shell_window_class_init(LkShellWindowClass* klass)
{
    gtk_widget_class_set_accessible_type(
        GTK_WIDGET_CLASS(klass), lk_shell_window_accessible_get_type());
}

void set_loading_visible(GtkWidget* loading, bool visible)
{
    gtk_widget_set_visible(loading, visible);
    set_busy(loading, visible);
    GtkWidget* toplevel = gtk_widget_get_toplevel(loading);
    if (G_TYPE_CHECK_INSTANCE_TYPE(toplevel, lk_shell_window_get_type()))
        set_busy(toplevel, visible);
}

bool is_file_address(const char* uri)
{
    const char* scheme = uri ? g_uri_peek_scheme(uri) : nullptr;
    return scheme && std::string_view(scheme) == "file";
}

} // namespace

GtkWidget* new_shell_toplevel()
{
    return GTK_WIDGET(g_object_new(lk_shell_window_get_type(), nullptr));
}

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
    , m_machine(std::move(description))
    , m_cancellable(glib::GRef<GCancellable>::adopt(g_cancellable_new()))
{
    build_widgets();
    m_connections.connect(m_view, "decide-policy", on_decide_policy, this);
    m_connections.connect(m_view, "load-changed", on_load_changed, this);
    m_connections.connect(m_view, "load-failed", on_load_failed, this);
    m_connections.connect(m_view, "load-failed-with-tls-errors", on_tls_failed, this);
    m_connections.connect(m_view, "web-process-terminated", on_terminated, this);
    m_connections.connect(m_view, "notify::is-web-process-responsive", on_responsive, this);
    m_connections.connect(m_bar, "response", on_bar_response, this);
    m_connections.connect(m_crash_bar, "response", on_bar_response, this);
    feed(recovery::event::Started {});
}

Recovery::~Recovery()
{
    g_cancellable_cancel(m_cancellable.get());
    m_connections.disconnect_all();
}

void Recovery::build_widgets()
{
    m_overlay = gtk_overlay_new();
    gtk_container_add(GTK_CONTAINER(m_overlay), GTK_WIDGET(m_view));

    const auto& description = m_machine.description();
    m_bar = make_bar(GTK_MESSAGE_WARNING, description.unresponsive_message);
    // An alert: it appears over a page that no longer answers the keyboard.
    atk_object_set_role(gtk_widget_get_accessible(m_bar), ATK_ROLE_ALERT);
    m_wait_button = gtk_info_bar_add_button(
        GTK_INFO_BAR(m_bar), description.wait_label.c_str(), kWaitResponse);
    GtkWidget* reload = gtk_info_bar_add_button(
        GTK_INFO_BAR(m_bar), description.reload_label.c_str(), kReloadResponse);
    // The bar packs its buttons from the end, so the screen showed them in the reverse of
    // the order the tree and Tab walk them: packed from the start, all three agree.
    GtkWidget* actions = gtk_info_bar_get_action_area(GTK_INFO_BAR(m_bar));
    for (GtkWidget* button : { m_wait_button, reload }) {
        gtk_box_set_child_packing(GTK_BOX(actions), button, FALSE, FALSE, 0, GTK_PACK_START);
        gtk_box_reorder_child(GTK_BOX(actions), button, -1);
    }
    m_crash_bar = make_bar(GTK_MESSAGE_INFO, description.crash_reload_message);
    gtk_info_bar_set_show_close_button(GTK_INFO_BAR(m_crash_bar), TRUE);
    name_close_button(GTK_INFO_BAR(m_crash_bar), description.close_label);
    GtkWidget* bars = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_widget_set_valign(bars, GTK_ALIGN_START);
    for (GtkWidget* bar : { m_bar, m_crash_bar }) {
        gtk_widget_show_all(bar);
        gtk_widget_hide(bar);
        gtk_widget_set_no_show_all(bar, TRUE);
        gtk_box_pack_start(GTK_BOX(bars), bar, FALSE, FALSE, 0);
    }
    gtk_widget_show(bars);
    gtk_overlay_add_overlay(GTK_OVERLAY(m_overlay), bars);

    // The window's own background with the product name, over the view. No spinner: its
    // animation would redraw the window, web view included, every frame while the page loads.
    m_loading = GTK_WIDGET(
        g_object_new(lk_loading_box_get_type(), "orientation", GTK_ORIENTATION_VERTICAL, nullptr));
    gtk_widget_set_valign(m_loading, GTK_ALIGN_FILL);
    gtk_widget_set_halign(m_loading, GTK_ALIGN_FILL);
    auto css = glib::GRef<GtkCssProvider>::adopt(gtk_css_provider_new());
    gtk_css_provider_load_from_data(css.get(), kLoadingCss, -1, nullptr);
    GtkStyleContext* style = gtk_widget_get_style_context(m_loading);
    gtk_style_context_add_provider(
        style, GTK_STYLE_PROVIDER(css.get()), GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    gtk_style_context_add_class(style, "lk-loading");
    GtkWidget* label = gtk_label_new(m_machine.description().loading_label.c_str());
    PangoAttrList* attributes = pango_attr_list_new();
    pango_attr_list_insert(attributes, pango_attr_scale_new(1.5));
    gtk_label_set_attributes(GTK_LABEL(label), attributes);
    pango_attr_list_unref(attributes);
    gtk_box_set_center_widget(GTK_BOX(m_loading), label);
    atk_object_set_name(
        gtk_widget_get_accessible(m_loading), m_machine.description().loading_label.c_str());
    gtk_widget_show_all(m_loading);
    gtk_widget_hide(m_loading);
    gtk_widget_set_no_show_all(m_loading, TRUE);
    gtk_overlay_add_overlay(GTK_OVERLAY(m_overlay), m_loading);
}

bool Recovery::covers(const char* uri) const
{
    const auto& description = m_machine.description();
    if (!uri || !description.covers || !description.failure_page)
        return false;
    auto parsed = url::parse(uri);
    return parsed && description.covers(*parsed);
}

bool Recovery::feed(const recovery::Event& event)
{
    const char* uri = webkit_web_view_get_uri(m_view);
    auto step = m_machine.handle(event, { std::chrono::steady_clock::now(), uri ? uri : "" });
    // An action may destroy nothing here, but it may feed the machine again (a timer started
    // with no delay fires later, from the main loop), so the step is taken whole first.
    for (const auto& action : step.actions)
        perform(action);
    return step.handled;
}

void Recovery::perform(const recovery::Action& action)
{
    using namespace recovery::action;
    const auto& description = m_machine.description();
    if (auto* a = std::get_if<StartTimer>(&action)) {
        auto timer = a->timer;
        m_timers[static_cast<std::size_t>(timer)].start(
            a->delay, [this, timer] { feed(recovery::event::TimerFired { timer }); });
    } else if (auto* a = std::get_if<StopTimer>(&action)) {
        m_timers[static_cast<std::size_t>(a->timer)].reset();
    } else if (auto* a = std::get_if<ShowPage>(&action)) {
        std::string html = a->failure ? description.failure_page(*a->failure, a->next_try)
                                      : description.stopped_page;
        webkit_web_view_load_html(m_view, html.c_str(), nullptr);
    } else if (auto* a = std::get_if<Load>(&action)) {
        webkit_web_view_load_uri(m_view, a->uri.c_str());
    } else if (auto* a = std::get_if<ReadBody>(&action)) {
        read_body(a->uri);
    } else if (std::holds_alternative<ShowBar>(action)) {
        show_unresponsive_bar();
    } else if (std::holds_alternative<HideBar>(action)) {
        hide_bar(m_bar);
    } else if (std::holds_alternative<ShowCrashBar>(action)) {
        gtk_widget_show(m_crash_bar);
        announce(m_crash_bar, description.crash_reload_message);
    } else if (std::holds_alternative<HideCrashBar>(action)) {
        hide_bar(m_crash_bar);
    } else if (std::holds_alternative<ShowLoading>(action)) {
        set_loading_visible(m_loading, true);
        announce(m_loading, description.loading_label);
    } else if (std::holds_alternative<HideLoading>(action)) {
        set_loading_visible(m_loading, false);
    } else if (std::holds_alternative<WatchNetwork>(action)) {
        // Set up on first need: making the monitor costs start-up time.
        GNetworkMonitor* monitor = g_network_monitor_get_default();
        m_connections.connect(monitor, "network-changed", on_network_changed, this);
    } else if (std::holds_alternative<EndProcess>(action)) {
        webkit_web_view_terminate_web_process(m_view);
    } else if (auto* a = std::get_if<Tell>(&action)) {
        if (description.on_event)
            description.on_event(a->event);
    }
}

void Recovery::show_unresponsive_bar()
{
    gtk_widget_show(m_bar);
    announce(m_bar, m_machine.description().unresponsive_message);
    // The frozen page cannot pass keys on, so the keyboard moves to the bar, with the
    // buttons' access keys underlined.
    gtk_widget_grab_focus(m_wait_button);
    GtkWidget* toplevel = gtk_widget_get_toplevel(m_bar);
    if (GTK_IS_WINDOW(toplevel))
        gtk_window_set_mnemonics_visible(GTK_WINDOW(toplevel), TRUE);
}

void Recovery::watch_keys(GtkWindow* window)
{
    m_connections.connect(window, "key-press-event", on_window_key, this);
}

gboolean Recovery::on_window_key(GtkWidget*, GdkEventKey* event, gpointer data) noexcept
{
    // Before the page: a frozen page never hands a key back. As in browsers, F6 goes from the
    // page to the bar; with the bar gone it is the page's again.
    return base::guarded("a key press", [&]() -> gboolean {
        auto* self = static_cast<Recovery*>(data);
        if (event->keyval != GDK_KEY_F6 || (event->state & gtk_accelerator_get_default_mod_mask())
            || !gtk_widget_get_visible(self->m_bar))
            return FALSE;
        gtk_widget_grab_focus(self->m_wait_button);
        return TRUE;
    });
}

void Recovery::hide_bar(GtkWidget* bar)
{
    // The keyboard goes back to the page rather than to nowhere.
    GtkWidget* toplevel = gtk_widget_get_toplevel(bar);
    GtkWidget* focus
        = GTK_IS_WINDOW(toplevel) ? gtk_window_get_focus(GTK_WINDOW(toplevel)) : nullptr;
    bool had_focus = focus && (focus == bar || gtk_widget_is_ancestor(focus, bar));
    gtk_widget_hide(bar);
    if (had_focus)
        gtk_widget_grab_focus(GTK_WIDGET(m_view));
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
        const std::string& retry_url = self->m_machine.description().retry_url;
        recovery::event::Navigation navigation {
            .to_retry_url = !retry_url.empty() && std::string_view(uri ? uri : "") == retry_url,
            .to_file = is_file_address(uri),
            .from_file = is_file_address(webkit_web_view_get_uri(self->m_view)),
        };
        if (!self->feed(navigation))
            return FALSE;
        webkit_policy_decision_ignore(decision);
        return TRUE;
    });
}

void Recovery::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) noexcept
{
    base::guarded("a recovery load change", [&] {
        auto* self = static_cast<Recovery*>(data);
        switch (event) {
        case WEBKIT_LOAD_STARTED:
            self->feed(recovery::event::LoadStarted {});
            break;
        case WEBKIT_LOAD_COMMITTED:
            self->feed(recovery::event::LoadCommitted {});
            break;
        case WEBKIT_LOAD_FINISHED: {
            WebKitWebResource* resource = webkit_web_view_get_main_resource(self->m_view);
            WebKitURIResponse* response
                = resource ? webkit_web_resource_get_response(resource) : nullptr;
            self->feed(recovery::event::LoadFinished {
                .covered = self->covers(webkit_web_view_get_uri(self->m_view)),
                .status = response ? webkit_uri_response_get_status_code(response) : 0u,
            });
            break;
        }
        case WEBKIT_LOAD_REDIRECTED:
            break;
        }
    });
}

void Recovery::read_body(const std::string& uri)
{
    WebKitWebResource* resource = webkit_web_view_get_main_resource(m_view);
    if (!resource)
        return;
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
        std::string_view body(bytes.get() ? bytes.get() : "", bytes.get() ? length : 0);
        // The engine hands an empty body over as one NUL byte.
        bool empty
            = body.find_first_not_of(std::string_view(" \t\r\n\0", 5)) == std::string_view::npos;
        check->self->feed(recovery::event::BodyRead { check->uri, empty });
    });
}

gboolean Recovery::on_load_failed(
    WebKitWebView*, WebKitLoadEvent, const char* failing_uri, GError* error, gpointer data) noexcept
{
    return base::guarded("a failed load", [&]() -> gboolean {
        auto* self = static_cast<Recovery*>(data);
        recovery::event::LoadFailed failed { .uri = failing_uri && error ? failing_uri : "" };
        // A load replaced by another, a download or a refused navigation is no failure.
        failed.ignorable = !error || error->domain == WEBKIT_POLICY_ERROR
            || error->domain == WEBKIT_DOWNLOAD_ERROR || error->domain == WEBKIT_PLUGIN_ERROR
            || g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED)
            || g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
        failed.covered = !failed.ignorable && self->covers(failing_uri);
        if (failed.covered) {
            if (error->domain == G_TLS_ERROR)
                failed.failure = LoadFailure::insecure;
            else if (!g_network_monitor_get_network_available(g_network_monitor_get_default()))
                failed.failure = LoadFailure::offline;
        }
        return self->feed(failed);
    });
}

gboolean Recovery::on_tls_failed(WebKitWebView*, const char* failing_uri, GTlsCertificate*,
    GTlsCertificateFlags, gpointer data) noexcept
{
    return base::guarded("a failed secure load", [&]() -> gboolean {
        auto* self = static_cast<Recovery*>(data);
        return self->feed(recovery::event::TlsFailed {
            .uri = failing_uri ? failing_uri : "", .covered = self->covers(failing_uri) });
    });
}

void Recovery::on_network_changed(GNetworkMonitor*, gboolean available, gpointer data) noexcept
{
    base::guarded("a network change", [&] {
        static_cast<Recovery*>(data)->feed(recovery::event::NetworkChanged { available != FALSE });
    });
}

void Recovery::on_terminated(
    WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) noexcept
{
    base::guarded("an ended content process", [&] {
        static_cast<Recovery*>(data)->feed(recovery::event::ProcessEnded {
            termination_reason(reason), reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API });
    });
}

void Recovery::on_responsive(GObject*, GParamSpec*, gpointer data) noexcept
{
    base::guarded("a responsiveness change", [&] {
        auto* self = static_cast<Recovery*>(data);
        self->feed(recovery::event::ResponsivenessChanged {
            webkit_web_view_get_is_web_process_responsive(self->m_view) != FALSE });
    });
}

void Recovery::on_bar_response(GtkInfoBar*, gint response, gpointer data) noexcept
{
    base::guarded("the unresponsive page's notice", [&] {
        auto* self = static_cast<Recovery*>(data);
        if (response == kWaitResponse)
            self->feed(recovery::event::BarWait {});
        else if (response == kReloadResponse)
            self->feed(recovery::event::BarReload {});
        else if (response == GTK_RESPONSE_CLOSE)
            self->feed(recovery::event::CrashBarClosed {});
    });
}

} // namespace platform::shell::detail
