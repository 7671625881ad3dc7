// Permission requests are answered at once and never left to the engine's default, which
// denies silently as if the user had said no. Notifications of the one trusted origin are
// granted before any page asks, so Notification.permission reads "granted" there from the
// first page on.
#include <fmt/core.h>

#include "platform/shell/internal.hpp"

namespace platform::shell {

std::string_view permission_kind_name(PermissionKind kind)
{
    switch (kind) {
    case PermissionKind::notifications:
        return "notifications";
    case PermissionKind::geolocation:
        return "geolocation";
    case PermissionKind::camera:
        return "camera";
    case PermissionKind::microphone:
        return "microphone";
    case PermissionKind::camera_and_microphone:
        return "camera and microphone";
    case PermissionKind::screen_capture:
        return "screen capture";
    case PermissionKind::pointer_lock:
        return "pointer lock";
    case PermissionKind::clipboard_read:
        return "clipboard read";
    case PermissionKind::device_info:
        return "device list";
    case PermissionKind::media_key_system:
        return "media keys";
    case PermissionKind::website_data_access:
        return "storage access";
    case PermissionKind::media_plugins:
        return "media plugin installation";
    case PermissionKind::other:
        break;
    }
    return "unknown permission";
}

namespace detail {

namespace {

PermissionKind kind_of(WebKitPermissionRequest* request)
{
    if (WEBKIT_IS_NOTIFICATION_PERMISSION_REQUEST(request))
        return PermissionKind::notifications;
    if (WEBKIT_IS_GEOLOCATION_PERMISSION_REQUEST(request))
        return PermissionKind::geolocation;
    if (WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request)) {
        auto* media = WEBKIT_USER_MEDIA_PERMISSION_REQUEST(request);
        if (webkit_user_media_permission_is_for_display_device(media))
            return PermissionKind::screen_capture;
        bool audio = webkit_user_media_permission_is_for_audio_device(media);
        bool video = webkit_user_media_permission_is_for_video_device(media);
        if (audio && video)
            return PermissionKind::camera_and_microphone;
        return video ? PermissionKind::camera : PermissionKind::microphone;
    }
    if (WEBKIT_IS_POINTER_LOCK_PERMISSION_REQUEST(request))
        return PermissionKind::pointer_lock;
    if (WEBKIT_IS_CLIPBOARD_PERMISSION_REQUEST(request))
        return PermissionKind::clipboard_read;
    if (WEBKIT_IS_DEVICE_INFO_PERMISSION_REQUEST(request))
        return PermissionKind::device_info;
    if (WEBKIT_IS_MEDIA_KEY_SYSTEM_PERMISSION_REQUEST(request))
        return PermissionKind::media_key_system;
    if (WEBKIT_IS_WEBSITE_DATA_ACCESS_PERMISSION_REQUEST(request))
        return PermissionKind::website_data_access;
    if (WEBKIT_IS_INSTALL_MISSING_MEDIA_PLUGINS_PERMISSION_REQUEST(request))
        return PermissionKind::media_plugins;
    return PermissionKind::other;
}

// The origin of the page the window shows, as the log may name it (no path, no query).
std::string page_origin(const WindowImpl& window)
{
    auto parsed = url::parse(window.url());
    return parsed && parsed->host ? url::serialize_origin(*parsed) : std::string("null");
}

bool may_notify(const ApplicationImpl& app, std::string_view origin)
{
    const auto& trusted = app.options().permissions.notification_origin;
    return !trusted.empty() && origin == trusted;
}

gboolean on_permission_request(
    WebKitWebView*, WebKitPermissionRequest* request, gpointer data) noexcept
{
    return base::guarded("a permission request", [&]() -> gboolean {
        auto* window = static_cast<WindowImpl*>(data);
        PermissionRequest asked { kind_of(request), page_origin(*window) };
        // The engine asks again when the page asks with a user action, even for the granted
        // origin. It does not say which frame asked: a frame inside the web app's page is
        // taken as the web app's; its notifications still show only while the app's page does.
        if (asked.kind == PermissionKind::notifications
            && may_notify(window->app(), asked.origin)) {
            webkit_permission_request_allow(request);
            return TRUE;
        }
        webkit_permission_request_deny(request);
        if (const auto& told = window->app().options().permissions.on_refused)
            told(asked);
        return TRUE;
    });
}

gboolean on_show_notification(
    WebKitWebView*, WebKitNotification* notification, gpointer data) noexcept
{
    return base::guarded("a notification", [&]() -> gboolean {
        auto* window = static_cast<WindowImpl*>(data);
        // The engine checks the permission of the frame that asked; this checks the page too.
        if (may_notify(window->app(), page_origin(*window)))
            show_desktop_notification(window->app(), *window, notification);
        return TRUE; // never the engine's own road
    });
}

void on_initialize_notification_permissions(WebKitWebContext* context, gpointer data) noexcept
{
    base::guarded("the notification permissions", [&] {
        auto* app = static_cast<ApplicationImpl*>(data);
        const auto& trusted = app->options().permissions.notification_origin;
        if (trusted.empty())
            return;
        WebKitSecurityOrigin* origin = webkit_security_origin_new_for_uri(trusted.c_str());
        GList* allowed = g_list_append(nullptr, origin);
        webkit_web_context_initialize_notification_permissions(context, allowed, nullptr);
        g_list_free(allowed);
        webkit_security_origin_unref(origin);
    });
}

// The dictionaries cost the GUI thread a good part of a second and tens of MiB (Bokmål), so
// they are loaded when a page first takes an editing focus, not before the first page.
// Nothing typed goes unchecked: continuous checking is on from the start, and the message
// from the focus comes over the same connection as, and so before, any request to check
// what is typed into the field. Keys typed while the dictionaries load wait in the queue.
constexpr const char* kSpellingWorld = "ledgerkit-spelling";
constexpr const char* kEditingMessage = "editing";
constexpr std::string_view kEditingScript = R"js((() => {
  const editable = (node) => node instanceof HTMLTextAreaElement
    || node instanceof HTMLInputElement || (node instanceof HTMLElement && node.isContentEditable);
  const focused = (event) => {
    if (!editable(event.target))
      return;
    window.removeEventListener('focusin', focused, true);
    window.webkit.messageHandlers.editing.postMessage(null);
  };
  window.addEventListener('focusin', focused, true);
})();)js";

void on_editing(WebKitUserContentManager*, gpointer, gpointer data) noexcept
{
    base::guarded("the spelling dictionaries", [&] {
        auto* app = static_cast<ApplicationImpl*>(data);
        if (!app->first_edit())
            return;
        std::vector<const char*> names;
        for (const auto& language : app->options().permissions.spelling_languages)
            names.push_back(language.c_str());
        names.push_back(nullptr);
        // Languages without an installed dictionary are left out by the engine.
        webkit_web_context_set_spell_checking_languages(app->context(), names.data());
    });
}

} // namespace

void set_up_page_permissions(ApplicationImpl& app, WebKitWebContext* context)
{
    g_signal_connect(context, "initialize-notification-permissions",
        G_CALLBACK(on_initialize_notification_permissions), &app);
    if (!app.options().permissions.spelling_languages.empty())
        webkit_web_context_set_spell_checking_enabled(context, TRUE);
}

void load_dictionaries_on_first_edit(ApplicationImpl& app, WebKitUserContentManager* manager)
{
    if (app.options().permissions.spelling_languages.empty())
        return;
    g_signal_connect(manager, fmt::format("script-message-received::{}", kEditingMessage).c_str(),
        G_CALLBACK(on_editing), &app);
    webkit_user_content_manager_register_script_message_handler_in_world(
        manager, kEditingMessage, kSpellingWorld);
    // In a world of its own: pages neither see the handler nor stop the listener.
    WebKitUserScript* script = webkit_user_script_new_for_world(std::string(kEditingScript).c_str(),
        WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
        kSpellingWorld, nullptr, nullptr);
    webkit_user_content_manager_add_script(manager, script);
    webkit_user_script_unref(script);
}

void watch_page_permissions(WindowImpl& window, glib::Connections& connections)
{
    WebKitWebView* view = window.web_view();
    connections.connect(view, "permission-request", on_permission_request, &window);
    connections.connect(view, "show-notification", on_show_notification, &window);
}

} // namespace detail
} // namespace platform::shell
