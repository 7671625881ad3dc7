// The desktop's proxy, from GLib's default resolver: the one the web view asks, so every
// network path of the program follows the same setting (glib-networking reads the desktop's
// proxy settings, PAC and "no proxy for" lists included).
#include <gio/gio.h>

#include <memory>
#include <thread>

#include "platform/glib/glib.hpp"
#include "platform/http/proxy.hpp"

namespace platform::http {

namespace {

struct Lookup {
    bool done = false;
    std::expected<std::vector<std::string>, std::string> result;
};

void on_lookup(GObject* source, GAsyncResult* result, gpointer data)
{
    auto* lookup = static_cast<Lookup*>(data);
    glib::GErrorPtr error;
    gchar** proxies
        = g_proxy_resolver_lookup_finish(G_PROXY_RESOLVER(source), result, error.out_param());
    if (!proxies) {
        lookup->result = std::unexpected(error.message());
    } else {
        lookup->result = std::vector<std::string>();
        for (gchar** proxy = proxies; *proxy; ++proxy)
            lookup->result->emplace_back(*proxy);
        g_strfreev(proxies);
    }
    lookup->done = true;
}

} // namespace

std::expected<std::vector<std::string>, std::string> desktop_proxies(const std::string& url,
    std::chrono::steady_clock::time_point deadline, const std::atomic<bool>* cancel)
{
    using namespace std::chrono_literals;
    // Made before the private context is pushed, so the resolver watches the desktop's
    // settings from the default context rather than from one that goes away.
    GProxyResolver* resolver = g_proxy_resolver_get_default();
    glib::Owned<GMainContext, g_main_context_unref> context(g_main_context_new());
    g_main_context_push_thread_default(context.get());
    auto owned = std::make_unique<Lookup>();
    Lookup* lookup = owned.get();
    auto cancellable = glib::GRef<GCancellable>::adopt(g_cancellable_new());
    g_proxy_resolver_lookup_async(resolver, url.c_str(), cancellable.get(), on_lookup, lookup);
    bool timed_out = false;
    auto give_up = deadline + 1s;
    while (!lookup->done) {
        auto now = std::chrono::steady_clock::now();
        if (!g_cancellable_is_cancelled(cancellable.get())
            && (now >= deadline || (cancel && cancel->load()))) {
            timed_out = now >= deadline;
            g_cancellable_cancel(cancellable.get());
        }
        if (now >= give_up)
            break;
        // Wakes the loop now and then to look at the clock and the cancel flag.
        glib::Owned<GSource, g_source_unref> tick(g_timeout_source_new(100));
        g_source_set_callback(
            tick.get(), [](gpointer) -> gboolean { return G_SOURCE_REMOVE; }, nullptr, nullptr);
        g_source_attach(tick.get(), context.get());
        g_main_context_iteration(context.get(), TRUE);
        g_source_destroy(tick.get());
    }
    g_main_context_pop_thread_default(context.get());
    if (!lookup->done) {
        // Left behind: the resolver did not even answer its cancellation, and may still.
        (void)owned.release();
        return std::unexpected("the proxy settings gave no answer in time");
    }
    const auto& finished = owned;
    if (g_cancellable_is_cancelled(cancellable.get()) && !finished->result)
        return std::unexpected(
            timed_out ? "the proxy settings gave no answer in time" : "the request was cancelled");
    return std::move(finished->result);
}

} // namespace platform::http
