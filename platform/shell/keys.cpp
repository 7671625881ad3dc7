#include "platform/shell/keys.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include "platform/shell/internal.hpp"

namespace platform::shell {

namespace {

struct Binding {
    unsigned keyval; // lower case
    Modifiers modifiers;
    Shortcut shortcut;
};

constexpr Modifiers kNone {};
constexpr Modifiers kCtrl { .control = true };
constexpr Modifiers kCtrlShift { .control = true, .shift = true };
constexpr Modifiers kShift { .shift = true };

// Both shifted and unshifted forms where a layout needs Shift to reach the key (Ctrl+plus).
constexpr auto kBindings = std::to_array<Binding>({
    { GDK_KEY_r, kCtrl, Shortcut::reload },
    { GDK_KEY_F5, kNone, Shortcut::reload },
    { GDK_KEY_r, kCtrlShift, Shortcut::reload_bypassing_cache },
    { GDK_KEY_F5, kCtrl, Shortcut::reload_bypassing_cache },
    { GDK_KEY_F5, kShift, Shortcut::reload_bypassing_cache },
    { GDK_KEY_plus, kCtrl, Shortcut::zoom_in },
    { GDK_KEY_plus, kCtrlShift, Shortcut::zoom_in },
    { GDK_KEY_equal, kCtrl, Shortcut::zoom_in },
    { GDK_KEY_KP_Add, kCtrl, Shortcut::zoom_in },
    { GDK_KEY_minus, kCtrl, Shortcut::zoom_out },
    { GDK_KEY_KP_Subtract, kCtrl, Shortcut::zoom_out },
    { GDK_KEY_0, kCtrl, Shortcut::zoom_reset },
    { GDK_KEY_KP_0, kCtrl, Shortcut::zoom_reset },
    { GDK_KEY_f, kCtrl, Shortcut::find },
    { GDK_KEY_g, kCtrl, Shortcut::find_next },
    { GDK_KEY_F3, kNone, Shortcut::find_next },
    { GDK_KEY_g, kCtrlShift, Shortcut::find_previous },
    { GDK_KEY_F3, kShift, Shortcut::find_previous },
    { GDK_KEY_p, kCtrl, Shortcut::print },
    // Alt+Left and Alt+Right: kHistoryKeysScript (arrows never come back from the page).
    { GDK_KEY_Back, kNone, Shortcut::back },
    { GDK_KEY_Forward, kNone, Shortcut::forward },
    { GDK_KEY_w, kCtrl, Shortcut::close_popup },
    { GDK_KEY_q, kCtrl, Shortcut::quit },
});

// A page zoom's steps, as browsers offer them.
constexpr auto kZoomSteps
    = std::to_array({ 0.5, 0.67, 0.75, 0.8, 0.9, 1.0, 1.1, 1.25, 1.5, 1.75, 2.0, 2.5, 3.0 });

} // namespace

std::optional<Shortcut> shortcut_for(unsigned keyval, Modifiers modifiers)
{
    unsigned key = gdk_keyval_to_lower(keyval);
    for (const auto& binding : kBindings) {
        if (binding.keyval == key && binding.modifiers == modifiers)
            return binding.shortcut;
    }
    return std::nullopt;
}

double next_zoom(double current, int direction)
{
    // Steps are compared with a margin: a level read back from the engine is not exact.
    constexpr double margin = 0.001;
    if (direction > 0) {
        for (double step : kZoomSteps) {
            if (step > current + margin)
                return step;
        }
        return kZoomSteps.back();
    }
    for (auto it = kZoomSteps.rbegin(); it != kZoomSteps.rend(); ++it) {
        if (*it < current - margin)
            return *it;
    }
    return kZoomSteps.front();
}

namespace detail {

// The engine treats every arrow key as handled by the page, so Alt+Left/Right never reach
// the shell's second look at a key. The page's top frame moves in its history itself, once
// its own listeners have had the key and left it alone. Captured before any page script, so
// a page cannot change what runs.
const std::string_view kHistoryKeysScript = R"JS((() => {
  const go = History.prototype.go, history = window.history, later = window.setTimeout;
  window.addEventListener('keydown', (event) => {
    if (!event.altKey || event.ctrlKey || event.shiftKey || event.metaKey) return;
    const step = { ArrowLeft: -1, ArrowRight: 1 }[event.key];
    if (step) later(() => { if (!event.defaultPrevented) go.call(history, step); }, 0);
  }, true);
})();)JS";

namespace {

Modifiers modifiers_of(const GdkEventKey* event)
{
    return { .control = (event->state & GDK_CONTROL_MASK) != 0,
        .shift = (event->state & GDK_SHIFT_MASK) != 0,
        .alt = (event->state & GDK_MOD1_MASK) != 0,
        .super = (event->state & (GDK_SUPER_MASK | GDK_META_MASK | GDK_HYPER_MASK)) != 0 };
}

void perform(WindowImpl& window, Shortcut shortcut)
{
    WebKitWebView* view = window.web_view();
    if (!view)
        return;
    switch (shortcut) {
    case Shortcut::reload:
        webkit_web_view_reload(view);
        break;
    case Shortcut::reload_bypassing_cache:
        webkit_web_view_reload_bypass_cache(view);
        break;
    case Shortcut::zoom_in:
        window.set_zoom(next_zoom(window.zoom(), +1));
        break;
    case Shortcut::zoom_out:
        window.set_zoom(next_zoom(window.zoom(), -1));
        break;
    case Shortcut::zoom_reset:
        window.set_zoom(1.0);
        break;
    case Shortcut::find:
        window.find_bar()->open();
        break;
    case Shortcut::find_next:
        window.find_bar()->next();
        break;
    case Shortcut::find_previous:
        window.find_bar()->previous();
        break;
    case Shortcut::print:
        start_print(window);
        break;
    case Shortcut::back:
        webkit_web_view_go_back(view);
        break;
    case Shortcut::forward:
        webkit_web_view_go_forward(view);
        break;
    case Shortcut::close_popup:
        // Closing the main window ends the app: that is Ctrl+Q's job, not a stray Ctrl+W's.
        if (window.is_popup())
            window.close();
        break;
    case Shortcut::quit:
        window.app().quit();
        break;
    }
}

// TRUE when the key is one of the window's and it has been acted on.
gboolean act_on(WindowImpl& window, const GdkEventKey* event)
{
    auto shortcut = shortcut_for(event->keyval, modifiers_of(event));
    if (!shortcut)
        return FALSE;
    perform(window, *shortcut);
    return TRUE;
}

// The web view passes each key to the page first; a key the page did not handle (no
// preventDefault) comes back through the toolkit a second time, and only that second
// pass reaches handlers connected after the web view's own.
gboolean on_unhandled_key(GtkWidget*, GdkEventKey* event, gpointer data) noexcept
{
    return base::guarded(
        "a key press", [&] { return act_on(*static_cast<WindowImpl*>(data), event); });
}

// Keys typed outside the page (the find bar's entry) are the window's at once.
gboolean on_window_key(GtkWidget* widget, GdkEventKey* event, gpointer data) noexcept
{
    return base::guarded("a key press", [&]() -> gboolean {
        auto* window = static_cast<WindowImpl*>(data);
        GtkWidget* focus = gtk_window_get_focus(GTK_WINDOW(widget));
        if (!focus || focus == GTK_WIDGET(window->web_view()))
            return FALSE;
        return act_on(*window, event);
    });
}

} // namespace

void connect_keys(WindowImpl& window, glib::Connections& connections)
{
    WebKitWebView* view = window.web_view();
    connections.connect_after(view, "key-press-event", on_unhandled_key, &window);
    GtkWindow* top = window.gtk_window();
    connections.connect(top, "key-press-event", on_window_key, &window);
}

} // namespace detail
} // namespace platform::shell
