// What pages may use beyond the page itself: notifications from one origin are shown through
// the desktop's notification service, every other permission request is refused and reported,
// and text fields are spell-checked in the given languages.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::shell {

enum class PermissionKind {
    notifications,
    geolocation,
    camera,
    microphone,
    camera_and_microphone,
    screen_capture,
    pointer_lock,
    clipboard_read,
    device_info,
    media_key_system,
    website_data_access,
    media_plugins,
    other,
};

// How the log names it: "notifications", "geolocation", "pointer lock", ...
std::string_view permission_kind_name(PermissionKind kind);

// A request the shell refused. `origin` is the origin of the page the window shows (the
// engine does not say which frame asked), "null" when it has none.
struct PermissionRequest {
    PermissionKind kind = PermissionKind::other;
    std::string origin;
};

struct PagePermissions {
    // Pages of this origin may show notifications; empty: nobody may.
    std::string notification_origin;
    // The desktop entry's name, also the icon's name, that notifications carry.
    std::string desktop_entry;
    // Dictionary names ("nb_NO", "en_US"); empty: no spell checking.
    std::vector<std::string> spelling_languages;
    // Told of each refused request, GUI thread.
    std::function<void(const PermissionRequest&)> on_refused;
    // Told when the desktop could not show a notification, with the reason, GUI thread.
    std::function<void(std::string_view reason)> on_notification_failed;
};

} // namespace platform::shell
