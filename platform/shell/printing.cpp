#include <fmt/core.h>
#include <gtk/gtkunixprint.h>
#include <unistd.h>

#include <map>

#include "platform/async/async.hpp"
#include "platform/log/log.hpp"
#include "platform/shell/desktop.hpp"
#include "platform/shell/internal.hpp"

namespace platform::shell::detail {

namespace {

constexpr std::string_view kLogTarget = "shell";

// One open print dialog. GUI thread.
struct PrintDialog {
    ApplicationImpl* app = nullptr;
    std::uint64_t window_id = 0;
    glib::GRef<WebKitPrintOperation> operation;
    GtkWidget* dialog = nullptr; // destroyed with this, unless its window took it along
    glib::Connections connections;

    ~PrintDialog()
    {
        connections.disconnect_all();
        if (dialog)
            gtk_widget_destroy(dialog);
    }
};

// A print job under way; a preview's output file is shown once it is written.
struct PrintJob {
    glib::GRef<WebKitPrintOperation> operation;
    std::optional<std::filesystem::path> preview;
    glib::Connections connections;
    bool failed = false;
};

// Keyed by dialog and by operation. GUI thread only.
template <typename T>
std::map<const void*, std::unique_ptr<T>>& registry()
{
    static base::NoDestructor<std::map<const void*, std::unique_ptr<T>>> all;
    return *all;
}

// The dialog's last choices (printer, paper, copies), for the next dialog and the next run.
struct Remembered {
    bool loaded = false;
    glib::GRef<GtkPrintSettings> settings;
    glib::GRef<GtkPageSetup> page_setup;
};

Remembered& remembered(const std::filesystem::path& file)
{
    static base::NoDestructor<Remembered> memory;
    if (!std::exchange(memory->loaded, true) && !file.empty()) {
        // A missing or damaged file leaves GTK's defaults.
        memory->settings = glib::GRef<GtkPrintSettings>::adopt(
            gtk_print_settings_new_from_file(file.c_str(), nullptr));
        memory->page_setup
            = glib::GRef<GtkPageSetup>::adopt(gtk_page_setup_new_from_file(file.c_str(), nullptr));
    }
    return *memory;
}

void remember(const std::filesystem::path& file, GtkPrintSettings* settings, GtkPageSetup* setup)
{
    auto& memory = remembered(file);
    memory.settings = glib::GRef<GtkPrintSettings>::retain(settings);
    memory.page_setup = glib::GRef<GtkPageSetup>::retain(setup);
    if (file.empty())
        return;
    // The two share one key file, each in its own group, as GTK reads them back.
    auto keys
        = std::unique_ptr<GKeyFile, decltype(&g_key_file_free)>(g_key_file_new(), &g_key_file_free);
    gtk_print_settings_to_key_file(settings, keys.get(), nullptr);
    if (setup)
        gtk_page_setup_to_key_file(setup, keys.get(), nullptr);
    std::error_code ec;
    std::filesystem::create_directories(file.parent_path(), ec);
    glib::GErrorPtr error;
    if (!g_key_file_save_to_file(keys.get(), file.c_str(), error.out_param()))
        LK_WARN(kLogTarget, "could not keep the print settings: {}", error.message());
}

// Freed on a later loop iteration: the operation may still be emitting.
void end_job(const void* key)
{
    async::gui_post([key] { registry<PrintJob>().erase(key); });
}

void on_job_failed(WebKitPrintOperation* operation, GError* error, gpointer) noexcept
{
    base::guarded("a failed print job", [&] {
        LK_WARN(kLogTarget, "printing failed: {}", error ? error->message : "no reason given");
        if (auto it = registry<PrintJob>().find(operation); it != registry<PrintJob>().end())
            it->second->failed = true;
    });
}

void on_job_finished(WebKitPrintOperation* operation, gpointer) noexcept
{
    base::guarded("a finished print job", [&] {
        auto it = registry<PrintJob>().find(operation);
        if (it == registry<PrintJob>().end())
            return;
        if (it->second->preview && !it->second->failed) {
            // The desktop's document viewer shows the preview; starting it may block.
            async::blocking().post([uri = "file://" + it->second->preview->string()] {
                if (auto opened = open_with_default_application(uri); !opened)
                    LK_WARN(kLogTarget, "could not show the print preview: {}", opened.error());
            });
        }
        end_job(operation);
    });
}

void run_job(glib::GRef<WebKitPrintOperation> operation, GtkPrintSettings* settings,
    GtkPageSetup* setup, std::optional<std::filesystem::path> preview)
{
    auto job = std::make_unique<PrintJob>();
    WebKitPrintOperation* raw = operation.get();
    job->operation = std::move(operation);
    job->preview = std::move(preview);
    job->connections.connect(raw, "failed", on_job_failed, nullptr);
    job->connections.connect(raw, "finished", on_job_finished, nullptr);
    webkit_print_operation_set_print_settings(raw, settings);
    if (setup)
        webkit_print_operation_set_page_setup(raw, setup);
    registry<PrintJob>()[raw] = std::move(job);
    webkit_print_operation_print(raw);
}

// A preview is the real output written to a PDF file in the cache, as the dialog's
// choices lay it out.
void preview(PrintDialog& request, GtkPrintSettings* chosen, GtkPageSetup* setup)
{
    auto* window = request.app->find_by_id(request.window_id);
    if (!window || !window->web_view())
        return;
    std::filesystem::path dir = request.app->options().cache_dir / "print-preview";
    if (auto made = make_private_directory(dir); !made) {
        LK_WARN(kLogTarget, "could not prepare the print preview: {}", made.error());
        return;
    }
    // Earlier previews are of no use any more; a viewer still showing one keeps its copy.
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(dir, ec))
        std::filesystem::remove(entry.path(), ec);
    static unsigned count = 0;
    std::filesystem::path file = dir / fmt::format("preview-{}-{}.pdf", ::getpid(), ++count);

    auto settings = glib::GRef<GtkPrintSettings>::adopt(gtk_print_settings_copy(chosen));
    // GTK's own file printer, by the name its file backend gives it in this locale.
    gtk_print_settings_set_printer(settings.get(), g_dgettext("gtk30", "Print to File"));
    gtk_print_settings_set(settings.get(), GTK_PRINT_SETTINGS_OUTPUT_FILE_FORMAT, "pdf");
    gtk_print_settings_set(
        settings.get(), GTK_PRINT_SETTINGS_OUTPUT_URI, ("file://" + file.string()).c_str());
    gtk_print_settings_set_n_copies(settings.get(), 1);
    run_job(glib::GRef<WebKitPrintOperation>::adopt(webkit_print_operation_new(window->web_view())),
        settings.get(), setup, file);
}

void on_response(GtkDialog* dialog, gint response, gpointer) noexcept
{
    base::guarded("a print dialog's answer", [&] {
        auto it = registry<PrintDialog>().find(dialog);
        if (it == registry<PrintDialog>().end())
            return;
        PrintDialog& request = *it->second;
        if (response != GTK_RESPONSE_OK && response != GTK_RESPONSE_APPLY) {
            registry<PrintDialog>().erase(it);
            return;
        }
        auto* unix_dialog = GTK_PRINT_UNIX_DIALOG(dialog);
        auto settings
            = glib::GRef<GtkPrintSettings>::adopt(gtk_print_unix_dialog_get_settings(unix_dialog));
        if (GtkPrinter* printer = gtk_print_unix_dialog_get_selected_printer(unix_dialog))
            gtk_print_settings_set_printer(settings.get(), gtk_printer_get_name(printer));
        GtkPageSetup* setup = gtk_print_unix_dialog_get_page_setup(unix_dialog);
        if (response == GTK_RESPONSE_APPLY) {
            preview(request, settings.get(), setup); // the dialog stays for the real print
            return;
        }
        remember(request.app->options().print_settings_file, settings.get(), setup);
        run_job(std::move(request.operation), settings.get(), setup, std::nullopt);
        registry<PrintDialog>().erase(it);
    });
}

void on_dialog_destroyed(GtkWidget* dialog, gpointer) noexcept
{
    // Its window closed under it.
    base::guarded("a closing print dialog", [&] {
        auto it = registry<PrintDialog>().find(dialog);
        if (it == registry<PrintDialog>().end())
            return;
        it->second->connections.disconnect_all();
        it->second->dialog = nullptr;
        registry<PrintDialog>().erase(it);
    });
}

gboolean on_print_requested(WebKitWebView* view, WebKitPrintOperation*, gpointer) noexcept
{
    // window.print(): answered at once, so the page goes on while the dialog is open. The
    // page's own operation is left alone: printed after its request has been answered, the
    // engine never sends it `afterprint`. A job of our own prints the whole page and does.
    return base::guarded("a page's print request", [&]() -> gboolean {
        if (auto* window = WindowImpl::from_web_view(view))
            start_print(*window);
        return TRUE;
    });
}

} // namespace

void start_print(WindowImpl& window)
{
    if (!window.web_view() || !window.gtk_window())
        return;
    // One dialog per window at a time.
    for (const auto& [key, open] : registry<PrintDialog>()) {
        if (open->window_id == window.id()) {
            gtk_window_present(GTK_WINDOW(open->dialog));
            return;
        }
    }
    auto request = std::make_unique<PrintDialog>();
    request->app = &window.app();
    request->window_id = window.id();
    request->operation
        = glib::GRef<WebKitPrintOperation>::adopt(webkit_print_operation_new(window.web_view()));

    GtkWidget* dialog = gtk_print_unix_dialog_new(nullptr, window.gtk_window());
    request->dialog = dialog;
    auto* unix_dialog = GTK_PRINT_UNIX_DIALOG(dialog);
    auto& memory = remembered(window.app().options().print_settings_file);
    if (memory.settings)
        gtk_print_unix_dialog_set_settings(unix_dialog, memory.settings.get());
    if (memory.page_setup)
        gtk_print_unix_dialog_set_page_setup(unix_dialog, memory.page_setup.get());
    gtk_print_unix_dialog_set_embed_page_setup(unix_dialog, TRUE);
    gtk_print_unix_dialog_set_manual_capabilities(unix_dialog,
        static_cast<GtkPrintCapabilities>(GTK_PRINT_CAPABILITY_PAGE_SET
            | GTK_PRINT_CAPABILITY_COPIES | GTK_PRINT_CAPABILITY_COLLATE
            | GTK_PRINT_CAPABILITY_REVERSE | GTK_PRINT_CAPABILITY_SCALE
            | GTK_PRINT_CAPABILITY_NUMBER_UP | GTK_PRINT_CAPABILITY_NUMBER_UP_LAYOUT
            | GTK_PRINT_CAPABILITY_PREVIEW));
    // Modal to its window, but no nested loop: the answer comes through "response".
    gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
    gtk_window_set_destroy_with_parent(GTK_WINDOW(dialog), TRUE);
    request->connections.connect(dialog, "response", on_response, nullptr);
    request->connections.connect(dialog, "destroy", on_dialog_destroyed, nullptr);
    registry<PrintDialog>()[dialog] = std::move(request);
    gtk_widget_show(dialog);
}

void connect_printing(WindowImpl& window, glib::Connections& connections)
{
    WebKitWebView* view = window.web_view();
    connections.connect(view, "print", on_print_requested, nullptr);
}

} // namespace platform::shell::detail
