// The update cycle: one long-lived thread that asks the feed, asks the user, downloads with
// the progress in the main window's title, verifies, installs and restarts; then sleeps for
// the check interval and does it again. It never touches GTK itself: titles, dialogs and
// the restart are handed to the GUI thread.
#pragma once

#include <optional>
#include <string>

#include "platform/shell/application.hpp"
#include "src/core/config.hpp"

namespace ledgerkit::updater {

// The `updater` plugin: refuses settings with a non-https endpoint when the application is
// built ("The configured updater endpoint must use a secure protocol like `https`.").
platform::shell::Plugin updater_plugin(const Config& config);

// Starts the cycle's thread; returns at once. Call once, after the main window exists.
void start_update_cycle(platform::shell::Application& app, const Config& config);

// What one pass remembers for the next.
struct CycleState {
    std::optional<std::string> declined_version;
    // The last version not offered because the AppImage cannot be replaced (warned once).
    std::optional<std::string> unreplaceable_version;
};

// One pass; the error, if any, is what the cycle logs as "update check failed: {}".
// Blocks its thread while the prompt is open and while downloading.
std::expected<void, std::string> run_update_pass(
    platform::shell::Application& app, const Config& config, CycleState& state);

} // namespace ledgerkit::updater
