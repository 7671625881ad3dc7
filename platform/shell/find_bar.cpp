#include <fmt/core.h>

#include "platform/shell/internal.hpp"

namespace platform::shell {

std::string match_count_text(unsigned count, const FindBarTexts& texts)
{
    if (count == 0)
        return texts.no_matches;
    if (count == 1)
        return texts.one_match;
    if (count > kMaxMatches)
        return fmt::format(fmt::runtime(texts.over_limit), kMaxMatches);
    return fmt::format(fmt::runtime(texts.matches), count);
}

namespace detail {

namespace {

constexpr auto kFindOptions
    = static_cast<guint32>(WEBKIT_FIND_OPTIONS_CASE_INSENSITIVE | WEBKIT_FIND_OPTIONS_WRAP_AROUND);

GtkWidget* icon_button(const char* icon, const char* tooltip)
{
    GtkWidget* button = gtk_button_new_from_icon_name(icon, GTK_ICON_SIZE_BUTTON);
    gtk_widget_set_tooltip_text(button, tooltip);
    gtk_widget_set_focus_on_click(button, FALSE);
    return button;
}

} // namespace

FindBar::FindBar(WebKitWebView* view, FindBarTexts texts)
    : m_view(view)
    , m_texts(std::move(texts))
    , m_bar(gtk_search_bar_new())
    , m_entry(gtk_search_entry_new())
    , m_count(gtk_label_new(nullptr))
{
    gtk_entry_set_placeholder_text(GTK_ENTRY(m_entry), m_texts.placeholder.c_str());
    gtk_entry_set_width_chars(GTK_ENTRY(m_entry), 28);
    GtkWidget* previous = icon_button("go-up-symbolic", m_texts.previous.c_str());
    GtkWidget* next = icon_button("go-down-symbolic", m_texts.next.c_str());
    gtk_style_context_add_class(gtk_widget_get_style_context(m_count), "dim-label");

    GtkWidget* row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 6);
    GtkWidget* linked = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
    gtk_style_context_add_class(gtk_widget_get_style_context(linked), "linked");
    gtk_box_pack_start(GTK_BOX(linked), m_entry, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(linked), previous, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(linked), next, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(row), linked, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(row), m_count, FALSE, FALSE, 0);
    gtk_container_add(GTK_CONTAINER(m_bar), row);
    gtk_search_bar_connect_entry(GTK_SEARCH_BAR(m_bar), GTK_ENTRY(m_entry));
    gtk_search_bar_set_show_close_button(GTK_SEARCH_BAR(m_bar), TRUE);

    m_connections.connect(m_entry, "search-changed", on_changed, this);
    m_connections.connect(m_entry, "activate", on_next, this);
    m_connections.connect(m_entry, "next-match", on_next, this);
    m_connections.connect(m_entry, "previous-match", on_previous, this);
    m_connections.connect(next, "clicked", on_next, this);
    m_connections.connect(previous, "clicked", on_previous, this);
    m_connections.connect(m_bar, "notify::search-mode-enabled", on_mode, this);
    WebKitFindController* find = controller();
    m_connections.connect(find, "counted-matches", on_counted, this);
    m_connections.connect(find, "failed-to-find-text", on_failed, this);
}

FindBar::~FindBar()
{
    m_connections.disconnect_all();
}

WebKitFindController* FindBar::controller() const
{
    return webkit_web_view_get_find_controller(m_view);
}

void FindBar::open()
{
    gtk_search_bar_set_search_mode(GTK_SEARCH_BAR(m_bar), TRUE);
    gtk_widget_grab_focus(m_entry);
    gtk_editable_select_region(GTK_EDITABLE(m_entry), 0, -1);
}

void FindBar::next()
{
    if (gtk_entry_get_text_length(GTK_ENTRY(m_entry)) > 0)
        webkit_find_controller_search_next(controller());
}

void FindBar::previous()
{
    if (gtk_entry_get_text_length(GTK_ENTRY(m_entry)) > 0)
        webkit_find_controller_search_previous(controller());
}

void FindBar::search()
{
    const char* text = gtk_entry_get_text(GTK_ENTRY(m_entry));
    if (!text || !*text) {
        webkit_find_controller_search_finish(controller());
        gtk_label_set_text(GTK_LABEL(m_count), "");
        return;
    }
    webkit_find_controller_count_matches(controller(), text, kFindOptions, kMaxMatches + 1);
    webkit_find_controller_search(controller(), text, kFindOptions, kMaxMatches + 1);
}

void FindBar::on_changed(GtkSearchEntry*, gpointer data) noexcept
{
    base::guarded("a search in the page", [&] { static_cast<FindBar*>(data)->search(); });
}

void FindBar::on_next(GtkWidget*, gpointer data) noexcept
{
    base::guarded("a search in the page", [&] { static_cast<FindBar*>(data)->next(); });
}

void FindBar::on_previous(GtkWidget*, gpointer data) noexcept
{
    base::guarded("a search in the page", [&] { static_cast<FindBar*>(data)->previous(); });
}

void FindBar::on_mode(GObject*, GParamSpec*, gpointer data) noexcept
{
    base::guarded("closing the find bar", [&] {
        auto* self = static_cast<FindBar*>(data);
        if (gtk_search_bar_get_search_mode(GTK_SEARCH_BAR(self->m_bar)))
            return;
        // Closed (Escape or its button): the highlights go and the page has the keys again.
        webkit_find_controller_search_finish(self->controller());
        gtk_label_set_text(GTK_LABEL(self->m_count), "");
        gtk_widget_grab_focus(GTK_WIDGET(self->m_view));
    });
}

void FindBar::on_counted(WebKitFindController*, guint count, gpointer data) noexcept
{
    base::guarded("a search in the page", [&] {
        auto* self = static_cast<FindBar*>(data);
        gtk_label_set_text(
            GTK_LABEL(self->m_count), match_count_text(count, self->m_texts).c_str());
    });
}

void FindBar::on_failed(WebKitFindController*, gpointer data) noexcept
{
    base::guarded("a search in the page", [&] {
        auto* self = static_cast<FindBar*>(data);
        gtk_label_set_text(GTK_LABEL(self->m_count), match_count_text(0, self->m_texts).c_str());
    });
}

} // namespace detail
} // namespace platform::shell
