/*
 * Builds real WebKitGTK context menus from stock actions, has trim_context_menu edit them in place
 * and reads back what is left. The first test compares plain lists of actions, the second also
 * labels and enabled states, and the last covers a menu that ends up empty. The function's result
 * tells whether there is still something to show, so both the result and the menu's contents are
 * checked. No web view is needed, since the menus are made by hand.
 */
#include <gtest/gtest.h>

#include "platform/shell/internal.hpp"

namespace platform::shell::detail {
namespace {

// Stands for a separator in the lists below, so that a whole menu can be written as one list of
// actions. No real item in the cases may use this action, or it would be built as a separator.
constexpr auto kSeparator = WEBKIT_CONTEXT_MENU_ACTION_NO_ACTION;

// Adopts the reference that webkit_context_menu_new hands over instead of adding a second one,
// which would leak the menu. The items start with floating references, which the menu takes over
// as they are appended.
glib::GRef<WebKitContextMenu> menu_of(std::initializer_list<WebKitContextMenuAction> actions)
{
    auto menu = glib::GRef<WebKitContextMenu>::adopt(webkit_context_menu_new());
    for (auto action : actions)
        webkit_context_menu_append(menu.get(),
            action == kSeparator ? webkit_context_menu_item_new_separator()
                                 : webkit_context_menu_item_new_from_stock_action(action));
    return menu;
}

// Turns a menu back into the notation menu_of takes, in menu order. The GList belongs to the menu
// and must not be freed here.
std::vector<WebKitContextMenuAction> actions_of(WebKitContextMenu* menu)
{
    std::vector<WebKitContextMenuAction> actions;
    for (GList* it = webkit_context_menu_get_items(menu); it; it = it->next) {
        auto* item = WEBKIT_CONTEXT_MENU_ITEM(it->data);
        // Separators are asked about first, so the result does not depend on which stock action a
        // separator reports.
        actions.push_back(webkit_context_menu_item_is_separator(item)
                ? kSeparator
                : webkit_context_menu_item_get_stock_action(item));
    }
    return actions;
}

TEST(ContextMenu, KeepsWhatAnAppNeedsWithSeparatorsOnlyBetweenGroups)
{
    // In the first case both open actions and the inspector go, and the separators round them go
    // too, leaving two items and no separator. In the second, two neighbouring separators become
    // one. In the third, thirteen entries become ten: "Learn Spelling", the Unicode entry and the
    // separator before that entry go, while the one after "Ignore Spelling" stays because items
    // remain on both sides.
    struct Case {
        std::initializer_list<WebKitContextMenuAction> offered;
        bool developer_tools;
        std::vector<WebKitContextMenuAction> kept;
    } cases[] = {
        // A link: opening it raw goes, copying and saving it stay.
        { { WEBKIT_CONTEXT_MENU_ACTION_OPEN_LINK,
              WEBKIT_CONTEXT_MENU_ACTION_OPEN_LINK_IN_NEW_WINDOW, kSeparator,
              WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_LINK_TO_DISK,
              WEBKIT_CONTEXT_MENU_ACTION_COPY_LINK_TO_CLIPBOARD, kSeparator,
              WEBKIT_CONTEXT_MENU_ACTION_INSPECT_ELEMENT },
            false,
            { WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_LINK_TO_DISK,
                WEBKIT_CONTEXT_MENU_ACTION_COPY_LINK_TO_CLIPBOARD } },
        // The page: history and reload, and the inspector only for a developer.
        { { WEBKIT_CONTEXT_MENU_ACTION_GO_BACK, WEBKIT_CONTEXT_MENU_ACTION_GO_FORWARD,
              WEBKIT_CONTEXT_MENU_ACTION_RELOAD, kSeparator, kSeparator,
              WEBKIT_CONTEXT_MENU_ACTION_INSPECT_ELEMENT },
            true,
            { WEBKIT_CONTEXT_MENU_ACTION_GO_BACK, WEBKIT_CONTEXT_MENU_ACTION_GO_FORWARD,
                WEBKIT_CONTEXT_MENU_ACTION_RELOAD, kSeparator,
                WEBKIT_CONTEXT_MENU_ACTION_INSPECT_ELEMENT } },
        // A misspelt word in a text field: the guesses, then editing; "Learn Spelling" (never
        // enabled: the engine keeps no personal dictionary) goes.
        { { WEBKIT_CONTEXT_MENU_ACTION_SPELLING_GUESS, WEBKIT_CONTEXT_MENU_ACTION_SPELLING_GUESS,
              kSeparator, WEBKIT_CONTEXT_MENU_ACTION_IGNORE_SPELLING,
              WEBKIT_CONTEXT_MENU_ACTION_LEARN_SPELLING, kSeparator, WEBKIT_CONTEXT_MENU_ACTION_CUT,
              WEBKIT_CONTEXT_MENU_ACTION_COPY, WEBKIT_CONTEXT_MENU_ACTION_PASTE, kSeparator,
              WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL, kSeparator,
              WEBKIT_CONTEXT_MENU_ACTION_UNICODE },
            false,
            { WEBKIT_CONTEXT_MENU_ACTION_SPELLING_GUESS, WEBKIT_CONTEXT_MENU_ACTION_SPELLING_GUESS,
                kSeparator, WEBKIT_CONTEXT_MENU_ACTION_IGNORE_SPELLING, kSeparator,
                WEBKIT_CONTEXT_MENU_ACTION_CUT, WEBKIT_CONTEXT_MENU_ACTION_COPY,
                WEBKIT_CONTEXT_MENU_ACTION_PASTE, kSeparator,
                WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL } },
    };
    for (const auto& c : cases) {
        auto menu = menu_of(c.offered);
        EXPECT_TRUE(trim_context_menu(menu.get(), c.developer_tools));
        // Compares order as well as content: trimming must not rearrange what it keeps.
        EXPECT_EQ(actions_of(menu.get()), c.kept);
    }
}

// Reads the label through the item's old GtkAction, because a GAction has no label. A null label
// becomes an empty string, as std::string cannot be built from null.
std::string label_of(WebKitContextMenuItem* item)
{
    // GtkAction is deprecated in GTK 3; the pair of macros silences the warnings for this call
    // alone.
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    const char* label = gtk_action_get_label(webkit_context_menu_item_get_action(item));
    G_GNUC_END_IGNORE_DEPRECATIONS
    return label ? label : "";
}

TEST(ContextMenu, KeptItemsTakeTheShellsLabelsAndStayAsEnabledAsTheEnginesWere)
{
    // Only three texts are replaced, one for each kept item that should be renamed. The underscore
    // marks the mnemonic letter, so it has to reach the label unchanged.
    ContextMenuTexts texts;
    texts.back = "_Tilbake";
    texts.paste = "_Lim inn";
    texts.copy_link = "Kopier _lenkeadresse";
    auto menu = glib::GRef<WebKitContextMenu>::adopt(webkit_context_menu_new());
    // Carries its own label because the suggested word is the label; a shell text here would lose
    // the suggestion.
    auto* guess = webkit_context_menu_item_new_from_stock_action_with_label(
        WEBKIT_CONTEXT_MENU_ACTION_SPELLING_GUESS, "receive");
    auto* back = webkit_context_menu_item_new_from_stock_action(WEBKIT_CONTEXT_MENU_ACTION_GO_BACK);
    auto* paste = webkit_context_menu_item_new_from_stock_action(WEBKIT_CONTEXT_MENU_ACTION_PASTE);
    auto* link = webkit_context_menu_item_new_from_stock_action(
        WEBKIT_CONTEXT_MENU_ACTION_COPY_LINK_TO_CLIPBOARD);
    auto* stop = webkit_context_menu_item_new_from_stock_action(WEBKIT_CONTEXT_MENU_ACTION_STOP);
    auto* ignore = webkit_context_menu_item_new_from_stock_action(
        WEBKIT_CONTEXT_MENU_ACTION_IGNORE_SPELLING);
    // Nothing in the history, nothing to paste, nothing loading, no word selected: the engine
    // offers all four greyed. The last two would do nothing at all, so they go.
    for (auto* item : { back, paste, stop, ignore }) {
        // Only a GSimpleAction can be switched off from outside, so the test stops here if the
        // engine's item has another kind of action.
        ASSERT_TRUE(G_IS_SIMPLE_ACTION(webkit_context_menu_item_get_gaction(item)));
        g_simple_action_set_enabled(
            G_SIMPLE_ACTION(webkit_context_menu_item_get_gaction(item)), FALSE);
    }
    // Items that will go stand between items that will stay, so the result also shows that
    // removing one does not skip or reorder its neighbours. The link was not greyed and must come
    // out enabled.
    for (auto* item : { guess, ignore, back, stop, paste, link })
        webkit_context_menu_append(menu.get(), item);

    ASSERT_TRUE(trim_context_menu(menu.get(), false, texts));

    // Gathers what is checked for each item; the defaulted comparison lets the two vectors be
    // compared in one step, order included.
    struct Seen {
        WebKitContextMenuAction action;
        std::string label;
        bool enabled;
        bool operator==(const Seen&) const = default;
    };
    std::vector<Seen> seen;
    for (GList* it = webkit_context_menu_get_items(menu.get()); it; it = it->next) {
        auto* item = WEBKIT_CONTEXT_MENU_ITEM(it->data);
        // The comparison with FALSE gives a real bool; a gboolean is an int, which braces would
        // refuse to narrow.
        seen.push_back({ webkit_context_menu_item_get_stock_action(item), label_of(item),
            g_action_get_enabled(webkit_context_menu_item_get_gaction(item)) != FALSE });
    }
    // The guess keeps its word (it is what the engine puts in the text).
    std::vector<Seen> expected {
        { WEBKIT_CONTEXT_MENU_ACTION_SPELLING_GUESS, "receive", true },
        { WEBKIT_CONTEXT_MENU_ACTION_GO_BACK, "_Tilbake", false },
        { WEBKIT_CONTEXT_MENU_ACTION_PASTE, "_Lim inn", false },
        { WEBKIT_CONTEXT_MENU_ACTION_COPY_LINK_TO_CLIPBOARD, "Kopier _lenkeadresse", true },
    };
    // Back and Paste are still there but greyed, with the shell's labels: trimming renames them
    // without enabling them. Stop and "Ignore Spelling" are gone because they were disabled; the
    // first test shows the latter staying when it is enabled.
    EXPECT_EQ(seen, expected);
}

TEST(ContextMenu, AMenuWithNothingLeftIsNotShown)
{
    // Neither item survives without developer tools, and a separator alone does not count as
    // something to show.
    auto menu = menu_of({ WEBKIT_CONTEXT_MENU_ACTION_OPEN_IMAGE_IN_NEW_WINDOW, kSeparator,
        WEBKIT_CONTEXT_MENU_ACTION_INSPECT_ELEMENT });
    // False tells the caller not to open the menu, and the separator has gone as well, so nothing
    // is left in it.
    EXPECT_FALSE(trim_context_menu(menu.get(), false));
    EXPECT_TRUE(actions_of(menu.get()).empty());
}

} // namespace
} // namespace platform::shell::detail
