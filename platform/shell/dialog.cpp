// Message dialogs are shown with gtk_widget_show, never gtk_dialog_run: the GUI thread keeps
// running its loop, and the answer arrives through the "response" signal.
#include "platform/shell/dialog.hpp"

#include <algorithm>
#include <memory>
#include <utility>

#include "platform/async/async.hpp"
#include "platform/shell/internal.hpp"

namespace platform::shell {

const std::string_view kDialogScript = R"JS((() => {
  const call = (command, message) =>
    window.__LEDGERKIT_INVOKE__(command, { message: String(message === undefined ? '' : message) });
  window.alert = (message) => { call('plugin:dialog|message', message).catch(() => {}); };
  window.confirm = async (message) => call('plugin:dialog|confirm', message);
})();)JS";

Plugin dialog_plugin()
{
    return Plugin { .name = "dialog", .scripts = { std::string(kDialogScript) } };
}

namespace {

// Lives as long as the dialog: an answer not given by a button is given as "closed" when the
// dialog goes (its parent closed with it, for example), so nobody waits forever.
struct Pending {
    DialogAnswer on_answer;
    bool toolkit_ok = false;
    std::size_t buttons = 0;

    void answer(std::optional<std::size_t> choice)
    {
        if (auto deliver = std::exchange(on_answer, nullptr))
            deliver(choice);
    }
    ~Pending() { answer(std::nullopt); }
};

constexpr const char* kPendingKey = "ledgerkit-dialog-answer";

// Selectable (so the user can copy them), and wrapped anywhere: a word longer than a line
// would otherwise widen the dialog past the screen.
void prepare_labels(GtkWidget* widget)
{
    if (GTK_IS_LABEL(widget)) {
        gtk_label_set_selectable(GTK_LABEL(widget), TRUE);
        gtk_label_set_line_wrap(GTK_LABEL(widget), TRUE);
        gtk_label_set_line_wrap_mode(GTK_LABEL(widget), PANGO_WRAP_WORD_CHAR);
        gtk_label_set_max_width_chars(GTK_LABEL(widget), 60);
        // Selectable labels would take the focus and select their text on show.
        gtk_widget_set_can_focus(widget, FALSE);
    } else if (GTK_IS_CONTAINER(widget)) {
        GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
        for (GList* child = children; child; child = child->next)
            prepare_labels(GTK_WIDGET(child->data));
        g_list_free(children);
    }
}

// The body in a scrolled area no taller than half the monitor (at most 400 px), so the
// buttons below it stay on the screen however long the text is. A read-only text view
// rather than a label: a label measures its text many times to find its size, which takes
// minutes for a long word that has to be wrapped inside.
void add_body(GtkMessageDialog* dialog, GtkWindow* parent, const std::string& body)
{
    GdkDisplay* display = gdk_display_get_default();
    GdkMonitor* monitor = nullptr;
    if (parent && gtk_widget_get_window(GTK_WIDGET(parent)))
        monitor
            = gdk_display_get_monitor_at_window(display, gtk_widget_get_window(GTK_WIDGET(parent)));
    if (!monitor)
        monitor = gdk_display_get_primary_monitor(display);
    if (!monitor && gdk_display_get_n_monitors(display) > 0)
        monitor = gdk_display_get_monitor(display, 0);
    int width = 420, height = 400;
    if (monitor) {
        GdkRectangle area;
        gdk_monitor_get_geometry(monitor, &area);
        width = std::clamp(area.width - 160, 120, 420);
        height = std::clamp(area.height / 2, 80, 400);
    }

    GtkWidget* text = gtk_text_view_new();
    gtk_text_buffer_set_text(
        gtk_text_view_get_buffer(GTK_TEXT_VIEW(text)), body.data(), static_cast<gint>(body.size()));
    gtk_text_view_set_editable(GTK_TEXT_VIEW(text), FALSE);
    gtk_text_view_set_cursor_visible(GTK_TEXT_VIEW(text), FALSE);
    gtk_text_view_set_wrap_mode(GTK_TEXT_VIEW(text), GTK_WRAP_WORD_CHAR);
    // Looks like the dialog's own text, and keeps the focus on the buttons.
    gtk_style_context_add_class(gtk_widget_get_style_context(text), "dialog-body");
    gtk_widget_set_can_focus(text, FALSE);
    GtkCssProvider* css = gtk_css_provider_new();
    gtk_css_provider_load_from_data(css,
        "textview.dialog-body, textview.dialog-body text { background: transparent; }", -1,
        nullptr);
    gtk_style_context_add_provider(gtk_widget_get_style_context(text), GTK_STYLE_PROVIDER(css),
        GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(css);

    GtkWidget* scrolled = gtk_scrolled_window_new(nullptr, nullptr);
    gtk_scrolled_window_set_policy(
        GTK_SCROLLED_WINDOW(scrolled), GTK_POLICY_NEVER, GTK_POLICY_AUTOMATIC);
    gtk_scrolled_window_set_min_content_width(GTK_SCROLLED_WINDOW(scrolled), width);
    // The view knows its height only once it has laid the text out, after the dialog is
    // shown; an estimate (about 7 px a character, 20 px a line) sizes the area before.
    std::size_t lines = 0;
    for (std::size_t start = 0; start <= body.size();) {
        std::size_t end = std::min(body.find('\n', start), body.size());
        lines += 1 + (end - start) * 7 / static_cast<std::size_t>(width);
        start = end + 1;
    }
    gtk_scrolled_window_set_min_content_height(
        GTK_SCROLLED_WINDOW(scrolled), static_cast<int>(std::min<std::size_t>(height, lines * 20)));
    gtk_scrolled_window_set_propagate_natural_height(GTK_SCROLLED_WINDOW(scrolled), TRUE);
    gtk_scrolled_window_set_max_content_height(GTK_SCROLLED_WINDOW(scrolled), height);
    gtk_container_add(GTK_CONTAINER(scrolled), text);
    gtk_box_pack_start(
        GTK_BOX(gtk_message_dialog_get_message_area(dialog)), scrolled, TRUE, TRUE, 0);
}

void on_response(GtkDialog* dialog, gint response, gpointer) noexcept
{
    base::guarded("a dialog's answer", [&] {
        auto* pending = static_cast<Pending*>(g_object_get_data(G_OBJECT(dialog), kPendingKey));
        std::optional<std::size_t> choice;
        if (pending->toolkit_ok ? response == GTK_RESPONSE_OK
                                : response >= 0 && std::size_t(response) < pending->buttons)
            choice = pending->toolkit_ok ? 0 : std::size_t(response);
        pending->answer(choice);
        gtk_widget_destroy(GTK_WIDGET(dialog));
    });
}

void show_now(
    detail::ApplicationImpl& app, const MessageDialog& description, DialogAnswer on_answer)
{
    GtkWindow* parent = nullptr;
    if (!description.parent_label.empty()) {
        if (auto* window
            = static_cast<detail::WindowImpl*>(app.find_window(description.parent_label)))
            parent = window->gtk_window();
    }
    bool custom = !description.buttons.empty();
    GtkWidget* widget = gtk_message_dialog_new(parent,
        static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
        description.kind == MessageDialog::Kind::error ? GTK_MESSAGE_ERROR : GTK_MESSAGE_INFO,
        custom ? GTK_BUTTONS_NONE : GTK_BUTTONS_OK, "%s", description.title.c_str());
    if (!description.body.empty())
        add_body(GTK_MESSAGE_DIALOG(widget), parent, description.body);
    gtk_window_set_title(GTK_WINDOW(widget), description.title.c_str());
    // Announced by its title, not by its type ("Information").
    detail::name_accessible(widget, description.title);
    if (!parent)
        gtk_window_set_position(GTK_WINDOW(widget), GTK_WIN_POS_CENTER);
    prepare_labels(gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(widget)));

    GtkWidget* last = nullptr;
    for (std::size_t i = 0; i < description.buttons.size(); ++i)
        last = gtk_dialog_add_button(
            GTK_DIALOG(widget), description.buttons[i].c_str(), static_cast<gint>(i));
    if (!custom)
        last = gtk_dialog_get_widget_for_response(GTK_DIALOG(widget), GTK_RESPONSE_OK);

    auto pending = std::make_unique<Pending>();
    pending->on_answer = std::move(on_answer);
    pending->toolkit_ok = !custom;
    pending->buttons = description.buttons.size();
    g_object_set_data_full(G_OBJECT(widget), kPendingKey, pending.release(),
        [](gpointer data) { delete static_cast<Pending*>(data); });
    g_signal_connect(widget, "response", G_CALLBACK(on_response), nullptr);
    gtk_widget_show_all(widget);
    if (last)
        gtk_widget_grab_focus(last);
    gtk_window_present(GTK_WINDOW(widget));
}

} // namespace

void show_message_dialog(Application& app, MessageDialog dialog, DialogAnswer on_answer)
{
    auto* impl = static_cast<detail::ApplicationImpl*>(&app);
    async::gui_post([impl, dialog = std::move(dialog), on_answer = std::move(on_answer)]() mutable {
        show_now(*impl, dialog, std::move(on_answer));
    });
}

} // namespace platform::shell
