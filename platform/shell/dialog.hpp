// Message dialogs, and the `dialog` plugin: it routes a page's window.alert and
// window.confirm through the bridge as "plugin:dialog|message" and "plugin:dialog|confirm",
// so whether a page may raise a dialog is the access list's decision, not the page's.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/shell/application.hpp"

namespace platform::shell {

extern const std::string_view kDialogScript;
Plugin dialog_plugin();

struct MessageDialog {
    enum class Kind { info, error };
    Kind kind = Kind::info;
    std::string title; // the window's title and the dialog's headline
    std::string body; // selectable, so the user can copy it
    // Custom buttons in order; empty: the toolkit's own OK button. None is the default
    // button, and the last one has the keyboard focus, so Enter never picks the first.
    std::vector<std::string> buttons;
    std::string parent_label; // the window it belongs to; empty or gone: none
};

// The index of the button chosen, or nullopt when the dialog was closed any other way
// (Escape, the window's close button, the application ending).
using DialogAnswer = std::function<void(std::optional<std::size_t>)>;

// Shows the dialog on the GUI thread without blocking it (no nested loop) and calls
// `on_answer` there, once. Any thread.
void show_message_dialog(Application& app, MessageDialog dialog, DialogAnswer on_answer);

} // namespace platform::shell
