/*
 * Drives WebKit's find controller from a GTK search bar and tells the user which match the page is
 * on. A changed entry starts a search and a separate count, whose result arrives later through a
 * signal. The controller does not say which match is selected, so MatchPosition keeps its own
 * number, moved in step with each search_next or search_previous and corrected when the count
 * comes in. match_count_text turns that state into the label's text. However the bar is closed,
 * the change of search mode does the clean-up.
 */
#include <fmt/core.h>

#include "platform/shell/internal.hpp"

namespace platform::shell {

// Forgets the old count, so that steps taken before the new one arrives do not wrap at the
// previous search's total.
void MatchPosition::restart()
{
    m_current = 1;
    m_count.reset();
}

// A count above kMaxMatches means "more than the bar counts", not a real total, so the position is
// not folded into it.
void MatchPosition::counted(unsigned count)
{
    m_count = count;
    // Steps made before the count arrived may have run past the end: with 3 matches, four steps
    // from 1 give 5, and (5 - 1) % 3 + 1 = 2, where the wrapped search stands.
    if (count == 0)
        m_current = 0;
    else if (count <= kMaxMatches && m_current > count)
        m_current = (m_current - 1) % count + 1; // moved on before the count came
}

void MatchPosition::next()
{
    // An optional without a value does not equal 0, so steps still register while the count is
    // pending.
    if (m_count == 0u)
        return;
    // Wraps with an exact total: 3 of 3 goes to 1. With a capped or pending count the number just
    // rises, and 0, an unknown position, stays 0.
    if (m_count && *m_count <= kMaxMatches && m_current >= *m_count)
        m_current = 1;
    else if (m_current > 0)
        ++m_current;
}

// Going back from 1 needs the total: with 3 matches it gives 3, but with a capped or pending count
// it gives 0, position unknown.
void MatchPosition::previous()
{
    if (m_count == 0u)
        return;
    if (m_current > 1)
        --m_current;
    else if (m_count && *m_count <= kMaxMatches)
        m_current = *m_count;
    else
        m_current = 0; // the last of more than the bar counts
}

// Empty while the count is pending. The formats in `texts` are parsed at run time, so a malformed
// one throws; `total` is passed as a string, which rules out numeric format specifiers for it.
std::string match_count_text(const MatchPosition& position, const FindBarTexts& texts)
{
    if (!position.count())
        return {};
    unsigned count = *position.count();
    if (count == 0)
        return texts.no_matches;
    std::string total
        = count > kMaxMatches ? fmt::format("{}+", kMaxMatches) : fmt::format("{}", count);
    // Without a known position, the total alone is shown.
    if (position.current() == 0)
        return fmt::format(fmt::runtime(texts.matches), total);
    return fmt::format(fmt::runtime(texts.position), position.current(), total);
}

namespace detail {

namespace {

// The count and the search must share these options, or the total would not fit the matches
// stepped through. MatchPosition's wrapping relies on WRAP_AROUND.
constexpr auto kFindOptions
    = static_cast<guint32>(WEBKIT_FIND_OPTIONS_CASE_INSENSITIVE | WEBKIT_FIND_OPTIONS_WRAP_AROUND);

// Named by its words, not its icon: a screen reader would say "Up" and "Down".
GtkWidget* icon_button(const char* icon, const std::string& name)
{
    GtkWidget* button = gtk_button_new_from_icon_name(icon, GTK_ICON_SIZE_BUTTON);
    gtk_widget_set_tooltip_text(button, name.c_str());
    // A click leaves the focus in the entry, so the user can go on typing.
    gtk_widget_set_focus_on_click(button, FALSE);
    name_accessible(button, name);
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
    name_accessible(m_entry, m_texts.placeholder);
    GtkWidget* previous = icon_button("go-up-symbolic", m_texts.previous);
    GtkWidget* next = icon_button("go-down-symbolic", m_texts.next);
    // The search bar's own close button has no name and no way to give it one.
    GtkWidget* close = icon_button("window-close-symbolic", m_texts.close);
    gtk_button_set_relief(GTK_BUTTON(close), GTK_RELIEF_NONE);
    gtk_style_context_add_class(gtk_widget_get_style_context(m_count), "dim-label");
    // A status: its changes are announced too.
    atk_object_set_role(gtk_widget_get_accessible(m_count), ATK_ROLE_STATUSBAR);

    GtkWidget* row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 6);
    GtkWidget* linked = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
    gtk_style_context_add_class(gtk_widget_get_style_context(linked), "linked");
    gtk_box_pack_start(GTK_BOX(linked), m_entry, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(linked), previous, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(linked), next, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(row), linked, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(row), m_count, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(row), close, FALSE, FALSE, 0);
    gtk_container_add(GTK_CONTAINER(m_bar), row);
    // The entry sits inside nested boxes rather than directly in the bar, so the bar has to be
    // told which entry is its own.
    gtk_search_bar_connect_entry(GTK_SEARCH_BAR(m_bar), GTK_ENTRY(m_entry));

    // Emitted after a short pause in typing, unlike "changed", so not every keystroke starts a
    // search.
    m_connections.connect(m_entry, "search-changed", on_changed, this);
    m_connections.connect(m_entry, "activate", on_next, this);
    m_connections.connect(m_entry, "next-match", on_next, this);
    m_connections.connect(m_entry, "previous-match", on_previous, this);
    m_connections.connect(next, "clicked", on_next, this);
    m_connections.connect(previous, "clicked", on_previous, this);
    m_connections.connect(close, "clicked", on_close, this);
    m_connections.connect(m_bar, "notify::search-mode-enabled", on_mode, this);
    WebKitFindController* find = controller();
    m_connections.connect(find, "counted-matches", on_counted, this);
    m_connections.connect(find, "failed-to-find-text", on_failed, this);
}

// The handlers hold a plain `this`, and the view's find controller can outlive the bar, so they
// must be disconnected first.
FindBar::~FindBar()
{
    m_connections.disconnect_all();
}

WebKitFindController* FindBar::controller() const
{
    return webkit_web_view_get_find_controller(m_view);
}

// On a bar that is already open this just returns to the entry, with the old text selected for
// typing over.
void FindBar::open()
{
    gtk_search_bar_set_search_mode(GTK_SEARCH_BAR(m_bar), TRUE);
    gtk_widget_grab_focus(m_entry);
    gtk_editable_select_region(GTK_EDITABLE(m_entry), 0, -1);
}

// The engine and m_position must move together, as nothing resynchronises them between counts.
void FindBar::next()
{
    if (gtk_entry_get_text_length(GTK_ENTRY(m_entry)) == 0)
        return;
    webkit_find_controller_search_next(controller());
    m_position.next();
    show_count();
}

void FindBar::previous()
{
    if (gtk_entry_get_text_length(GTK_ENTRY(m_entry)) == 0)
        return;
    webkit_find_controller_search_previous(controller());
    m_position.previous();
    show_count();
}

// Unchanged text is not announced again: stepping on from the single match of 1 wraps to 1 and
// stays silent.
void FindBar::show_count()
{
    std::string text = match_count_text(m_position, m_texts);
    if (text == gtk_label_get_text(GTK_LABEL(m_count)))
        return;
    gtk_label_set_text(GTK_LABEL(m_count), text.c_str());
    announce(m_count, text);
}

// Sets the label directly rather than through show_count, so clearing it is not announced.
void FindBar::clear_count()
{
    m_position = {};
    gtk_label_set_text(GTK_LABEL(m_count), "");
}

void FindBar::search()
{
    const char* text = gtk_entry_get_text(GTK_ENTRY(m_entry));
    if (!text || !*text) {
        webkit_find_controller_search_finish(controller());
        clear_count();
        return;
    }
    m_position.restart();
    // Asks for one more than the bar shows, to tell exactly kMaxMatches matches from more. The
    // answer comes in on_counted.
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

// Just switches the mode off; on_mode does the rest, as it does for Escape.
void FindBar::on_close(GtkWidget*, gpointer data) noexcept
{
    base::guarded("closing the find bar", [&] {
        gtk_search_bar_set_search_mode(GTK_SEARCH_BAR(static_cast<FindBar*>(data)->m_bar), FALSE);
    });
}

// Runs on opening too, where there is nothing to do.
void FindBar::on_mode(GObject*, GParamSpec*, gpointer data) noexcept
{
    base::guarded("closing the find bar", [&] {
        auto* self = static_cast<FindBar*>(data);
        if (gtk_search_bar_get_search_mode(GTK_SEARCH_BAR(self->m_bar)))
            return;
        // Closed (Escape or its button): the highlights go and the page has the keys again.
        webkit_find_controller_search_finish(self->controller());
        self->clear_count();
        gtk_widget_grab_focus(GTK_WIDGET(self->m_view));
    });
}

void FindBar::on_counted(WebKitFindController*, guint count, gpointer data) noexcept
{
    base::guarded("a search in the page", [&] {
        auto* self = static_cast<FindBar*>(data);
        self->m_position.counted(count);
        self->show_count();
    });
}

void FindBar::on_failed(WebKitFindController*, gpointer data) noexcept
{
    base::guarded("a search in the page", [&] {
        auto* self = static_cast<FindBar*>(data);
        // Text not found is a count of zero, which also keeps later steps from moving the
        // position.
        self->m_position.counted(0);
        self->show_count();
    });
}

} // namespace detail
} // namespace platform::shell
