// Page notifications through the desktop's notification service
// (org.freedesktop.Notifications), with the application's name and icon. Every bus call is
// asynchronous: the GUI thread never waits for the service. A click brings the page's
// window forward and tells the page; closing either side closes the other.
#include <fmt/core.h>

#include <deque>
#include <map>
#include <memory>

#include "platform/shell/internal.hpp"

namespace platform::shell::detail {

namespace {

constexpr const char* kService = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";
constexpr const char* kInterface = "org.freedesktop.Notifications";
// In milliseconds, so ten seconds. A call that runs out ends in its callback with an error: for
// Notify that reaches failed(), for GetCapabilities it only leaves markup off.
constexpr int kCallTimeoutMs = 10'000;

// A notification waiting for the bus and the capabilities. It holds its own reference, so the
// notification outlives the signal handler that delivered it.
struct Queued {
    ApplicationImpl* app;
    std::uint64_t window_id;
    glib::GRef<WebKitNotification> notification;
};

// A notification the service has accepted. The window is kept by id, not by pointer, because it
// may be gone by the time of a click.
struct Shown {
    std::uint64_t window_id;
    glib::GRef<WebKitNotification> notification;
    glib::SignalConnection closed;
};

// Start-up runs show, on_bus, on_capabilities, flush; after that show flushes directly. Each send
// ends in on_notified, which files the notification under the service's id, and on_signal and
// on_page_closed work from that map. The callbacks get a bare pointer to this object, so it has to
// outlive every pending call and both signal subscriptions.
class DesktopNotifications {
public:
    void show(ApplicationImpl& app, WindowImpl& window, WebKitNotification* notification)
    {
        m_app = &app;
        // Queued even when the service is ready, so there is one path to send and the order of
        // arrival holds.
        m_queue.push_back(
            { &app, window.id(), glib::GRef<WebKitNotification>::retain(notification) });
        // Of several notifications shown during start-up only the first asks for the bus: exchange
        // returns the old value, false once and then true. The others just wait in the queue.
        if (m_ready)
            flush();
        else if (!std::exchange(m_connecting, true))
            g_bus_get(G_BUS_TYPE_SESSION, nullptr, on_bus, this);
    }

private:
    void failed(std::string_view reason) const
    {
        if (m_app && m_app->options().permissions.on_notification_failed)
            m_app->options().permissions.on_notification_failed(reason);
    }

    static void on_bus(GObject*, GAsyncResult* result, gpointer data) noexcept
    {
        base::guarded("the session bus for notifications", [&] {
            auto* self = static_cast<DesktopNotifications*>(data);
            glib::GErrorPtr error;
            self->m_bus
                = glib::GRef<GDBusConnection>::adopt(g_bus_get_finish(result, error.out_param()));
            // Without a bus the waiting notifications are dropped and reported by one call to
            // failed(). Clearing m_connecting lets the next show() try the bus again.
            if (!self->m_bus) {
                self->m_connecting = false;
                self->m_queue.clear();
                self->failed(error.message());
                return;
            }
            GDBusConnection* bus = self->m_bus.get();
            // Both subscriptions come before the first Notify, so a click or a close cannot arrive
            // unheard.
            g_dbus_connection_signal_subscribe(bus, kService, kInterface, "ActionInvoked", kPath,
                nullptr, G_DBUS_SIGNAL_FLAGS_NONE, on_signal, self, nullptr);
            g_dbus_connection_signal_subscribe(bus, kService, kInterface, "NotificationClosed",
                kPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE, on_signal, self, nullptr);
            // Whether the body may hold markup decides whether page text must be escaped.
            g_dbus_connection_call(bus, kService, kPath, kInterface, "GetCapabilities", nullptr,
                G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr,
                on_capabilities, self);
        });
    }

    static void on_capabilities(GObject* bus, GAsyncResult* result, gpointer data) noexcept
    {
        base::guarded("the notification service's capabilities", [&] {
            auto* self = static_cast<DesktopNotifications*>(data);
            glib::GErrorPtr error;
            GVariant* reply
                = g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), result, error.out_param());
            if (reply) {
                GVariantIter* caps = nullptr;
                g_variant_get(reply, "(as)", &caps);
                const char* cap = nullptr;
                // "&s" borrows each string from the reply, so nothing is freed per turn and the
                // reply must live until the loop ends. One match is enough: "actions",
                // "body-markup", "persistence" gives true, and later names do not reset it.
                while (g_variant_iter_loop(caps, "&s", &cap))
                    self->m_markup = self->m_markup || std::string_view(cap) == "body-markup";
                g_variant_iter_free(caps);
                g_variant_unref(reply);
            }
            // Without an answer the service may still take notifications: try them.
            self->m_ready = true;
            // m_markup has to be settled before this, since send() reads it for each body.
            self->flush();
        });
    }

    void flush()
    {
        while (!m_queue.empty()) {
            Queued next = std::move(m_queue.front());
            // Popped before sending, so the queue no longer holds an entry whose contents were
            // moved out.
            m_queue.pop_front();
            send(std::move(next));
        }
    }

    // Returns a floating variant, which the g_variant_new call in send() takes over; the caller
    // does not unref it.
    GVariant* hints(const ApplicationImpl& app) const
    {
        GVariantBuilder builder;
        g_variant_builder_init(&builder, G_VARIANT_TYPE_VARDICT);
        const auto& entry = app.options().permissions.desktop_entry;
        if (!entry.empty())
            g_variant_builder_add(
                &builder, "{sv}", "desktop-entry", g_variant_new_string(entry.c_str()));
        // The pixels too: an AppImage's icon is rarely installed where the service looks.
        const auto& rgba = app.options().icon_rgba;
        int size = app.options().icon_size;
        // The service reads rows by the stated stride, so the buffer must match the size exactly:
        // for 64 pixels a side, 64 * 64 * 4 = 16384 bytes with rows of 256. If it does not, the
        // hint is left out and the notification still goes.
        if (size > 0 && rgba.size() == std::size_t(size) * size * 4) {
            GVariant* pixels = g_variant_new_fixed_array(
                G_VARIANT_TYPE_BYTE, rgba.data(), rgba.size(), sizeof(std::uint8_t));
            g_variant_builder_add(&builder, "{sv}", "image-data",
                g_variant_new("(iiibii@ay)", size, size, size * 4, TRUE, 8, 4, pixels));
        }
        return g_variant_builder_end(&builder);
    }

    // What on_notified needs after the call returns; it also keeps the notification referenced
    // while the service answers.
    struct Sending {
        DesktopNotifications* self;
        Queued queued;
    };

    void send(Queued queued)
    {
        WebKitNotification* notification = queued.notification.get();
        const char* title = webkit_notification_get_title(notification);
        const char* body = webkit_notification_get_body(notification);
        // Stays null when the service takes plain text; escaping then would show the entities to
        // the user.
        glib::GCharPtr escaped(m_markup ? g_markup_escape_text(body ? body : "", -1) : nullptr);
        const char* actions[] = { "default", "", nullptr };
        const auto& options = queued.app->options();
        // The 0 replaces no earlier notification and the -1 leaves the expiry to the service. The
        // strings are copied into the variant, so `queued` may be moved away afterwards.
        GVariant* args = g_variant_new("(susss^as@a{sv}i)", options.app_name.c_str(), 0u,
            options.permissions.desktop_entry.c_str(), title ? title : "",
            escaped ? escaped.get() : (body ? body : ""), actions, hints(*queued.app), -1);
        // Ownership of the Sending passes through the C callback as a raw pointer, and on_notified
        // takes it back.
        g_dbus_connection_call(m_bus.get(), kService, kPath, kInterface, "Notify", args,
            G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, on_notified,
            std::make_unique<Sending>(Sending { this, std::move(queued) }).release());
    }

    static void on_notified(GObject* bus, GAsyncResult* result, gpointer data) noexcept
    {
        base::guarded("a shown notification", [&] {
            // Owned again from the first line, so the failure return below frees it too.
            std::unique_ptr<Sending> sending(static_cast<Sending*>(data));
            auto* self = sending->self;
            glib::GErrorPtr error;
            GVariant* reply
                = g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), result, error.out_param());
            if (!reply) {
                self->failed(error.message());
                return;
            }
            guint32 id = 0;
            g_variant_get(reply, "(u)", &id);
            g_variant_unref(reply);
            // Read before the reference moves into the map; the signal connection below still
            // needs the pointer.
            WebKitNotification* notification = sending->queued.notification.get();
            auto& shown = self->m_shown[id];
            shown.window_id = sending->queued.window_id;
            shown.notification = std::move(sending->queued.notification);
            // The page closed it (notification.close(), or a newer one with the same tag).
            shown.closed = glib::SignalConnection(notification,
                g_signal_connect(notification, "closed", G_CALLBACK(on_page_closed), self));
        });
    }

    // The map is keyed by the service's id, so the notification is looked up by pointer. One that
    // is not in the map is ignored.
    static void on_page_closed(WebKitNotification* notification, gpointer data) noexcept
    {
        base::guarded("a closed notification", [&] {
            auto* self = static_cast<DesktopNotifications*>(data);
            for (auto it = self->m_shown.begin(); it != self->m_shown.end(); ++it) {
                if (it->second.notification.get() != notification)
                    continue;
                // No callback, so the outcome is not looked at. The entry leaves the map when the
                // service answers with NotificationClosed.
                g_dbus_connection_call(self->m_bus.get(), kService, kPath, kInterface,
                    "CloseNotification", g_variant_new("(u)", it->first), nullptr,
                    G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, nullptr, nullptr);
                // Not erased here: this runs inside the notification's own signal.
                it->second.closed = {};
                return;
            }
        });
    }

    static void on_signal(GDBusConnection*, const char*, const char*, const char*,
        const char* signal, GVariant* parameters, gpointer data) noexcept
    {
        base::guarded("a notification signal", [&] {
            auto* self = static_cast<DesktopNotifications*>(data);
            guint32 id = 0;
            // The type is checked before unpacking, because g_variant_get with a format that does
            // not fit is a programming error in GLib.
            if (std::string_view(signal) == "ActionInvoked"
                && g_variant_is_of_type(parameters, G_VARIANT_TYPE("(us)"))) {
                const char* action = nullptr;
                g_variant_get(parameters, "(u&s)", &id, &action);
                auto it = self->m_shown.find(id);
                // Signals may concern ids that are not in the map; those are ignored. "default" is
                // the action name send() offers.
                if (it == self->m_shown.end() || std::string_view(action) != "default")
                    return;
                // The window may have closed meanwhile; the page's notification is told of the
                // click either way. The entry stays until NotificationClosed.
                if (auto* window = self->m_app->find_by_id(it->second.window_id))
                    window->focus();
                webkit_notification_clicked(it->second.notification.get());
            } else if (std::string_view(signal) == "NotificationClosed"
                && g_variant_is_of_type(parameters, G_VARIANT_TYPE("(uu)"))) {
                g_variant_get(parameters, "(uu)", &id, nullptr);
                // Extracted, not erased, so the notification stays alive for the calls below while
                // the map no longer lists it.
                auto node = self->m_shown.extract(id);
                if (node.empty())
                    return;
                // Disconnected first: closing the notification emits "closed", which would
                // otherwise run on_page_closed for something the service has already closed.
                node.mapped().closed = {};
                webkit_notification_close(node.mapped().notification.get());
            }
        });
    }

    ApplicationImpl* m_app = nullptr;
    glib::GRef<GDBusConnection> m_bus;
    // Stays true once the bus is there; only a failed connection resets it.
    bool m_connecting = false;
    bool m_ready = false;
    bool m_markup = false;
    // Filled by show(), emptied by flush() or by a failed connection.
    std::deque<Queued> m_queue;
    std::map<guint32, Shown> m_shown; // by the service's id
};

} // namespace

// Does not check the origin itself: on_show_notification does so before calling.
void show_desktop_notification(
    ApplicationImpl& app, WindowImpl& window, WebKitNotification* notification)
{
    // One application per process, alive until the process ends.
    static base::NoDestructor<DesktopNotifications> notifications;
    notifications->show(app, window, notification);
}

} // namespace platform::shell::detail
