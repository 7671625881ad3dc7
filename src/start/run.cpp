// Start-up, in order: configuration (on its own 8 MiB thread) -> version text -> process-wide
// TLS/HTTP set-up -> error tracking -> the GUI module, which goes on with the web view
// environment, the builder registrations, the build and the event loop.
#include "src/start/run.hpp"

#include <dlfcn.h>
#include <fmt/core.h>
#include <pthread.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <optional>

#include "platform/base/base.hpp"
#include "platform/http/http.hpp"
#include "src/core/config.hpp"
#include "src/core/settings.hpp"
#include "src/core/stop.hpp"
#include "src/crash_reporting/crash_reporting.hpp"

namespace ledgerkit {

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kConfigThreadStack = 8 * 1024 * 1024;

struct ConfigJob {
    std::optional<std::expected<Config, std::string>> result;
};

Config build_config_on_thread()
{
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_t thread;
    ConfigJob job;
    bool created = pthread_attr_setstacksize(&attr, kConfigThreadStack) == 0
        && pthread_create(
               &thread, &attr,
               [](void* data) -> void* {
                   auto* job = static_cast<ConfigJob*>(data);
                   pthread_setname_np(pthread_self(), "lk-config");
                   job->result = Config::build();
                   return nullptr;
               },
               &job)
            == 0;
    pthread_attr_destroy(&attr);
    if (!created)
        stop("unable to create thread with 8MiB stack");
    pthread_join(thread, nullptr);
    if (!job.result || !*job.result)
        stop(fmt::format("building the built-in configuration failed: {}",
            job.result ? job.result->error() : std::string("no result")));
    return std::move(**job.result);
}

[[noreturn]] void stop_from_platform(std::string_view message)
{
    stop(message);
}

// Only from the executable's real path: neither the environment nor the working directory
// may choose the code this process runs.
[[noreturn]] void run_gui_module(const Config& config, const std::string& version)
{
    std::error_code error;
    auto exe = fs::read_symlink("/proc/self/exe", error);
    if (error)
        stop(fmt::format(
            "error while running Ledgerkit: cannot read /proc/self/exe: {}", error.message()));
    auto dir = exe.parent_path();
    const std::array places { dir / kGuiModuleName,
        (dir / kGuiModuleInstallDir / kGuiModuleName).lexically_normal() };
    const fs::path* module = nullptr;
    for (const auto& place : places) {
        if (fs::is_regular_file(place, error)) {
            module = &place;
            break;
        }
    }
    if (!module)
        stop(fmt::format("error while running Ledgerkit: the module {} is missing (looked for "
                         "{} and {})",
            kGuiModuleName, places[0].string(), places[1].string()));
    for (const char* name : kEarlyLibraries)
        (void)dlopen(name, RTLD_NOW | RTLD_LOCAL); // kept for good: the engine needs it anyway
    void* handle = dlopen(module->c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle)
        stop(fmt::format(
            "error while running Ledgerkit: could not load {}: {}", module->string(), dlerror()));
    auto* entry
        = reinterpret_cast<decltype(&ledgerkit_run_gui)>(dlsym(handle, "ledgerkit_run_gui"));
    if (!entry)
        stop(fmt::format(
            "error while running Ledgerkit: {} has no entry: {}", module->string(), dlerror()));
    entry(config, version);
    std::abort(); // the module's entry runs the event loop and never returns
}

} // namespace

void run()
{
    // An exception escaping into GLib, WebKit or a worker ends the program through stop().
    platform::base::set_fatal_handler(stop_from_platform);
    // Configuration, on a thread with a large stack.
    static const Config config = build_config_on_thread();
    // The version text every report and log line names.
    static const std::string version = config.version_text();
    // TLS, before anything opens a connection.
    platform::http::init_process();
    // Error tracking. This starts the crash reporter too, or, in a process started as
    // the crash reporter, serves and exits here. Kept until run() ends; every stop from
    // here on is reported first.
    const auto error_tracking = setup_error_tracking(settings::sentry_dsn, version);
    // Everything from the web view environment on, in the module.
    run_gui_module(config, version);
}

} // namespace ledgerkit
