#include "platform/shell/internal.hpp"

namespace platform::shell::detail {

namespace {

// What an app window's menu offers: history, editing, spelling, links and images to copy or
// save. Opening things in new raw windows, media and font controls and the like go.
bool keep_action(WebKitContextMenuAction action, bool developer_tools)
{
    switch (action) {
    case WEBKIT_CONTEXT_MENU_ACTION_GO_BACK:
    case WEBKIT_CONTEXT_MENU_ACTION_GO_FORWARD:
    case WEBKIT_CONTEXT_MENU_ACTION_STOP:
    case WEBKIT_CONTEXT_MENU_ACTION_RELOAD:
    case WEBKIT_CONTEXT_MENU_ACTION_CUT:
    case WEBKIT_CONTEXT_MENU_ACTION_COPY:
    case WEBKIT_CONTEXT_MENU_ACTION_PASTE:
    case WEBKIT_CONTEXT_MENU_ACTION_PASTE_AS_PLAIN_TEXT:
    case WEBKIT_CONTEXT_MENU_ACTION_DELETE:
    case WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL:
    case WEBKIT_CONTEXT_MENU_ACTION_INSERT_EMOJI:
    case WEBKIT_CONTEXT_MENU_ACTION_SPELLING_GUESS:
    case WEBKIT_CONTEXT_MENU_ACTION_NO_GUESSES_FOUND:
    case WEBKIT_CONTEXT_MENU_ACTION_IGNORE_SPELLING:
    case WEBKIT_CONTEXT_MENU_ACTION_LEARN_SPELLING:
    case WEBKIT_CONTEXT_MENU_ACTION_COPY_LINK_TO_CLIPBOARD:
    case WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_LINK_TO_DISK:
    case WEBKIT_CONTEXT_MENU_ACTION_COPY_IMAGE_TO_CLIPBOARD:
    case WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_IMAGE_TO_DISK:
        return true;
    case WEBKIT_CONTEXT_MENU_ACTION_INSPECT_ELEMENT:
        return developer_tools;
    default:
        return false;
    }
}

gboolean on_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*,
    gpointer data) noexcept
{
    return base::guarded("a context menu", [&]() -> gboolean {
        auto* window = static_cast<WindowImpl*>(data);
        // Nothing left: no menu at all.
        return trim_context_menu(menu, window->app().options().developer_tools) ? FALSE : TRUE;
    });
}

} // namespace

bool trim_context_menu(WebKitContextMenu* menu, bool developer_tools)
{
    // Copied first: removing items changes the list.
    std::vector<WebKitContextMenuItem*> items;
    for (GList* it = webkit_context_menu_get_items(menu); it; it = it->next)
        items.push_back(WEBKIT_CONTEXT_MENU_ITEM(it->data));
    // Separators only between kept groups: none first, last or twice in a row.
    bool pending_separator = false;
    bool any = false;
    for (auto* item : items) {
        if (webkit_context_menu_item_is_separator(item)) {
            pending_separator = any;
            webkit_context_menu_remove(menu, item);
            continue;
        }
        if (!keep_action(webkit_context_menu_item_get_stock_action(item), developer_tools)) {
            webkit_context_menu_remove(menu, item);
            continue;
        }
        if (pending_separator) {
            webkit_context_menu_insert(menu, webkit_context_menu_item_new_separator(),
                g_list_index(webkit_context_menu_get_items(menu), item));
            pending_separator = false;
        }
        any = true;
    }
    return any;
}

void connect_context_menu(WindowImpl& window, glib::Connections& connections)
{
    WebKitWebView* view = window.web_view();
    connections.connect(view, "context-menu", on_context_menu, &window);
}

} // namespace platform::shell::detail
