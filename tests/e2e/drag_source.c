/* A file manager's drag as the end-to-end tests need it: a window titled "drag source" at
 * the top-left corner that drags the file named on the command line as text/uri-list. */
#include <gtk/gtk.h>

static void on_drag_data_get(GtkWidget* widget, GdkDragContext* context, GtkSelectionData* data,
    guint info, guint time, gpointer uri)
{
    (void)widget, (void)context, (void)info, (void)time;
    gchar* uris[] = { uri, NULL };
    gtk_selection_data_set_uris(data, uris);
}

int main(int argc, char** argv)
{
    gtk_init(&argc, &argv);
    if (argc != 2) {
        g_printerr("usage: %s FILE\n", argv[0]);
        return 2;
    }
    GFile* file = g_file_new_for_commandline_arg(argv[1]);
    gchar* uri = g_file_get_uri(file);
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "drag source");
    gtk_window_move(GTK_WINDOW(window), 0, 0);
    gtk_window_set_default_size(GTK_WINDOW(window), 200, 200);
    GtkWidget* box = gtk_event_box_new();
    gtk_container_add(GTK_CONTAINER(window), box);
    GtkTargetEntry target = { "text/uri-list", 0, 0 };
    gtk_drag_source_set(box, GDK_BUTTON1_MASK, &target, 1, GDK_ACTION_COPY);
    g_signal_connect(box, "drag-data-get", G_CALLBACK(on_drag_data_get), uri);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
    gtk_widget_show_all(window);
    gtk_main();
    g_free(uri);
    g_object_unref(file);
    return 0;
}
