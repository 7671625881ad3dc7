// The `dialog` plugin: routes a page's window.alert and window.confirm through the bridge
// as "plugin:dialog|message" and "plugin:dialog|confirm", so whether a page may raise a
// dialog is the access list's decision, not the page's.
#pragma once

#include "platform/shell/shell.hpp"

namespace platform::shell {

extern const std::string_view kDialogScript;

Plugin dialog_plugin();

} // namespace platform::shell
