/*
 * Turns the update cycle's events into wording and dialogs. A language picks one of two constant
 * text tables, and the other functions take their sentences from it, filling in versions or a
 * percentage at run time. The prompt's message is composed separately and passed in ready-made, so
 * showing a dialog involves no formatting. Answers come back through callbacks handed to the
 * dialog call.
 */
#include "src/updater/prompt.hpp"

#include <fmt/core.h>

#include <vector>

#include "platform/shell/dialog.hpp"
#include "platform/text/unicode.hpp"
#include "src/core/config.hpp"

namespace ledgerkit::updater {

namespace {

// The initialisers are positional and must follow the field order of UpdateTexts; two swapped
// strings would still compile.
constexpr UpdateTexts kEnglish {
    "Ledgerkit update available",
    "Ledgerkit {} is ready to install. You have version {}.",
    "Update and restart",
    "Later",
    "The update couldn't be installed. Ledgerkit will try again later.",
    "Ledgerkit \u2013 downloading update ({}%)",
    "Ledgerkit",
    "Downloading update",
    "Downloading update ({}%)",
};

// Placeholders must match the English table in number and order, since both go through the same
// format calls with the same arguments.
constexpr UpdateTexts kNorwegian {
    "Ny versjon av Ledgerkit",
    "Ledgerkit {} er klar til installering. Du har versjon {}.",
    "Oppdater og start p\u00e5 nytt",
    "Senere",
    "Oppdateringen kunne ikke installeres. Ledgerkit pr\u00f8ver igjen senere.",
    "Ledgerkit \u2013 laster ned oppdatering ({} %)",
    "Ledgerkit",
    "Laster ned oppdatering",
    "Laster ned oppdatering ({} %)",
};

} // namespace

std::string shown_version(std::string_view version)
{
    constexpr std::size_t limit = 64;
    if (version.size() <= limit)
        return std::string(version);
    // The ellipsis takes 3 bytes in UTF-8, which leaves 61: up to 30 from the front and 31 from
    // the back.
    constexpr std::size_t kept = limit - std::string_view("\u2026").size();
    return fmt::format("{}\u2026{}", platform::text::utf8_prefix(version, kept / 2),
        platform::text::utf8_suffix(version, kept - kept / 2));
}

const UpdateTexts& texts(UpdateLanguage language)
{
    // Any value other than norwegian falls back to English.
    return language == UpdateLanguage::norwegian ? kNorwegian : kEnglish;
}

UpdateLanguage choose_update_language(const platform::base::EnvLookup& env)
{
    return choose_language(env);
}

std::string compose_prompt_message(UpdateLanguage language, std::string_view offered_version,
    std::string_view running_version, const std::optional<std::string>& notes)
{
    // The pattern is chosen at run time, so fmt cannot check it while compiling; a malformed one
    // throws here.
    std::string message = fmt::format(fmt::runtime(texts(language).prompt_first_line),
        shown_version(offered_version), shown_version(running_version));
    if (notes) {
        // The notes go in as an argument, so braces in them stay plain text.
        if (auto trimmed = platform::text::trim_white_space(*notes); !trimmed.empty())
            message += fmt::format("\n\n{}", trimmed);
    }
    return message;
}

std::string progress_title(UpdateLanguage language, std::uint64_t percent)
{
    return fmt::format(fmt::runtime(texts(language).progress_title), percent);
}

std::string progress_text(UpdateLanguage language, std::uint64_t percent)
{
    return fmt::format(fmt::runtime(texts(language).progress_text), percent);
}

void show_update_prompt(platform::shell::Application& app, UpdateLanguage language,
    std::string message, std::function<void(bool)> on_answer)
{
    const UpdateTexts& t = texts(language);
    platform::shell::MessageDialog dialog { platform::shell::MessageDialog::Kind::info,
        std::string(t.dialog_title), std::move(message),
        { std::string(t.accept_button), std::string(t.postpone_button) },
        std::string(kMainWindowLabel) };
    // Button 0 is the accept button, so the order of the list above matters. An empty choice
    // compares unequal to 0 and gives false.
    platform::shell::show_message_dialog(app, std::move(dialog),
        [on_answer = std::move(on_answer)](
            std::optional<std::size_t> choice) { on_answer(choice == 0u); });
}

void show_failure_notice(
    platform::shell::Application& app, UpdateLanguage language, std::function<void()> on_closed)
{
    const UpdateTexts& t = texts(language);
    platform::shell::show_message_dialog(app,
        { platform::shell::MessageDialog::Kind::error, std::string(t.dialog_title),
            std::string(t.failure_notice), {}, "" },
        [on_closed = std::move(on_closed)](std::optional<std::size_t>) {
            // The default is an empty function, and calling that would throw.
            if (on_closed)
                on_closed();
        });
}

} // namespace ledgerkit::updater
