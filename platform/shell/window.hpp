// Shell windows as callers see them: what a window is made of (WindowDescription), the
// handlers a window calls on the GUI thread, and the Window interface itself.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/shell/recovery.hpp"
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
    bool operator==(const Position&) const = default;
};

// An area of the desktop, in physical pixels.
struct Rect {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
};

// A window as the window system shows it now. Sizes and positions in physical pixels.
struct WindowSnapshot {
    // Inside any decorations the toolkit draws itself (title bar, shadow), so that one size means
    // the same content on every window system.
    Size inner_size;
    // The top-left corner of the frame; none where the window system tells no window where it
    // is (Wayland).
    std::optional<Position> position;
    bool maximized = false;
    bool minimized = false;
    bool fullscreen = false;
    bool visible = false;
    bool decorated = false;
    double zoom = 1.0; // the web view's page zoom, 1.0 for 100 %
};

// What a launcher hands a start to bring its window forward with, each empty when not given:
// the xdg-activation token (Wayland, XDG_ACTIVATION_TOKEN) and the startup-notification id
// (X11, DESKTOP_STARTUP_ID). Secrets of a kind: good for one activation, never logged.
struct ActivationTokens {
    std::string activation_token;
    std::string startup_id;
    bool operator==(const ActivationTokens&) const = default;
};

// What a plugin hears of every window (Plugin::on_window_event), on the GUI thread.
enum class WindowEvent {
    // Built, not shown yet: the last moment to place it before it appears.
    created,
    // Its frame moved (Window::snapshot has the new position). Never where the window system
    // tells no positions.
    moved,
    // The user or the program asked to close it; it still exists.
    close_requested,
};

enum class NavigationDecision { allow, cancel };

// A page asked for a new window (window.open, a link or form with a new-window target).
struct NewWindowRequest {
    url::Url url;
    std::optional<Size> size; // WebKitGTK reports neither at decision time
    std::optional<Position> position;
    Window& opener;
    // The user's click or key press led to the request (not a timer or a script alone).
    bool user_gesture = false;
    // The origin of the document that asked, as far as the engine tells (its Referer); empty
    // when it does not say.
    std::string source_origin;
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
    // On a failed `finished`: the file name that was being saved and why it failed.
    std::string file_name;
    std::string error;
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
    // Error pages, crash recovery, the unresponsive notice and the loading state; none when
    // empty.
    std::optional<RecoveryDescription> recovery;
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
    // Brings the window forward as a launcher asked: with a token the window system takes, it
    // gets the focus; without one it asks for the user's attention (urgent until focused).
    virtual void activate(const ActivationTokens& tokens) = 0;
    virtual Size inner_size() const = 0;

    // Geometry and state requests, in physical pixels. The window system has the last word.
    virtual WindowSnapshot snapshot() const = 0;
    virtual void set_decorated(bool decorated) = 0;
    // Places the frame's top-left corner.
    virtual void move_to(Position position) = 0;
    virtual void set_inner_size(Size size) = 0;
    virtual void maximize() = 0;
    virtual void set_fullscreen(bool fullscreen) = 0;
    // The page zoom, 1.0 for 100 %; set_zoom keeps it within kMinZoom..kMaxZoom.
    virtual double zoom() const = 0;
    virtual void set_zoom(double level) = 0;

    // A progress bar along the bottom of the window, named `name` for assistive technology
    // and showing `text`; `fraction` from 0 to 1, none when the total is unknown (the bar
    // then moves a step per call). Shown by the first call, gone after hide_progress().
    virtual void show_progress(
        std::string_view name, std::string_view text, std::optional<double> fraction)
        = 0;
    virtual void hide_progress() = 0;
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
    // The web view's current top-level address, as the GUI thread last saw it change;
    // nullopt when the web view is gone. Any thread, without waiting on the GUI thread.
    std::optional<std::string> current_url() const;

private:
    Application* m_app = nullptr;
    std::string m_label;
    std::uint64_t m_id = 0;
};

} // namespace platform::shell
