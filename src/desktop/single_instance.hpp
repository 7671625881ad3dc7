// The program's side of the single-instance guard: what a second start does to the first.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/shell/shell.hpp"

namespace ledgerkit {

// Brings the main window to the front: leaves the minimized state, shows it and gives it the
// input focus with the second start's activation tokens (without any, it asks for attention),
// each request on its own. Does nothing without a main window. The second start's arguments
// and working directory are not used. GUI thread.
void single_instance_callback(platform::shell::Application& app,
    const std::vector<std::string>& args, const std::string& cwd,
    const platform::shell::ActivationTokens& tokens);

// The `single-instance` plugin for the application `identifier`, with the callback above.
platform::shell::Plugin single_instance_plugin(std::string_view identifier);

} // namespace ledgerkit
