// What the update cycle shows the user, in English or Norwegian: the prompt that offers a
// new version, the notice after a failed update, and the download progress in the title.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/shell/application.hpp"
#include "src/core/language.hpp"

namespace ledgerkit::updater {

using UpdateLanguage = Language;

struct UpdateTexts {
    std::string_view dialog_title;
    std::string_view prompt_first_line; // {} offered version, {} running version
    std::string_view accept_button;
    std::string_view postpone_button;
    std::string_view failure_notice;
    std::string_view progress_title; // {} percentage
    std::string_view idle_title;
    // The progress bar in the main window beside the title: its accessible name, and its
    // text ({} percentage) when the length is known.
    std::string_view progress_name;
    std::string_view progress_text;
};
const UpdateTexts& texts(UpdateLanguage language);

// The language of the prompt: the program's one rule (src/core/language.hpp).
UpdateLanguage choose_update_language(
    const platform::base::EnvLookup& env = platform::base::process_env);

// A version as the user and the log see it: beyond 64 bytes its middle gives way to "…"
// (a feed can send any length).
std::string shown_version(std::string_view version);

// The first line with both versions, then the notes (trimmed of white space) after a blank
// line when anything is left of them.
std::string compose_prompt_message(UpdateLanguage language, std::string_view offered_version,
    std::string_view running_version, const std::optional<std::string>& notes);

std::string progress_title(UpdateLanguage language, std::uint64_t percent);
std::string progress_text(UpdateLanguage language, std::uint64_t percent);

// The prompt, without blocking: `on_answer` gets true only for "Update and restart"; any other
// way of closing it is false. The main window is its parent when it exists. Any thread.
void show_update_prompt(platform::shell::Application& app, UpdateLanguage language,
    std::string message, std::function<void(bool)> on_answer);

// The error notice, without a parent; `on_closed`, if any, runs on the GUI thread when it
// goes. Any thread.
void show_failure_notice(platform::shell::Application& app, UpdateLanguage language,
    std::function<void()> on_closed = nullptr);

} // namespace ledgerkit::updater
