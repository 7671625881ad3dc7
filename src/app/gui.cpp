// Start-up from the web view environment on, the GUI module's entry: web view environment ->
// user directories -> builder registrations (the order below is the order plugins initialise
// and exit in) -> build -> event loop, whose start-up hook opens the main window.
#include <fmt/core.h>

#include <cstdlib>

#include "platform/shell/desktop.hpp"
#include "platform/shell/dialog.hpp"
#include "platform/shell/shell.hpp"
#include "platform/xdg/user_dirs.hpp"
#include "src/core/config.hpp"
#include "src/core/language.hpp"
#include "src/core/logging.hpp"
#include "src/core/stop.hpp"
#include "src/desktop/single_instance.hpp"
#include "src/desktop/window_state.hpp"
#include "src/session/session.hpp"
#include "src/start/run.hpp"
#include "src/updater/cycle.hpp"
#include "src/updater/updater.hpp"
#include "src/webhost/webhost.hpp"

namespace ledgerkit {

namespace {

// The print dialog's last choices, beside the window state.
constexpr std::string_view kPrintSettingsFile = "print-settings.ini";

std::expected<void, std::string> on_ready(
    platform::shell::Application& app, const Config& config, const std::string& version)
{
    auto window = open_main_window(app, config);
    if (!window)
        return std::unexpected(window.error());
    LK_INFO(kLogTarget, "Ledgerkit {} started on {}", version, kPlatformName);
    updater::start_update_cycle(app, config);
    return {};
}

// LEDGERKIT_DEVTOOLS=1 gives a developer the web inspector; nobody else gets it.
bool developer_tools_requested()
{
    const char* value = std::getenv("LEDGERKIT_DEVTOOLS");
    return value && std::string_view(value) == "1";
}

} // namespace

} // namespace ledgerkit

extern "C" void ledgerkit_run_gui(const ledgerkit::Config& config, const std::string& version)
{
    using namespace ledgerkit;
    // The AppImage an update replaces is the one this process started from; nothing before
    // this point changes the environment.
    updater::remember_start_environment();
    // The web view environment, before anything starts the toolkit or the engine.
    if (auto prepared = platform::shell::prepare_engine_environment(kEarlyLibraries); !prepared)
        stop(prepared.error());

    platform::xdg::drop_relative_xdg_bases();
    auto dirs = platform::xdg::resolve_user_dirs(config.identifier());
    if (!dirs)
        stop(fmt::format("error while running Ledgerkit: {}", dirs.error()));

    // Registrations: their order is the order plugins initialise and exit in.
    platform::shell::Builder builder;
    builder.plugin(single_instance_plugin(config.identifier()));
    builder.plugin(window_state_plugin(dirs->config / kWindowStateFile));
    builder.plugin(
        { .name = "log", .init = [&config, logs = dirs->logs()](platform::shell::Application&) {
             return install_logger(config, logs);
         } });
    builder.plugin(platform::shell::opener_plugin());
    builder.plugin(platform::shell::dialog_plugin());
    builder.plugin(updater::updater_plugin(config));
    builder.manage(std::make_shared<PendingDownloads>());
    builder.access_check([&config](const platform::shell::CallContext& call) {
        CommandCall command { call.command, call.window_label, call.webview_label,
            call.frame_origin, call.is_local ? PageSource::local : PageSource::remote };
        return check_command_access(config, command) == Access::permitted;
    });
    for (auto& [name, command] : session::session_commands(config))
        builder.command(name, std::move(command));
    builder.setup([&config, &version](platform::shell::Application& app) {
        return on_ready(app, config, version);
    });

    // The build: a second instance hands over and ends inside it.
    auto icon = config.default_icon_rgba();
    const Language language = choose_language();
    auto app = builder.build(platform::shell::BuildOptions {
        .app_id = std::string(config.identifier()),
        .app_name = std::string(config.product_name()),
        .icon_rgba = { icon.begin(), icon.end() },
        .icon_size = kIconSize,
        .args = platform::shell::process_arguments(),
        .data_dir = dirs->web_data(),
        .cache_dir = dirs->web_cache(),
        .permissions = page_permissions(config, language),
        .print_settings_file = dirs->config / kPrintSettingsFile,
        .developer_tools = developer_tools_requested(),
        .find_bar = find_bar_texts(language),
        .context_menu = context_menu_texts(language),
    });
    if (!app)
        stop(fmt::format("error while running Ledgerkit: {}", app.error()));
    // The event loop; its start-up hook opens the main window.
    (*app)->run();
    std::abort(); // run() does not return
}
