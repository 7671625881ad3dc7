/*
 * Connects the shell's single-instance plugin to a callback, so a second start hands its
 * activation tokens to the main window already open.
 */
#include "src/desktop/single_instance.hpp"

#include "platform/shell/single_instance.hpp"
#include "src/webhost/webhost.hpp"

namespace ledgerkit {

void single_instance_callback(platform::shell::Application& app, const std::vector<std::string>&,
    const std::string&, const platform::shell::ActivationTokens& tokens)
{
    auto* main = app.find_window(kMainWindowLabel);
    if (!main)
        return;
    main->unminimize();
    main->show();
    main->activate(tokens);
}

platform::shell::Plugin single_instance_plugin(std::string_view identifier)
{
    // Fully qualified, because the plain name means this function.
    return platform::shell::single_instance_plugin(
        std::string(identifier), single_instance_callback);
}

} // namespace ledgerkit
