// The labels of the page's context menu. The engine's own come from its message catalogue,
// which speaks the user's locale only in part; the shell names every item it keeps itself.
#pragma once

#include <string>

namespace platform::shell {

// "_" marks the mnemonic. English unless the application gives its own.
struct ContextMenuTexts {
    std::string back = "_Back";
    std::string forward = "_Forward";
    std::string stop = "_Stop";
    std::string reload = "_Reload";
    std::string cut = "Cu_t";
    std::string copy = "_Copy";
    std::string paste = "_Paste";
    std::string paste_as_plain_text = "Paste as Plain _Text";
    std::string delete_selection = "_Delete";
    std::string select_all = "Select _All";
    std::string insert_emoji = "Insert _Emoji";
    std::string no_guesses_found = "No Suggestions";
    std::string ignore_spelling = "_Ignore Word";
    std::string copy_link = "Copy _Link Address";
    std::string download_link = "_Download Link";
    std::string copy_image = "Copy _Image";
    std::string download_image = "Download I_mage";
    std::string inspect_element = "Inspect _Element";
};

} // namespace platform::shell
