// platform/shell: a small webview shell on GTK 3 + WebKitGTK 4.1 - the application and
// its plugins, shared state, the window registry, windows with one web view each, the
// command bridge, downloads, message dialogs and the desktop's default-application
// launcher. Everything here runs on the GUI thread unless a comment says otherwise.
// GTK and WebKit types stay inside this folder: callers speak in labels, URLs and
// callbacks. Depends on platform/glib, async, url, log.
//
// Life of an application: Builder (plugins, state, command handler, set-up hook) ->
// Builder::build (GTK, web context, bridge, plugin init in registration order) ->
// Application::run (event loop; set-up hook once the loop runs; exit when the last
// window closes, after each plugin's exit hook).
#pragma once

#include <nlohmann/json.hpp>

#include <any>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <typeinfo>
#include <unordered_map>
#include <vector>

#include "platform/url/url.hpp"

namespace platform::shell {

class Application;
class Window;

struct Size {
    int width = 0;
    int height = 0;
};

struct Position {
    int x = 0;
    int y = 0;
};

enum class NavigationDecision { allow, cancel };

// A page asked for a new window (window.open, a link or form with a new-window target).
struct NewWindowRequest {
    url::Url url;
    std::optional<Size> size; // WebKitGTK reports neither at decision time
    std::optional<Position> position;
    Window& opener;
};

// A download of a page. On `started`, `path` holds the destination the shell proposes
// (already reserved as an empty file) and the handler may change it; on `finished`, the
// saved file's path when known.
struct DownloadEvent {
    enum class Kind { started, finished };
    Kind kind;
    std::string url;
    std::optional<std::filesystem::path> path;
    bool success = false;
};

using NavigationHandler = std::function<NavigationDecision(
    Application& app, const std::string& label, const std::string& url)>;
// Returns the window to load the request in, or nullptr to refuse it.
using NewWindowHandler = std::function<Window*(Application& app, const NewWindowRequest& request)>;
// `window` is the window the download came from, or nullptr once it has closed.
using DownloadHandler = std::function<bool(Application& app, DownloadEvent& event, Window* window)>;
using TitleHandler = std::function<void(Window& window, const std::string& title)>;

// What a window is made of, before it is built.
struct WindowDescription {
    std::string label;
    std::string url;
    std::string title;
    std::optional<Size> inner_size; // logical pixels
    std::optional<Size> min_inner_size;
    std::optional<Position> position;
    bool centred = false;
    // Injected into the top frame only, at document start, in this order.
    std::vector<std::string> startup_scripts;
    NavigationHandler on_navigation;
    NewWindowHandler on_new_window;
    DownloadHandler on_download;
    TitleHandler on_title_changed;
    // Make the web view a companion of this window's web view (same content manager,
    // settings and scripts; the page keeps its opener). The description's own scripts are
    // then not used.
    Window* companion_of = nullptr;
};

// A shell window: one top-level window holding one web view. GUI thread only.
class Window {
public:
    virtual ~Window() = default;
    virtual const std::string& label() const = 0;
    // The web view's current top-level address (empty before the first load).
    virtual std::string url() const = 0;
    virtual std::string title() const = 0;
    virtual void set_title(std::string_view title) = 0;
    // As if the user had closed it.
    virtual void close() = 0;
    virtual void unminimize() = 0;
    virtual void show() = 0;
    virtual void focus() = 0;
    virtual Size inner_size() const = 0;
};

// A handle to a window's web view that any thread may hold and ask on the GUI thread.
class WebViewHandle {
public:
    WebViewHandle() = default;
    WebViewHandle(Application* app, std::string label, std::uint64_t id)
        : m_app(app)
        , m_label(std::move(label))
        , m_id(id)
    {
    }
    const std::string& label() const { return m_label; }
    // The web view's current top-level address, read on the GUI thread; nullopt when the
    // web view is gone. Never call from the GUI thread.
    std::future<std::optional<std::string>> current_url() const;

private:
    Application* m_app = nullptr;
    std::string m_label;
    std::uint64_t m_id = 0;
};

// One call of a page through the bridge, handed to the command handler off the GUI thread.
struct Invocation {
    std::string command;
    nlohmann::json args; // always an object
    std::string window_label;
    std::string webview_label;
    std::string origin; // the calling frame's origin
    WebViewHandle webview;
};

using CommandResult = std::expected<nlohmann::json, std::string>;
// Runs on a task-pool thread. nullopt: not a command of this handler.
using CommandHandler = std::function<std::optional<CommandResult>(const Invocation&)>;

// The argument `key` of an invocation as T, or the bridge's argument error text.
template <typename T>
std::expected<T, std::string> argument(const Invocation& invocation, std::string_view key);

struct CallContext {
    std::string_view command;
    std::string_view window_label;
    std::string_view webview_label;
    std::string_view frame_origin;
    bool is_local = false;
};
// Decides whether a page may call a command at all; runs on the GUI thread before any
// handler is looked up.
using AccessCheck = std::function<bool(const CallContext&)>;

struct Plugin {
    std::string name;
    std::function<std::expected<void, std::string>(Application&)> init;
    std::function<void(Application&)> on_exit;
    // Added to every page's top frame after the window's own scripts.
    std::vector<std::string> scripts;
};

using SetupHook = std::function<std::expected<void, std::string>(Application&)>;
// How the shell ends the program on a failure it cannot continue from.
using FatalHandler = void (*)(std::string_view message);

struct BuildOptions {
    std::string app_id; // names the per-user data directories of the web content
    std::string app_name;
    std::vector<std::uint8_t> icon_rgba; // square, 8-bit RGBA
    int icon_size = 0;
    std::vector<std::string> args; // the process's arguments
};

class Builder {
public:
    explicit Builder(FatalHandler fatal);
    Builder& plugin(Plugin plugin);
    // Registers shared state of type T; a second registration of the same type is fatal.
    template <typename T>
    Builder& manage(std::shared_ptr<T> state)
    {
        return manage_any(std::type_index(typeid(T)), typeid(T).name(), std::move(state));
    }
    Builder& access_check(AccessCheck check);
    Builder& command_handler(CommandHandler handler);
    Builder& setup(SetupHook hook);
    // Initialises GTK and the web content, then the plugins in registration order.
    std::expected<std::unique_ptr<Application>, std::string> build(BuildOptions options);

private:
    Builder& manage_any(std::type_index type, std::string_view name, std::shared_ptr<void> state);

    FatalHandler m_fatal;
    std::vector<Plugin> m_plugins;
    std::unordered_map<std::type_index, std::shared_ptr<void>> m_state;
    AccessCheck m_access_check;
    CommandHandler m_command_handler;
    SetupHook m_setup;
};

class Application {
public:
    virtual ~Application() = default;

    // Runs the event loop; never returns. The set-up hook runs once the loop runs (a
    // failure is fatal: "Failed to setup app: {}"); the process exits with status 0 when the
    // last window has closed.
    [[noreturn]] virtual void run() = 0;
    // Runs the plugins' exit hooks, then ends the process with `code`.
    [[noreturn]] virtual void exit(int code) = 0;
    // Runs the plugins' exit hooks, then replaces the process with a fresh start of the
    // executable now on disk, with the same arguments (after an update, the new version).
    [[noreturn]] virtual void restart() = 0;

    // Builds and shows a window. GUI thread.
    virtual std::expected<Window*, std::string> build_window(WindowDescription description) = 0;
    // The live window with this label, or nullptr. GUI thread.
    virtual Window* find_window(std::string_view label) = 0;
    virtual std::size_t window_count() const = 0;

    virtual const std::vector<std::string>& args() const = 0;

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

// The page-side bridge: window.__LEDGERKIT_INVOKE__(command, args) -> Promise.
extern const std::string_view kBridgeScheme; // "ledgerkit-ipc"

} // namespace platform::shell

#include "platform/shell/arguments.hpp"
