// What assistive technology hears of the shell's own widgets (ATK, carried to AT-SPI by
// GTK's bridge).
#include "platform/shell/internal.hpp"

namespace platform::shell::detail {

namespace {

const gchar* application_name(AtkObject*)
{
    return g_get_application_name();
}

} // namespace

void name_accessible(GtkWidget* widget, const std::string& name)
{
    atk_object_set_name(gtk_widget_get_accessible(widget), name.c_str());
}

void announce(GtkWidget* widget, const std::string& text)
{
    // ATK 2.46 has the signal but no function for it yet; the bridge sends it on as
    // object:announcement, which screen readers speak whatever has the focus.
    AtkObject* accessible = gtk_widget_get_accessible(widget);
    if (!text.empty() && g_signal_lookup("announcement", ATK_TYPE_OBJECT) != 0)
        g_signal_emit_by_name(accessible, "announcement", text.c_str());
}

void name_accessible_application()
{
    // GTK 3's root names the application by its program name, whatever it is told, and a
    // new program name would change the windows' class, which desktops match launchers by.
    AtkObject* root = atk_get_root();
    if (!root || !g_get_application_name())
        return;
    atk_object_set_name(root, g_get_application_name());
    if (g_strcmp0(atk_object_get_name(root), g_get_application_name()) != 0)
        ATK_OBJECT_GET_CLASS(root)->get_name = application_name;
}

} // namespace platform::shell::detail
