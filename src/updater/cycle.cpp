// A pass: settings -> check -> (declined? stop) -> prompt, waited for on a one-shot future ->
// download with the title per piece -> verify -> install -> restart. A failure after the
// user said yes puts the title back and shows the notice; the version stays on offer.
#include "src/updater/cycle.hpp"

#include <pthread.h>

#include <future>
#include <memory>
#include <optional>
#include <thread>
#include <utility>

#include "platform/async/async.hpp"
#include "platform/base/base.hpp"
#include "src/core/config.hpp"
#include "src/core/logging.hpp"
#include "src/updater/prompt.hpp"
#include "src/updater/updater.hpp"

namespace ledgerkit::updater {

namespace {

// Title changes are requests: the GUI thread carries them out if the window is still there.
void set_main_title(platform::shell::Application& app, std::string title)
{
    platform::async::gui_post([&app, title = std::move(title)] {
        if (auto* main = app.find_window(kMainWindowLabel))
            main->set_title(title);
    });
}

// The download's bar in the main window, beside the title. `percent` is none when the
// server announced no length.
void show_main_progress(platform::shell::Application& app, UpdateLanguage language,
    std::optional<std::uint64_t> percent)
{
    platform::async::gui_post([&app, language, percent] {
        auto* main = app.find_window(kMainWindowLabel);
        if (!main)
            return;
        const auto& t = texts(language);
        if (percent) {
            main->show_progress(t.progress_name, progress_text(language, *percent),
                static_cast<double>(*percent) / 100.0);
        } else {
            main->show_progress(t.progress_name, t.progress_name, std::nullopt);
        }
    });
}

void hide_main_progress(platform::shell::Application& app)
{
    platform::async::gui_post([&app] {
        if (auto* main = app.find_window(kMainWindowLabel))
            main->hide_progress();
    });
}

bool ask_user(platform::shell::Application& app, UpdateLanguage language, std::string message)
{
    auto answer = std::make_shared<std::promise<bool>>();
    auto future = answer->get_future();
    show_update_prompt(app, language, std::move(message),
        [answer](bool accepted) { answer->set_value(accepted); });
    try {
        return future.get();
    } catch (const std::future_error&) {
        return false; // the prompt could not be shown: the same as "Later"
    }
}

std::expected<void, std::string> download_and_install(platform::shell::Application& app,
    UpdateLanguage language, const UpdateOffer& offer, const Settings& settings)
{
    std::uint64_t received = 0;
    // The bar moves when its figure does (a percent, or a MiB without a length), not per piece.
    std::optional<std::uint64_t> shown;
    auto package
        = download_update(offer, [&](std::size_t length, std::optional<std::uint64_t> total) {
              received += length;
              bool known = total && *total != 0;
              std::uint64_t figure = known ? received * 100 / *total : received >> 20;
              if (known)
                  set_main_title(app, progress_title(language, figure));
              if (std::exchange(shown, figure) != figure)
                  show_main_progress(app, language, known ? std::optional(figure) : std::nullopt);
          });
    hide_main_progress(app);
    if (!package)
        return std::unexpected(package.error());
    if (auto verified = verify_package(offer, *package, settings); !verified)
        return verified;
    return install_package(offer, *package);
}

// A start that fails after the file was replaced is told to the user; the process ends when
// the notice is closed.
[[noreturn]] void restart_into_new_version(
    platform::shell::Application& app, UpdateLanguage language)
{
    auto executable = file_to_replace();
    platform::async::gui_post([&app, executable, language] {
        std::string reason = executable ? app.restart(*executable) : executable.error();
        LK_ERROR(kUpdaterLogTarget, "failed to restart app: {}", reason);
        show_failure_notice(app, language, [&app] { app.exit(0); });
    });
    // The GUI thread ends the process.
    for (;;)
        std::this_thread::sleep_for(std::chrono::hours(1));
}

} // namespace

platform::shell::Plugin updater_plugin(const Config& config)
{
    return { .name = "updater",
        .init = [settings = config.update_settings()](
                    platform::shell::Application&) -> std::expected<void, std::string> {
            if (auto loaded = load_settings(settings); !loaded)
                return std::unexpected(loaded.error());
            return {};
        } };
}

std::expected<void, std::string> run_update_pass(
    platform::shell::Application& app, const Config& config, CycleState& state)
{
    auto settings = load_settings(config.update_settings());
    if (!settings)
        return std::unexpected(settings.error());
    auto offer = check_for_update(*settings, config.version());
    if (!offer)
        return std::unexpected(offer.error());
    if (!*offer || (*offer)->version == state.declined_version)
        return {};

    // A prompt whose install cannot succeed would come back after every failure.
    auto target = file_to_replace();
    auto can = target ? replaceable(*target) : std::unexpected(target.error());
    if (!can) {
        if (state.unreplaceable_version != (*offer)->version) {
            state.unreplaceable_version = (*offer)->version;
            LK_WARN(kUpdaterLogTarget, "update {} not offered: {} cannot be replaced: {}",
                shown_version((*offer)->version),
                target ? target->string() : std::string("the AppImage"), can.error());
        }
        return {};
    }

    UpdateLanguage language = choose_update_language();
    std::string message = compose_prompt_message(
        language, (*offer)->version, (*offer)->current_version, (*offer)->notes);
    if (!ask_user(app, language, std::move(message))) {
        state.declined_version = (*offer)->version;
        return {};
    }
    if (auto installed = download_and_install(app, language, **offer, *settings); !installed) {
        set_main_title(app, std::string(texts(language).idle_title));
        show_failure_notice(app, language);
        return installed;
    }
    restart_into_new_version(app, language);
}

void start_update_cycle(platform::shell::Application& app, const Config& config)
{
    std::thread([&app, &config] {
        pthread_setname_np(pthread_self(), "lk-updater");
        // The first check starts with the window: its TLS set-up alone (reading the system's
        // certificate bundle) is tens of milliseconds of processor time the page needs more.
        platform::base::lower_thread_priority();
        // What an install killed half-way left; only this instance can be installing.
        platform::base::guarded("the update cycle", [] { remove_stale_install_files(); });
        CycleState state;
        for (;;) {
            auto pass = platform::base::guarded(
                "the update cycle", [&] { return run_update_pass(app, config, state); });
            if (!pass)
                LK_WARN(kUpdaterLogTarget, "update check failed: {}", pass.error());
            std::this_thread::sleep_for(config.update_check_interval());
        }
    }).detach();
}

} // namespace ledgerkit::updater
