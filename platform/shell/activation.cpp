// Bringing a window forward at the desktop's request. Window systems give the focus only to a
// request that carries the launcher's token (xdg-activation on Wayland, the startup id on
// X11); without one the window asks for attention instead, which the desktop shows as urgent.
//
// In call order: read_launch_tokens() before GTK starts (GTK itself takes DESKTOP_STARTUP_ID
// out of the environment then), WindowImpl::activate() on the GUI thread, and
// ask_for_attention() from there.
#include <cstring>

#include "platform/base/env.hpp"
#include "platform/shell/internal.hpp"

#ifdef GDK_WINDOWING_WAYLAND
#include <gdk/gdkwayland.h>

#include "xdg-activation-v1-client-protocol.h"
#endif

namespace platform::shell::detail {

ActivationTokens read_launch_tokens()
{
    ActivationTokens tokens;
    for (auto [name, value] : { std::pair { "XDG_ACTIVATION_TOKEN", &tokens.activation_token },
             std::pair { "DESKTOP_STARTUP_ID", &tokens.startup_id } }) {
        auto text = base::process_env(name);
        if (text && g_utf8_validate(text->data(), gssize(text->size()), nullptr))
            *value = *text;
    }
    return tokens;
}

void forget_launch_tokens()
{
    // A token is good for one activation: a program started from here must not reuse it.
    g_unsetenv("XDG_ACTIVATION_TOKEN");
    g_unsetenv("DESKTOP_STARTUP_ID");
}

namespace {

#ifdef GDK_WINDOWING_WAYLAND

// The compositor's xdg-activation global, bound once on a queue of its own so that waiting
// for its answers never runs GDK's event handlers from inside ours. GUI thread only.
struct Activation {
    wl_display* display = nullptr;
    wl_event_queue* queue = nullptr;
    xdg_activation_v1* manager = nullptr;
};

void on_global(void* data, wl_registry* registry, std::uint32_t name, const char* interface,
    std::uint32_t) noexcept
{
    auto* activation = static_cast<Activation*>(data);
    if (!activation->manager && std::strcmp(interface, xdg_activation_v1_interface.name) == 0)
        activation->manager = static_cast<xdg_activation_v1*>(
            wl_registry_bind(registry, name, &xdg_activation_v1_interface, 1));
}

void on_global_remove(void*, wl_registry*, std::uint32_t) noexcept { }

const wl_registry_listener kRegistryListener = { on_global, on_global_remove };

// Lives as long as the process: the display does.
Activation* activation_of(wl_display* display)
{
    static Activation activation;
    if (activation.display == display)
        return activation.manager ? &activation : nullptr;
    if (activation.display)
        return nullptr; // one display a process
    activation.display = display;
    activation.queue = wl_display_create_queue(display);
    // Through a wrapper, so the registry is made on our queue and no event reaches GDK's.
    auto* wrapper = static_cast<wl_display*>(wl_proxy_create_wrapper(display));
    wl_proxy_set_queue(reinterpret_cast<wl_proxy*>(wrapper), activation.queue);
    wl_registry* registry = wl_display_get_registry(wrapper);
    wl_proxy_wrapper_destroy(wrapper);
    wl_registry_add_listener(registry, &kRegistryListener, &activation);
    wl_display_roundtrip_queue(display, activation.queue);
    wl_registry_destroy(registry);
    return activation.manager ? &activation : nullptr;
}

struct TokenAnswer {
    std::string token;
    bool done = false;
};

void on_token(void* data, xdg_activation_token_v1*, const char* token) noexcept
{
    auto* answer = static_cast<TokenAnswer*>(data);
    answer->token = token ? token : "";
    answer->done = true;
}

const xdg_activation_token_v1_listener kTokenListener = { on_token };

// A token of the window's own, with no input event of the user behind it, offered back for
// its surface: compositors answer it by marking the window as asking for attention, never by
// taking the focus from where the user is.
void ask_wayland_for_attention(GdkDisplay* display, GdkWindow* surface)
{
    wl_display* wl = gdk_wayland_display_get_wl_display(display);
    wl_surface* target = gdk_wayland_window_get_wl_surface(surface);
    Activation* activation = wl && target ? activation_of(wl) : nullptr;
    if (!activation)
        return;
    TokenAnswer answer;
    xdg_activation_token_v1* token = xdg_activation_v1_get_activation_token(activation->manager);
    xdg_activation_token_v1_add_listener(token, &kTokenListener, &answer);
    xdg_activation_token_v1_commit(token);
    while (!answer.done) {
        if (wl_display_dispatch_queue(wl, activation->queue) < 0)
            break; // the connection is gone; GDK will say so
    }
    xdg_activation_token_v1_destroy(token);
    if (!answer.token.empty())
        xdg_activation_v1_activate(activation->manager, answer.token.c_str(), target);
    wl_display_flush(wl);
}

#endif

bool on_wayland(GdkDisplay* display)
{
#ifdef GDK_WINDOWING_WAYLAND
    return GDK_IS_WAYLAND_DISPLAY(display);
#else
    (void)display;
    return false;
#endif
}

} // namespace

std::string token_for(GdkDisplay* display, const ActivationTokens& tokens)
{
    // On Wayland a launcher sets both to the same token, and GTK 3 itself takes the startup
    // id for one; an xdg-activation token means nothing to an X11 window manager.
    if (on_wayland(display))
        return tokens.activation_token.empty() ? tokens.startup_id : tokens.activation_token;
    return tokens.startup_id;
}

void ask_for_attention(GtkWindow* window)
{
    GdkWindow* surface = gtk_widget_get_window(GTK_WIDGET(window));
    if (!surface)
        return;
#ifdef GDK_WINDOWING_WAYLAND
    GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window));
    if (on_wayland(display)) {
        ask_wayland_for_attention(display, surface);
        return;
    }
#endif
    // Cleared when the window gets the focus (WindowImpl::on_active).
    gtk_window_set_urgency_hint(window, TRUE);
}

void WindowImpl::activate(const ActivationTokens& tokens)
{
    if (!m_window)
        return;
    GtkWindow* window = GTK_WINDOW(m_window);
    std::string token = token_for(gtk_widget_get_display(m_window), tokens);
    if (!token.empty()) {
        gtk_window_set_startup_id(window, token.c_str());
        gtk_window_present(window);
        return;
    }
    gtk_window_present(window);
    // X11 window managers may still give the focus; Wayland compositors will not.
    if (!gtk_window_is_active(window))
        ask_for_attention(window);
}

void WindowImpl::on_active(GObject*, GParamSpec*, gpointer data) noexcept
{
    base::guarded("a window's focus", [&] {
        auto* self = static_cast<WindowImpl*>(data);
        GtkWindow* window = self->gtk_window();
        if (window && gtk_window_is_active(window) && gtk_window_get_urgency_hint(window))
            gtk_window_set_urgency_hint(window, FALSE);
    });
}

} // namespace platform::shell::detail
