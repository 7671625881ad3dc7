// The start-up routine: the program's only entry point.
#pragma once

#include <string>
#include <string_view>

namespace ledgerkit {

class Config;

// Builds the configuration, prepares the process, sets up error tracking, then loads the GUI
// module and hands over to it. Never returns in the main process.
[[noreturn]] void run();

} // namespace ledgerkit

// The module's entry, looked up by this name: registers the shell's plugins, state, command
// handler and start-up hook, builds the application and runs its event loop.
extern "C" [[noreturn]] void ledgerkit_run_gui(
    const ledgerkit::Config& config, const std::string& version);
