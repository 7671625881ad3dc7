#include "platform/shell/internal.hpp"

namespace platform::shell::detail {

namespace {

// What an app window's menu offers: history, editing, spelling, links and images to copy or
// save. Opening things in new raw windows, media and font controls and the like go, and so
// does "Learn Spelling": the engine keeps no personal dictionary, so it is never enabled.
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

// Items that are only worth showing when they can act: Stop when nothing loads, Ignore
// with no word selected. Greyed history and editing items stay, as in any text menu.
bool needs_enabled(WebKitContextMenuAction action)
{
    return action == WEBKIT_CONTEXT_MENU_ACTION_STOP
        || action == WEBKIT_CONTEXT_MENU_ACTION_IGNORE_SPELLING;
}

// The shell's name for a kept item; none for a spelling guess, whose label is the word.
const std::string* label_of(WebKitContextMenuAction action, const ContextMenuTexts& texts)
{
    switch (action) {
    case WEBKIT_CONTEXT_MENU_ACTION_GO_BACK:
        return &texts.back;
    case WEBKIT_CONTEXT_MENU_ACTION_GO_FORWARD:
        return &texts.forward;
    case WEBKIT_CONTEXT_MENU_ACTION_STOP:
        return &texts.stop;
    case WEBKIT_CONTEXT_MENU_ACTION_RELOAD:
        return &texts.reload;
    case WEBKIT_CONTEXT_MENU_ACTION_CUT:
        return &texts.cut;
    case WEBKIT_CONTEXT_MENU_ACTION_COPY:
        return &texts.copy;
    case WEBKIT_CONTEXT_MENU_ACTION_PASTE:
        return &texts.paste;
    case WEBKIT_CONTEXT_MENU_ACTION_PASTE_AS_PLAIN_TEXT:
        return &texts.paste_as_plain_text;
    case WEBKIT_CONTEXT_MENU_ACTION_DELETE:
        return &texts.delete_selection;
    case WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL:
        return &texts.select_all;
    case WEBKIT_CONTEXT_MENU_ACTION_INSERT_EMOJI:
        return &texts.insert_emoji;
    case WEBKIT_CONTEXT_MENU_ACTION_NO_GUESSES_FOUND:
        return &texts.no_guesses_found;
    case WEBKIT_CONTEXT_MENU_ACTION_IGNORE_SPELLING:
        return &texts.ignore_spelling;
    case WEBKIT_CONTEXT_MENU_ACTION_COPY_LINK_TO_CLIPBOARD:
        return &texts.copy_link;
    case WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_LINK_TO_DISK:
        return &texts.download_link;
    case WEBKIT_CONTEXT_MENU_ACTION_COPY_IMAGE_TO_CLIPBOARD:
        return &texts.copy_image;
    case WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_IMAGE_TO_DISK:
        return &texts.download_image;
    case WEBKIT_CONTEXT_MENU_ACTION_INSPECT_ELEMENT:
        return &texts.inspect_element;
    default:
        return nullptr;
    }
}

bool enabled(WebKitContextMenuItem* item)
{
    GAction* action = webkit_context_menu_item_get_gaction(item);
    return !action || g_action_get_enabled(action);
}

// An item of the same action under the shell's label, as enabled as the engine's was (a
// new stock item starts enabled: Paste with nothing to paste would do nothing).
WebKitContextMenuItem* relabelled(WebKitContextMenuItem* item, const std::string& label)
{
    WebKitContextMenuItem* copy = webkit_context_menu_item_new_from_stock_action_with_label(
        webkit_context_menu_item_get_stock_action(item), label.c_str());
    GAction* action = webkit_context_menu_item_get_gaction(copy);
    if (G_IS_SIMPLE_ACTION(action))
        g_simple_action_set_enabled(G_SIMPLE_ACTION(action), enabled(item));
    return copy;
}

gboolean on_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*,
    gpointer data) noexcept
{
    return base::guarded("a context menu", [&]() -> gboolean {
        auto* window = static_cast<WindowImpl*>(data);
        const auto& options = window->app().options();
        // Nothing left: no menu at all.
        return trim_context_menu(menu, options.developer_tools, options.context_menu) ? FALSE
                                                                                      : TRUE;
    });
}

} // namespace

bool trim_context_menu(WebKitContextMenu* menu, bool developer_tools, const ContextMenuTexts& texts)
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
        auto action = webkit_context_menu_item_get_stock_action(item);
        if (!keep_action(action, developer_tools) || (needs_enabled(action) && !enabled(item))) {
            webkit_context_menu_remove(menu, item);
            continue;
        }
        if (pending_separator) {
            webkit_context_menu_insert(menu, webkit_context_menu_item_new_separator(),
                g_list_index(webkit_context_menu_get_items(menu), item));
            pending_separator = false;
        }
        if (const std::string* label = label_of(action, texts)) {
            webkit_context_menu_insert(menu, relabelled(item, *label),
                g_list_index(webkit_context_menu_get_items(menu), item));
            webkit_context_menu_remove(menu, item);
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
