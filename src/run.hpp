// The start-up routine: the program's only entry point.
#pragma once

namespace ledgerkit {

// Builds the configuration, prepares the process, registers the shell's plugins, state,
// command handler and start-up hook, builds the application and runs its event loop.
// Never returns in the main process.
[[noreturn]] void run();

} // namespace ledgerkit
