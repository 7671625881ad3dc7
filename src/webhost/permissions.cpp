#include <fmt/core.h>

#include <set>
#include <utility>

#include "src/core/logging.hpp"
#include "src/webhost/webhost.hpp"

namespace ledgerkit {

std::vector<std::string> spelling_languages(Language language)
{
    // Norwegian users write English words too; English alone needs no second dictionary.
    if (language == Language::norwegian)
        return { "nb_NO", "en_US" };
    return { "en_US" };
}

void log_refused_permission(const platform::shell::PermissionRequest& request)
{
    // Once per kind and origin: a page that keeps asking must not fill the log.
    static std::set<std::pair<platform::shell::PermissionKind, std::string>> told; // GUI thread
    if (told.emplace(request.kind, request.origin).second)
        LK_INFO(kLogTarget, "refused the {} permission to {}",
            platform::shell::permission_kind_name(request.kind), request.origin);
}

platform::shell::PagePermissions page_permissions(const Config& config, Language language)
{
    platform::shell::PagePermissions permissions;
    permissions.notification_origin = config.web_app_origin();
    permissions.desktop_entry = std::string(kDesktopEntry);
    permissions.spelling_languages = spelling_languages(language);
    permissions.on_refused = log_refused_permission;
    permissions.on_notification_failed = [](std::string_view reason) {
        LK_WARN(kLogTarget, "a notification could not be shown: {}", reason);
    };
    return permissions;
}

} // namespace ledgerkit
