// The page menu's labels in the user's language: the engine's catalogue leaves most of them
// in English for a Norwegian user.
#include "src/webhost/webhost.hpp"

namespace ledgerkit {

platform::shell::ContextMenuTexts context_menu_texts(Language language)
{
    if (language != Language::norwegian)
        return {};
    return {
        .back = "_Tilbake",
        .forward = "_Fremover",
        .stop = "_Stopp",
        .reload = "_Last inn p\u00e5 nytt",
        .cut = "Klipp _ut",
        .copy = "_Kopier",
        .paste = "_Lim inn",
        .paste_as_plain_text = "Lim inn som _ren tekst",
        .delete_selection = "_Slett",
        .select_all = "Merk _alt",
        .insert_emoji = "Sett inn _emoji",
        .no_guesses_found = "Ingen forslag",
        .ignore_spelling = "_Ignorer ordet",
        .copy_link = "Kopier _lenkeadresse",
        .download_link = "Last _ned lenke",
        .copy_image = "Kopier _bilde",
        .download_image = "Last ned b_ilde",
        .inspect_element = "Inspiser _element",
    };
}

} // namespace ledgerkit
