// The application: its builder (plugins, shared state, commands, set-up hook), the event
// loop, the window registry, exit and restart.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <typeindex>
#include <typeinfo>
#include <unordered_map>
#include <vector>

#include "platform/shell/bridge.hpp"
#include "platform/shell/context_menu.hpp"
#include "platform/shell/keys.hpp"
#include "platform/shell/permissions.hpp"
#include "platform/shell/window.hpp"

namespace platform::shell {

struct Plugin {
    std::string name;
    std::function<std::expected<void, std::string>(Application&)> init;
    // Runs on exit and before a restart, only for plugins whose init has run (a second
    // instance ending inside init leaves the later plugins alone).
    std::function<void(Application&)> on_exit;
    // Added to every page's top frame after the window's own scripts.
    std::vector<std::string> scripts;
    // Every window's life, GUI thread; like on_exit, only once init has run.
    std::function<void(Application&, Window&, WindowEvent)> on_window_event;
};

using CommandTable = std::map<std::string, Command, std::less<>>;

using SetupHook = std::function<std::expected<void, std::string>(Application&)>;

struct BuildOptions {
    std::string app_id;
    std::string app_name;
    std::vector<std::uint8_t> icon_rgba; // square, 8-bit RGBA
    int icon_size = 0;
    std::vector<std::string> args; // the process's arguments
    // The web content's cookies and storage, and its caches; created private to the user.
    std::filesystem::path data_dir;
    std::filesystem::path cache_dir;
    PagePermissions permissions;
    // The print dialog's last choices (printer, paper, copies), kept across runs; none when
    // empty.
    std::filesystem::path print_settings_file;
    // The web inspector ("Inspect Element"); off unless a developer asks for it.
    bool developer_tools = false;
    FindBarTexts find_bar;
    ContextMenuTexts context_menu;
};

class Builder {
public:
    Builder& plugin(Plugin plugin);
    // Registers shared state of type T; a second registration of the same type is fatal.
    template <typename T>
    Builder& manage(std::shared_ptr<T> state)
    {
        return manage_any(std::type_index(typeid(T)), typeid(T).name(), std::move(state));
    }
    Builder& access_check(AccessCheck check);
    // Adds a command pages may call (after the access check); a name given twice is fatal.
    Builder& command(std::string name, Command command);
    Builder& setup(SetupHook hook);
    // Initialises GTK and the web content, then the plugins in registration order.
    std::expected<std::unique_ptr<Application>, std::string> build(BuildOptions options);

private:
    Builder& manage_any(std::type_index type, std::string_view name, std::shared_ptr<void> state);

    std::vector<Plugin> m_plugins;
    std::unordered_map<std::type_index, std::shared_ptr<void>> m_state;
    AccessCheck m_access_check;
    CommandTable m_commands;
    SetupHook m_setup;
};

class Application {
public:
    virtual ~Application() = default;

    // Runs the event loop; never returns. The set-up hook runs once the loop runs (a
    // failure is fatal: "Failed to setup app: {}"); the process exits with status 0 when the
    // last window has closed.
    [[noreturn]] virtual void run() = 0;
    // Runs the plugins' exit hooks, then ends the process with `code`. SIGTERM ends the event
    // loop the same way, with status 0.
    [[noreturn]] virtual void exit(int code) = 0;
    // Runs the plugins' exit hooks, starts `executable` with this process's arguments as a
    // process of its own, and exits with status 0. Returns only when it cannot be started,
    // with the reason: the loop goes on so the caller can tell the user, then call exit().
    // GUI thread.
    virtual std::string restart(const std::filesystem::path& executable) = 0;

    // Builds and shows a window. GUI thread.
    virtual std::expected<Window*, std::string> build_window(WindowDescription description) = 0;
    // The live window with this label, or nullptr. GUI thread.
    virtual Window* find_window(std::string_view label) = 0;
    virtual std::size_t window_count() const = 0;
    // Every live window, by label. GUI thread.
    virtual std::vector<Window*> windows() = 0;
    // The area of each monitor of the desktop, in physical pixels. GUI thread.
    virtual std::vector<Rect> monitor_areas() const = 0;

    virtual const std::vector<std::string>& args() const = 0;
    // The tokens this process was started with (already out of its environment).
    virtual const ActivationTokens& launch_tokens() const = 0;

    // Shared state registered with Builder::manage; nullptr when there is none.
    template <typename T>
    std::shared_ptr<T> state() const
    {
        return std::static_pointer_cast<T>(state_any(std::type_index(typeid(T))));
    }

protected:
    virtual std::shared_ptr<void> state_any(std::type_index type) const = 0;
};

// The arguments this process was started with, its program name first.
std::vector<std::string> process_arguments();

// Sets what the engine and the toolkit need of the environment (compositing, the DMA-BUF
// probe, scroll bars, and `LD_PRELOAD` of those of `preload` this process has loaded, by the
// path it loaded them from), each variable only when the user has not set it. Call before
// anything starts GTK or WebKit, while no other thread reads the environment. Programs the
// shell starts for the user get the environment without what this set.
std::expected<void, std::string> prepare_engine_environment(std::span<const char* const> preload);

} // namespace platform::shell
