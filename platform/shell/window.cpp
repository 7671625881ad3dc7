#include <fmt/core.h>
#include <libsoup/soup.h>

#include <algorithm>

#include "platform/shell/internal.hpp"

#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif

namespace platform::shell::detail {

namespace {

constexpr const char* kWindowKey = "ledgerkit-shell-window";

void add_script(WebKitUserContentManager* manager, const std::string& source,
    WebKitUserContentInjectedFrames frames)
{
    WebKitUserScript* script = webkit_user_script_new(
        source.c_str(), frames, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(manager, script);
    webkit_user_script_unref(script);
}

} // namespace

WindowImpl::WindowImpl(ApplicationImpl& app, std::uint64_t id, WindowDescription description)
    : m_app(app)
    , m_id(id)
    , m_description(std::move(description))
{
}

WindowImpl::~WindowImpl()
{
    m_recovery.reset();
    m_connections.disconnect_all();
    m_find_bar.reset();
    if (m_view)
        g_object_set_data(G_OBJECT(m_view), kWindowKey, nullptr);
    if (m_window)
        gtk_widget_destroy(m_window);
}

WindowImpl* WindowImpl::from_web_view(WebKitWebView* view)
{
    return view ? static_cast<WindowImpl*>(g_object_get_data(G_OBJECT(view), kWindowKey)) : nullptr;
}

std::expected<void, std::string> WindowImpl::create(
    WebKitWebContext* context, GdkPixbuf* icon, const std::vector<std::string>& plugin_scripts)
{
    auto* companion = static_cast<WindowImpl*>(m_description.companion_of);
    if (companion && companion->m_view) {
        // Shares the opener's content manager and settings, so the scripts and the bridge
        // come along and the page keeps its opener.
        m_view = WEBKIT_WEB_VIEW(webkit_web_view_new_with_related_view(companion->m_view));
    } else {
        auto manager
            = glib::GRef<WebKitUserContentManager>::adopt(webkit_user_content_manager_new());
        for (const auto& script : m_description.startup_scripts)
            add_script(manager.get(), script, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME);
        // Every frame may call the bridge; the bridge itself decides who may do what.
        add_script(
            manager.get(), std::string(kBridgeScript), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES);
        for (const auto& script : plugin_scripts)
            add_script(manager.get(), script, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME);
        add_script(
            manager.get(), std::string(kHistoryKeysScript), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME);
        load_dictionaries_on_first_edit(m_app, manager.get());
        auto settings = glib::GRef<WebKitSettings>::adopt(webkit_settings_new());
        // The new-window policy is the gate for popups, not WebKit's gesture heuristic.
        webkit_settings_set_javascript_can_open_windows_automatically(settings.get(), TRUE);
        webkit_settings_set_enable_developer_extras(
            settings.get(), m_app.options().developer_tools);
        m_view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
            "user-content-manager", manager.get(), "settings", settings.get(), nullptr));
    }
    if (!m_view)
        return std::unexpected(std::string("the web view could not be created"));
    g_object_set_data(G_OBJECT(m_view), kWindowKey, this);

    m_window = new_shell_toplevel();
    if (!m_window)
        return std::unexpected(std::string("the window could not be created"));
    GtkWindow* window = GTK_WINDOW(m_window);
    gtk_window_set_title(window, m_description.title.c_str());
    if (icon)
        gtk_window_set_icon(window, icon);
    if (m_description.inner_size)
        gtk_window_set_default_size(
            window, m_description.inner_size->width, m_description.inner_size->height);
    if (m_description.min_inner_size) {
        gtk_widget_set_size_request(GTK_WIDGET(m_view), m_description.min_inner_size->width,
            m_description.min_inner_size->height);
    }
    if (m_description.position)
        gtk_window_move(window, m_description.position->x, m_description.position->y);
    else if (m_description.centred)
        gtk_window_set_position(window, GTK_WIN_POS_CENTER);
    // Connected first, so that its navigation decisions come before the window's own.
    if (m_description.recovery)
        m_recovery = std::make_unique<Recovery>(m_view, *m_description.recovery);
    GtkWidget* column = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_box_pack_start(
        GTK_BOX(column), m_recovery ? m_recovery->widget() : GTK_WIDGET(m_view), TRUE, TRUE, 0);
    gtk_container_add(GTK_CONTAINER(m_window), column);
    if (m_recovery)
        m_recovery->watch_keys(GTK_WINDOW(m_window));

    m_connections.connect(m_view, "decide-policy", on_decide_policy, this);
    m_connections.connect(m_view, "create", on_create, this);
    m_connections.connect(m_view, "notify::title", on_title, this);
    m_connections.connect(m_view, "notify::uri", on_uri, this);
    m_connections.connect(m_window, "destroy", on_destroy, this);
    m_connections.connect(m_window, "configure-event", on_configure, this);
    m_connections.connect(m_window, "delete-event", on_delete, this);
    m_connections.connect(m_window, "notify::is-active", on_active, this);
    watch_page_permissions(*this, m_connections);
    // A page's own window.close() must not bypass the navigation guard: ignore WebKit's
    // close request and let pages close through the close address instead.
    m_connections.connect(
        m_view, "close", +[](WebKitWebView*, gpointer) noexcept {}, nullptr);
    connect_keys(*this, m_connections);
    connect_printing(*this, m_connections);
    connect_context_menu(*this, m_connections);

    // Load before the first show: drawing a web view that has nothing to load yet can
    // block the GUI thread for WebKit's 500 ms first-frame timeout.
    if (!companion)
        webkit_web_view_load_uri(m_view, m_description.url.c_str());
    // The find bar slides in above the page. Made once the page is asked for: its icons are
    // the first the icon theme looks up.
    m_find_bar = std::make_unique<FindBar>(m_view, m_app.options().find_bar);
    gtk_box_pack_start(GTK_BOX(column), m_find_bar->widget(), FALSE, FALSE, 0);
    gtk_box_reorder_child(GTK_BOX(column), m_find_bar->widget(), 0);
    gtk_widget_show_all(column);
    // Plugins may still place it: requests made before the window is mapped are where the
    // window system puts it first, with no jump and no move to follow.
    m_app.notify_window(*this, WindowEvent::created);
    gtk_widget_show_all(m_window);
    gtk_widget_grab_focus(GTK_WIDGET(m_view));
    return {};
}

std::string WindowImpl::url() const
{
    const char* uri = m_view ? webkit_web_view_get_uri(m_view) : nullptr;
    return uri ? uri : "";
}

std::string WindowImpl::title() const
{
    const char* title = m_window ? gtk_window_get_title(GTK_WINDOW(m_window)) : nullptr;
    return title ? title : "";
}

void WindowImpl::set_title(std::string_view title)
{
    if (m_window)
        gtk_window_set_title(GTK_WINDOW(m_window), std::string(title).c_str());
}

void WindowImpl::close()
{
    if (m_window)
        gtk_window_close(GTK_WINDOW(m_window));
}

void WindowImpl::unminimize()
{
    if (m_window)
        gtk_window_deiconify(GTK_WINDOW(m_window));
}

void WindowImpl::show()
{
    if (m_window)
        gtk_widget_show(m_window);
}

void WindowImpl::focus()
{
    if (m_window)
        gtk_window_present(GTK_WINDOW(m_window));
}

Size WindowImpl::inner_size() const
{
    if (!m_view)
        return {};
    return { gtk_widget_get_allocated_width(GTK_WIDGET(m_view)),
        gtk_widget_get_allocated_height(GTK_WIDGET(m_view)) };
}

namespace {

int scale_of(GtkWidget* widget)
{
    return std::max(1, gtk_widget_get_scale_factor(widget));
}

// The work area, in logical pixels, of the monitor the window is placed on (or, placed on
// none, the nearest); unmapped, that is where it will first be shown.
std::optional<Size> work_area_of(GtkWidget* window)
{
    int x = 0;
    int y = 0;
    gtk_window_get_position(GTK_WINDOW(window), &x, &y);
    GdkMonitor* monitor = gdk_display_get_monitor_at_point(gtk_widget_get_display(window), x, y);
    if (!monitor)
        return std::nullopt;
    GdkRectangle area;
    gdk_monitor_get_workarea(monitor, &area);
    return Size { area.width, area.height };
}

// Only an X11 window manager says where a window is: Wayland keeps it from the client, and
// GTK then answers 0, 0.
bool has_positions(GtkWidget* window)
{
#ifdef GDK_WINDOWING_X11
    return GDK_IS_X11_DISPLAY(gtk_widget_get_display(window));
#else
    (void)window;
    return false;
#endif
}

std::optional<Position> frame_position(GtkWidget* window)
{
    if (!has_positions(window))
        return std::nullopt;
    // The frame's top-left corner, as gtk_window_move takes it (north-west gravity).
    int x = 0;
    int y = 0;
    gtk_window_get_position(GTK_WINDOW(window), &x, &y);
    int scale = scale_of(window);
    return Position { x * scale, y * scale };
}

} // namespace

WindowSnapshot WindowImpl::snapshot() const
{
    WindowSnapshot snapshot;
    if (!m_window)
        return snapshot;
    GtkWindow* window = GTK_WINDOW(m_window);
    int scale = scale_of(m_window);
    int width = 0;
    int height = 0;
    gtk_window_get_size(window, &width, &height);
    snapshot.inner_size = { width * scale, height * scale };
    snapshot.position = frame_position(m_window);
    GdkWindow* surface = gtk_widget_get_window(m_window);
    unsigned state = surface ? gdk_window_get_state(surface) : 0;
    snapshot.maximized = gtk_window_is_maximized(window) != FALSE;
    snapshot.minimized = (state & GDK_WINDOW_STATE_ICONIFIED) != 0;
    snapshot.fullscreen = (state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
    snapshot.visible = gtk_widget_get_visible(m_window) != FALSE;
    snapshot.decorated = gtk_window_get_decorated(window) != FALSE;
    snapshot.zoom = zoom();
    return snapshot;
}

void WindowImpl::set_decorated(bool decorated)
{
    if (m_window)
        gtk_window_set_decorated(GTK_WINDOW(m_window), decorated);
}

void WindowImpl::move_to(Position position)
{
    if (!m_window)
        return;
    int scale = scale_of(m_window);
    gtk_window_move(GTK_WINDOW(m_window), position.x / scale, position.y / scale);
}

void WindowImpl::set_inner_size(Size size)
{
    if (!m_window)
        return;
    int scale = scale_of(m_window);
    int width = size.width / scale;
    int height = size.height / scale;
    if (width <= 0 || height <= 0)
        return;
    // The display server backs a window with a buffer of its size: a damaged record of 32767 x
    // 32767 would cost it gigabytes. Never more than the monitor's work area, never less than
    // the window's minimum.
    Size least = m_description.min_inner_size.value_or(Size { 1, 1 });
    if (auto area = work_area_of(m_window)) {
        width = std::min(width, std::max(area->width, least.width));
        height = std::min(height, std::max(area->height, least.height));
    }
    width = std::max(width, least.width);
    height = std::max(height, least.height);
    gtk_window_resize(GTK_WINDOW(m_window), width, height);
}

void WindowImpl::maximize()
{
    if (m_window)
        gtk_window_maximize(GTK_WINDOW(m_window));
}

void WindowImpl::set_fullscreen(bool fullscreen)
{
    if (!m_window)
        return;
    if (fullscreen)
        gtk_window_fullscreen(GTK_WINDOW(m_window));
    else
        gtk_window_unfullscreen(GTK_WINDOW(m_window));
}

double WindowImpl::zoom() const
{
    return m_view ? webkit_web_view_get_zoom_level(m_view) : 1.0;
}

void WindowImpl::set_zoom(double level)
{
    if (m_view)
        webkit_web_view_set_zoom_level(m_view, std::clamp(level, kMinZoom, kMaxZoom));
}

void WindowImpl::show_progress(
    std::string_view name, std::string_view text, std::optional<double> fraction)
{
    if (!m_window)
        return;
    if (!m_progress) {
        // Below the page, in the window's column (the find bar above, the page between).
        m_progress = gtk_progress_bar_new();
        gtk_progress_bar_set_show_text(GTK_PROGRESS_BAR(m_progress), TRUE);
        gtk_widget_set_margin_start(m_progress, 12);
        gtk_widget_set_margin_end(m_progress, 12);
        gtk_widget_set_margin_top(m_progress, 6);
        gtk_widget_set_margin_bottom(m_progress, 6);
        gtk_box_pack_end(
            GTK_BOX(gtk_bin_get_child(GTK_BIN(m_window))), m_progress, FALSE, FALSE, 0);
        gtk_widget_show(m_progress);
    }
    atk_object_set_name(gtk_widget_get_accessible(m_progress), std::string(name).c_str());
    gtk_progress_bar_set_text(GTK_PROGRESS_BAR(m_progress), std::string(text).c_str());
    if (fraction)
        gtk_progress_bar_set_fraction(
            GTK_PROGRESS_BAR(m_progress), std::clamp(*fraction, 0.0, 1.0));
    else
        gtk_progress_bar_pulse(GTK_PROGRESS_BAR(m_progress));
}

void WindowImpl::hide_progress()
{
    if (m_progress)
        gtk_widget_destroy(std::exchange(m_progress, nullptr));
}

namespace {

// The origin of the document that asked for a new window, from the Referer the engine set (a
// page cannot set that header itself); for a blob: address without one, the origin the blob
// belongs to (only that origin can make it). Empty when neither tells.
std::string requester_origin(WebKitURIRequest* request, const url::Url& target)
{
    SoupMessageHeaders* headers = webkit_uri_request_get_http_headers(request);
    const char* referer = headers ? soup_message_headers_get_one(headers, "Referer") : nullptr;
    if (auto parsed = url::parse(referer ? referer : ""); parsed && parsed->host)
        return url::serialize_origin(*parsed);
    if (target.scheme == "blob") {
        std::string_view inner(target.text);
        inner.remove_prefix(std::string_view("blob:").size());
        if (auto parsed = url::parse(inner); parsed && parsed->host)
            return url::serialize_origin(*parsed);
    }
    return {};
}

} // namespace

gboolean WindowImpl::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
    WebKitPolicyDecisionType type, gpointer data) noexcept
{
    return base::guarded("a navigation decision", [&]() -> gboolean {
        auto* self = static_cast<WindowImpl*>(data);
        if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION
            || !self->m_description.on_navigation)
            return FALSE;
        WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
            WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        std::string label = self->label(); // the handler may close this window
        if (self->m_description.on_navigation(self->m_app, label, uri ? uri : "")
            == NavigationDecision::cancel) {
            webkit_policy_decision_ignore(decision);
            return TRUE;
        }
        return FALSE;
    });
}

GtkWidget* WindowImpl::on_create(
    WebKitWebView*, WebKitNavigationAction* action, gpointer data) noexcept
{
    return base::guarded("a new-window request", [&]() -> GtkWidget* {
        auto* self = static_cast<WindowImpl*>(data);
        if (!self->m_description.on_new_window)
            return nullptr;
        WebKitURIRequest* uri_request = webkit_navigation_action_get_request(action);
        const char* uri = webkit_uri_request_get_uri(uri_request);
        auto parsed = url::parse(uri ? uri : "");
        if (!parsed)
            return nullptr;
        NewWindowRequest request { *parsed, std::nullopt, std::nullopt, *self,
            webkit_navigation_action_is_user_gesture(action) != FALSE,
            requester_origin(uri_request, *parsed) };
        Window* popup = self->m_description.on_new_window(self->m_app, request);
        auto* impl = static_cast<WindowImpl*>(popup);
        return impl ? GTK_WIDGET(impl->m_view) : nullptr;
    });
}

void WindowImpl::on_uri(GObject*, GParamSpec*, gpointer data) noexcept
{
    auto* self = static_cast<WindowImpl*>(data);
    base::guarded("a page address", [self] { self->m_app.publish_url(self->m_id, self->url()); });
}

void WindowImpl::on_title(GObject*, GParamSpec*, gpointer data) noexcept
{
    base::guarded("a title change", [&] {
        auto* self = static_cast<WindowImpl*>(data);
        if (!self->m_description.on_title_changed)
            return;
        const char* title = webkit_web_view_get_title(self->m_view);
        self->m_description.on_title_changed(*self, title ? title : "");
    });
}

gboolean WindowImpl::on_configure(GtkWidget*, GdkEventConfigure*, gpointer data) noexcept
{
    base::guarded("a window configuration", [&] {
        auto* self = static_cast<WindowImpl*>(data);
        // Configure events also come for resizes and restacking; pass on moves only.
        auto position = frame_position(self->m_window);
        if (!position || self->m_last_position == position)
            return;
        self->m_last_position = position;
        self->m_app.notify_window(*self, WindowEvent::moved);
    });
    return FALSE;
}

gboolean WindowImpl::on_delete(GtkWidget*, GdkEvent*, gpointer data) noexcept
{
    base::guarded("a close request", [&] {
        auto* self = static_cast<WindowImpl*>(data);
        self->m_app.notify_window(*self, WindowEvent::close_requested);
    });
    return FALSE; // go on closing
}

void WindowImpl::on_destroy(GtkWidget*, gpointer data) noexcept
{
    base::guarded("a closing window", [&] {
        auto* self = static_cast<WindowImpl*>(data);
        self->m_recovery.reset();
        self->m_connections.disconnect_all();
        self->m_find_bar.reset();
        if (self->m_view)
            g_object_set_data(G_OBJECT(self->m_view), kWindowKey, nullptr);
        self->m_window = nullptr;
        self->m_view = nullptr;
        self->m_app.forget_window(*self);
    });
}

} // namespace platform::shell::detail
