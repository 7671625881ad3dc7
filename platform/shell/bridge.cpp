// The command bridge. Pages call window.__LEDGERKIT_INVOKE__(command, args), which POSTs
// the JSON arguments to ledgerkit-ipc://localhost/<command>. WebKit stamps each request
// with the Origin of the frame that made it, and a page cannot forge that header, so the
// access check sees the real caller even when a cross-origin iframe calls.
//
// WebKit runs the scheme handler before its own CORS check, so everything that could have
// an effect waits until the request has passed, in this order:
//   handle_request: method (preflights answered, only POST runs) -> Origin present and not
//   "null" -> the calling web view belongs to a shell window -> access check
//   -> read_arguments: body within the size cap, a JSON object
//   -> the command (looked up by name) on the task pool -> its Reply, from any thread,
//   finishes the request back on the GUI thread.
#include <fmt/core.h>
#include <libsoup/soup.h>

#include "platform/async/async.hpp"
#include "platform/shell/bridge_request.hpp"
#include "platform/shell/internal.hpp"

namespace platform::shell::detail {

const std::string_view kBridgeScript = R"JS((() => {
  if (Object.prototype.hasOwnProperty.call(window, '__LEDGERKIT_INVOKE__')) return;
  const invoke = (command, args) =>
    fetch('ledgerkit-ipc://localhost/' + encodeURIComponent(String(command)), {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify(args === undefined ? {} : args),
    }).then((response) => response.text().then((text) => {
      let value;
      try { value = JSON.parse(text); } catch (e) { value = text; }
      if (response.ok) return value;
      throw value;
    }));
  Object.defineProperty(window, '__LEDGERKIT_INVOKE__', { value: invoke });
})();)JS";

namespace {

struct PendingCall {
    ApplicationImpl* app = nullptr;
    glib::GRef<WebKitURISchemeRequest> request;
    Invocation invocation;
};

// Text from outside (a command name, a handler's message) may hold invalid UTF-8; it is
// replaced rather than allowed to throw.
std::string dump(const nlohmann::json& value)
{
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void finish(WebKitURISchemeRequest* request, guint status, const std::string& origin,
    const std::string& body)
{
    glib::Owned<GBytes, g_bytes_unref> bytes(g_bytes_new(body.data(), body.size()));
    auto stream
        = glib::GRef<GInputStream>::adopt(g_memory_input_stream_new_from_bytes(bytes.get()));
    auto owned_response = glib::GRef<WebKitURISchemeResponse>::adopt(
        webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(body.size())));
    WebKitURISchemeResponse* response = owned_response.get();
    webkit_uri_scheme_response_set_status(response, status, nullptr);
    webkit_uri_scheme_response_set_content_type(response, "application/json");
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Cache-Control", "no-store");
    if (!origin.empty()) {
        // Only the frame that asked may read the answer.
        soup_message_headers_append(headers, "Access-Control-Allow-Origin", origin.c_str());
        soup_message_headers_append(headers, "Vary", "Origin");
    }
    webkit_uri_scheme_response_set_http_headers(response, headers); // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response);
}

void reject(
    WebKitURISchemeRequest* request, guint status, const std::string& origin, std::string_view text)
{
    finish(request, status, origin, dump(text));
}

void run_command(std::shared_ptr<PendingCall> call, const Command* command)
{
    // The answer finishes the request on the GUI thread, whichever thread gives it.
    Reply reply([call](CommandResult result) {
        guint status = 200;
        std::string body;
        if (result) {
            body = dump(*result);
        } else {
            status = 500;
            body = dump(result.error());
        }
        async::gui_post([call, status, body = std::move(body)] {
            finish(call->request.get(), status, call->invocation.origin, body);
        });
    });
    if (!command) {
        reply(std::unexpected(fmt::format("command {} not found", call->invocation.command)));
        return;
    }
    async::tasks().post([call, command, reply = std::make_shared<Reply>(std::move(reply))] {
        try {
            (*command)(call->invocation, std::move(*reply));
        } catch (const std::exception& error) {
            (*reply)(std::unexpected(
                fmt::format("command {} failed: {}", call->invocation.command, error.what())));
        }
    });
}

// The arguments as a JSON object, or the rejection (status and text).
std::expected<nlohmann::json, std::pair<guint, std::string>> read_arguments(GInputStream* body)
{
    if (!body)
        return nlohmann::json::object();
    // WebKit hands over a body it already holds in memory (a form-data stream). Its
    // asynchronous read never completes in WebKitGTK 2.50, and reading it is a copy, not a
    // wait. One byte more than the cap tells an oversized body from one that fits exactly.
    std::string buffer;
    char chunk[16 * 1024];
    for (;;) {
        glib::GErrorPtr error;
        gssize got = g_input_stream_read(body, chunk, sizeof chunk, nullptr, error.out_param());
        if (got < 0)
            return std::unexpected(std::pair {
                400u, fmt::format("could not read the command arguments: {}", error.message()) });
        if (got == 0)
            break;
        buffer.append(chunk, static_cast<std::size_t>(got));
        if (buffer.size() > kMaxBridgeBodyBytes)
            break;
    }
    return bridge_arguments(buffer);
}

void handle_request(WebKitURISchemeRequest* request, ApplicationImpl* app)
{
    const char* method = webkit_uri_scheme_request_get_http_method(request);
    SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
    const char* origin_header = headers ? soup_message_headers_get_one(headers, "Origin") : nullptr;
    std::string origin
        = origin_header && std::string_view(origin_header) != "null" ? origin_header : "";

    if (g_strcmp0(method, "OPTIONS") == 0) {
        finish(request, 204, origin, "");
        return;
    }
    if (g_strcmp0(method, "POST") != 0) {
        reject(request, 405, "", "the bridge only takes POST requests");
        return;
    }
    if (origin.empty()) {
        reject(request, 403, "", "the bridge only answers requests that carry their origin");
        return;
    }
    WindowImpl* window = WindowImpl::from_web_view(webkit_uri_scheme_request_get_web_view(request));
    if (!window) {
        reject(request, 403, origin, "the bridge only answers shell windows");
        return;
    }
    auto command = bridge_command_name(webkit_uri_scheme_request_get_path(request));
    if (!command) {
        reject(request, 400, origin, "the bridge needs a command name");
        return;
    }

    CallContext context { *command, window->label(), window->label(), origin, false };
    if (!app->access_check() || !app->access_check()(context)) {
        reject(
            request, 403, origin, fmt::format("command {} is not allowed on this page", *command));
        return;
    }

    auto call = std::make_shared<PendingCall>();
    call->app = app;
    call->request = glib::GRef<WebKitURISchemeRequest>::retain(request);
    call->invocation.command = *command;
    call->invocation.window_label = window->label();
    call->invocation.webview_label = window->label();
    call->invocation.origin = origin;
    call->invocation.webview = WebViewHandle(app, window->label(), window->id());

    auto body = glib::GRef<GInputStream>::adopt(webkit_uri_scheme_request_get_http_body(request));
    auto args = read_arguments(body.get());
    if (!args) {
        reject(request, args.error().first, origin, args.error().second);
        return;
    }
    call->invocation.args = std::move(*args);
    run_command(std::move(call), app->find_command(*command));
}

void on_request(WebKitURISchemeRequest* request, gpointer data) noexcept
{
    base::guarded("the command bridge",
        [&] { handle_request(request, static_cast<ApplicationImpl*>(data)); });
}

} // namespace

void register_bridge(ApplicationImpl& app, WebKitWebContext* context)
{
    std::string scheme(kBridgeScheme);
    webkit_web_context_register_uri_scheme(context, scheme.c_str(), on_request, &app, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    // Secure: callable from https pages without a mixed-content block.
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
}

} // namespace platform::shell::detail
