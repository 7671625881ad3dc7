// One libcurl easy handle per Client, reset before every request, so nothing (connections,
// cookies, options) leaks from one request into the next unless the caller reuses the Client.
//
// prepare(): validate the request -> options (method, headers, limits, proxy) -> perform, with
// on_header() deciding when the status is known whether the body is wanted, and on_body()
// collecting it -> perform (send) or the network thread's poll (send_async) -> map the outcome to a
// Response or an Error. Every text that leaves here (errors, trace lines) goes through redact()
// with the request's secrets.
#include <fmt/core.h>
#include <glib.h>

#include <algorithm>
#include <cctype>
#include <utility>

#include "platform/glib/glib.hpp"
#include "platform/http/exchange.hpp"
#include "platform/http/redact.hpp"
#include "platform/url/url.hpp"

namespace platform::http {

namespace {

const char* method_name(Method method)
{
    // There is no default label, so the compiler can warn when a Method is added and left out
    // here. The return after the switch covers a value outside the enumeration.
    switch (method) {
    case Method::get:
        return "GET";
    case Method::head:
        return "HEAD";
    case Method::post:
        return "POST";
    case Method::put:
        return "PUT";
    case Method::patch:
        return "PATCH";
    case Method::delete_:
        return "DELETE";
    }
    return "GET";
}

// Takes unsigned char because std::isalnum is undefined for negative values, which a plain char
// can hold for bytes from 0x80 up.
bool is_token_char(unsigned char c)
{
    return std::isalnum(c)
        || std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool valid_header_name(std::string_view name)
{
    return !name.empty()
        && std::ranges::all_of(name, [](unsigned char c) { return is_token_char(c); });
}

// A line break in a value would smuggle in headers of its own.
bool valid_header_value(std::string_view value)
{
    // The explicit length 3 keeps the NUL in the search set; built from the bare literal, the view
    // would stop before it and a NUL in a value would pass.
    return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// A status line starts a new block (after a 1xx or a proxy's answer); a field line adds to it.
void record_header_line(Response& head, std::string_view line)
{
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
        line.remove_suffix(1);
    // Clearing here leaves only the last block's fields in head. After "HTTP/1.1 100 Continue" and
    // then "HTTP/1.1 200 OK", fields of the 100 block are gone. The status is not read from this
    // line; on_header() asks libcurl for it when the block ends.
    if (line.starts_with("HTTP/")) {
        head.headers.clear();
        return;
    }
    auto colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0)
        return; // an obsolete folded line or garbage; libcurl decides what to make of it
    std::string_view value = line.substr(colon + 1);
    auto first = value.find_first_not_of(" \t");
    value = first == std::string_view::npos ? std::string_view() : value.substr(first);
    // For an empty value find_last_not_of() gives npos, and npos + 1 wraps to 0, so the result is
    // an empty view. With text, "a b \t" has its last wanted character at index 2 and is cut to 3
    // characters.
    value = value.substr(0, value.find_last_not_of(" \t") + 1);
    // A repeated field gets an entry of its own, in arrival order, and Response::header() returns
    // the first. The strings are copies because the line belongs to libcurl and is valid only
    // during the callback.
    head.headers.push_back({ std::string(line.substr(0, colon)), std::string(value) });
}

bool is_redirect(long status)
{
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Under if_success the range is closed at both ends: 200 and 299 have their body read, while 304
// and 404 do not.
bool wants_body(ReadBody policy, long status)
{
    switch (policy) {
    case ReadBody::always:
        return true;
    case ReadBody::if_success:
        return status >= 200 && status <= 299;
    case ReadBody::never:
        return false;
    }
    return true;
}

// A nonzero result makes libcurl abort the transfer. The flag is read afresh on each call, so
// another thread can set it while the transfer runs. The callback is installed only when the
// request has a cancel flag.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) noexcept
{
    auto* transfer = static_cast<Transfer*>(user);
    return transfer->request->cancel && transfer->request->cancel->load() ? 1 : 0;
}

// libcurl calls this once for each header line, and the blank line that ends a block is where the
// decisions fall. Exceptions are caught inside because they must not unwind through libcurl's C
// frames. Any result other than size * count makes libcurl stop with CURLE_WRITE_ERROR.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) noexcept
{
    auto* transfer = static_cast<Transfer*>(user);
    std::string_view line(data, size * count);
    if (line != "\r\n" && line != "\n") {
        try {
            record_header_line(transfer->head, line);
        } catch (...) {
            return 0;
        }
        return size * count;
    }
    long status = 0;
    curl().easy_getinfo(transfer->handle, CURLINFO_RESPONSE_CODE, &status);
    if (status < 200)
        return size * count; // an interim 1xx block; the final one follows
    // From here the status is final. headers_done makes outcome() word later failures as reading
    // errors rather than sending errors, and head.status must be set before on_body() hands head
    // to the request's callback.
    transfer->status = status;
    transfer->head.status = status;
    transfer->headers_done = true;
    // This has to agree with the test in Client::send(). A redirect that will be followed is cut
    // off here, so its body never reaches the caller's on_body callback; with max_redirects at 0
    // the redirect is the caller's answer and read_body alone decides.
    bool followed = transfer->request->max_redirects > 0 && is_redirect(status);
    if (followed || !wants_body(transfer->request->read_body, status)) {
        transfer->skipped_body = true;
        return 0; // ends the transfer here; send() turns this into a response
    }
    return size * count;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) noexcept
{
    auto* transfer = static_cast<Transfer*>(user);
    std::size_t bytes = size * count;
    // With a callback the data goes straight through: nothing is stored in transfer->body and
    // max_body_bytes is not applied. If the callback returns false or throws, the transfer ends
    // and outcome() reports an Error of kind body.
    if (transfer->request->on_body) {
        try {
            return transfer->request->on_body(transfer->head, std::string_view(data, bytes)) ? bytes
                                                                                             : 0;
        } catch (...) {
            return 0;
        }
    }
    // Checked before appending, so the stored body never exceeds the limit. With a limit of 10 and
    // 8 bytes stored, 2 more are accepted and 3 more end the transfer. The flag lets outcome()
    // tell this case from other write errors.
    if (transfer->body.size() + bytes > transfer->request->max_body_bytes) {
        transfer->body_too_large = true;
        return 0;
    }
    try {
        transfer->body.append(data, bytes);
    } catch (...) {
        return 0;
    }
    return bytes;
}

int on_debug(CURL*, curl_infotype type, char* data, std::size_t size, void* user) noexcept
{
    auto* transfer = static_cast<Transfer*>(user);
    const char* prefix = nullptr;
    switch (type) {
    case CURLINFO_TEXT:
        prefix = "* ";
        break;
    case CURLINFO_HEADER_IN:
        prefix = "< ";
        break;
    case CURLINFO_HEADER_OUT:
        prefix = "> ";
        break;
    default:
        return 0; // bodies and TLS records stay out of the trace
    }
    // A failure while tracing drops the rest of this block but leaves the transfer alone, since
    // the return value is 0 either way.
    try {
        std::string_view block(data, size);
        // One block can hold many lines, as libcurl passes outgoing request headers together. It
        // is split so that each header line is masked by its own name. For "A: 1\r\nB: 2\r\n" the
        // trace gets two calls, without line ends.
        while (!block.empty()) {
            auto end = block.find('\n');
            std::string_view line = block.substr(0, end);
            block = end == std::string_view::npos ? std::string_view() : block.substr(end + 1);
            if (!line.empty() && line.back() == '\r')
                line.remove_suffix(1);
            if (line.empty())
                continue;
            // Header lines are masked by field name first, and every line then goes through
            // redact() for the secret values, because libcurl's own text lines have no field name
            // to go by.
            std::string text = type == CURLINFO_TEXT
                ? std::string(line)
                : mask_header_line(line, transfer->sensitive_names);
            (*transfer->trace)(redact(prefix + text, transfer->secrets));
        }
    } catch (...) {
    }
    return 0;
}

// Sets options in order and remembers the first that libcurl refused.
class Options {
public:
    explicit Options(CURL* handle)
        : m_handle(handle)
    {
    }
    // easy_setopt is variadic, so value is passed with exactly the type deduced here and nothing
    // converts it. Number options therefore need a long, hence 1L and 0L, and the _LARGE ones a
    // curl_off_t; a plain int would be read with the wrong size on some platforms. After a refusal
    // the later calls do nothing.
    template <typename T>
    Options& set(CURLoption option, T value)
    {
        if (m_failed == CURLE_OK)
            m_failed = curl().easy_setopt(m_handle, option, value);
        return *this;
    }
    CURLcode result() const { return m_failed; }

private:
    CURL* m_handle;
    CURLcode m_failed = CURLE_OK;
};

// libcurl reads 0 as "no limit"; any other limit is at least 1 ms.
long to_ms(std::chrono::milliseconds limit)
{
    if (limit == kNoTimeLimit)
        return 0;
    // The floor of 1 keeps a zero or negative limit from reaching libcurl as 0, which would lift
    // the limit instead of ending the request at once.
    return static_cast<long>(std::max<std::int64_t>(1, limit.count()));
}

// Has to run before header_list(), which joins names and values into lines without looking at
// them. The messages give at most the header's name, never its value, because the value may be a
// secret.
std::expected<void, Error> validate(const Request& request)
{
    for (const auto& header : request.headers) {
        if (!valid_header_name(header.name))
            return std::unexpected(
                Error { Error::Kind::client, "a request header has a malformed name" });
        if (!valid_header_value(header.value))
            return std::unexpected(Error { Error::Kind::client,
                fmt::format("the value of the request header {} contains a line break or NUL",
                    header.name) });
    }
    return {};
}

std::expected<HeaderList, Error> header_list(const Request& request)
{
    HeaderList headers;
    auto append = [&](const std::string& line) {
        // slist_append returns the head of the whole list, which is the old pointer once the list
        // has an element. The owner must let go before it takes the result; resetting directly
        // could free the very list it is about to hold.
        curl_slist* grown = curl().slist_append(headers.get(), line.c_str());
        if (!grown)
            return false; // the list is unchanged and still ours
        (void)headers.release();
        headers.reset(grown);
        return true;
    };
    bool listed = true;
    for (const auto& header : request.headers) {
        // "Name;" is libcurl's way of sending a header with an empty value.
        listed = listed
            && append(header.value.empty() ? header.name + ";" : header.name + ": " + header.value);
    }
    if (request.content_type)
        listed = listed && append("Content-Type: " + *request.content_type);
    else if (request.method == Method::post)
        listed = listed && append("Content-Type:"); // no form type for a body we did not describe
    if (!listed)
        return std::unexpected(
            Error { Error::Kind::client, "out of memory while building the request headers" });
    return headers;
}

void set_method_and_body(Options& set, const Request& request)
{
    // Static because libcurl keeps the POSTFIELDS pointer instead of copying the data, so the
    // empty body must still exist when the transfer runs.
    static const std::string kNoBody;
    switch (request.method) {
    case Method::get:
        set.set(CURLOPT_HTTPGET, 1L);
        break;
    case Method::head:
        set.set(CURLOPT_NOBODY, 1L);
        break;
    case Method::post:
        set.set(CURLOPT_POST, 1L);
        break;
    default:
        // Reached for put, patch and delete_. This option changes only the word in the request
        // line, not how libcurl treats the exchange, which is why HEAD uses CURLOPT_NOBODY above:
        // libcurl must know that no body will follow.
        set.set(CURLOPT_CUSTOMREQUEST, method_name(request.method));
        break;
    }
    // A POST without a body still gets an empty one of size 0; otherwise libcurl would try to
    // fetch the data through its read callback. The size is given explicitly so that a body may
    // contain NUL bytes.
    if (request.method == Method::post || request.body) {
        const std::string& body = request.body ? *request.body : kNoBody;
        set.set(CURLOPT_POSTFIELDS, body.c_str())
            .set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    }
}

// The credential goes in its own options, never inside the proxy URL that libcurl may quote.
void set_proxy(Options& set, const ProxySettings& proxy)
{
    // An explicit (possibly empty) proxy keeps libcurl from reading the environment itself.
    set.set(CURLOPT_PROXY, proxy.proxy ? proxy.proxy->url.c_str() : "");
    if (proxy.proxy && proxy.proxy->user)
        set.set(CURLOPT_PROXYUSERNAME, proxy.proxy->user->c_str());
    if (proxy.proxy && proxy.proxy->password)
        set.set(CURLOPT_PROXYPASSWORD, proxy.proxy->password->c_str());
    if (proxy.no_proxy)
        set.set(CURLOPT_NOPROXY, proxy.no_proxy->c_str());
}

// Turns the end of a transfer into its result. It moves head and body out of the transfer, so it
// may be called only once for each exchange.
std::expected<Response, Error> outcome(CURLcode code, CURL* handle, Transfer& transfer,
    const char* error_buffer, const std::string& where)
{
    // on_header() ends an unwanted body by refusing the data, which libcurl reports as
    // CURLE_WRITE_ERROR. Together with skipped_body that counts as success with an empty body; the
    // same code without the flag is a real failure.
    if (code == CURLE_OK || (transfer.skipped_body && code == CURLE_WRITE_ERROR)) {
        long status = transfer.status;
        if (!transfer.headers_done)
            curl().easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
        Response response = std::move(transfer.head);
        response.status = status;
        response.body = transfer.skipped_body ? std::string() : std::move(transfer.body);
        return response;
    }
    // Must come before the general mapping, since libcurl knows this case only as a failed write
    // and its text would not mention the limit.
    if (transfer.body_too_large)
        return std::unexpected(Error { Error::Kind::body,
            fmt::format("the response from {} is larger than {} bytes", where,
                transfer.request->max_body_bytes) });

    std::string detail = redact(
        error_buffer[0] ? std::string(error_buffer) : std::string(curl().easy_strerror(code)),
        transfer.secrets);
    // The kind and the wording are chosen separately: a timeout after the headers has kind timeout
    // but reads "error reading the response", and one before them reads "error sending the
    // request".
    Error::Kind kind = code == CURLE_OPERATION_TIMEDOUT ? Error::Kind::timeout
        : transfer.headers_done                         ? Error::Kind::body
                                                        : Error::Kind::send;
    if (transfer.headers_done)
        return std::unexpected(
            Error { kind, fmt::format("error reading the response from {}: {}", where, detail) });
    return std::unexpected(
        Error { kind, fmt::format("error sending the request to {}: {}", where, detail) });
}

} // namespace

// Held through a unique_ptr, so moving a Client leaves the options and the handle where they are.
// A moved-from Client has no State, and send_one() dereferences it unchecked, so such a Client may
// only be assigned to or destroyed.
struct Client::State {
    ClientOptions options;
    EasyHandle handle;
};

Client::Client(std::unique_ptr<State> state)
    : m_state(std::move(state))
{
}
Client::Client(Client&&) noexcept = default;
Client& Client::operator=(Client&&) noexcept = default;
Client::~Client() = default;

std::expected<Client, Error> Client::make(ClientOptions options)
{
    // Must come first: until init_process() has succeeded the function pointers behind curl() are
    // null, and the easy_init call below would go through one of them.
    if (auto ready = init_process(); !ready)
        return std::unexpected(Error { Error::Kind::client, ready.error() });
    EasyHandle handle(curl().easy_init());
    if (!handle)
        return std::unexpected(
            Error { Error::Kind::client, "libcurl could not create a transfer handle" });
    return Client(std::make_unique<State>(State { std::move(options), std::move(handle) }));
}

std::expected<Response, Error> Exchange::outcome(CURLcode code)
{
    // The http:: qualifier is needed because this member's own name hides the free function.
    return http::outcome(code, handle, transfer, error_buffer, where);
}

namespace {

ProxySettings environment_proxy(const Request& request, std::string_view scheme)
{
    // The request's settings replace the environment's as a whole and are not merged. If they name
    // no proxy, resolve_proxy() still goes on to the desktop.
    return request.proxy ? *request.proxy : proxy_from_environment(scheme);
}

// Waits for the desktop's answer at most the request's own bound, and takes the time spent
// off its time limit.
std::expected<ProxySettings, Error> resolve_proxy(Request& request, const ClientOptions& options,
    std::string_view scheme, const std::string& where)
{
    ProxySettings environment = environment_proxy(request, scheme);
    if (environment.proxy)
        return environment;
    auto limit = request.time_limit.value_or(options.time_limit);
    auto bound = limit;
    // Without an overall limit the wait still needs an end. The first one present is used: the
    // request's connect limit, the client's, the low-speed period, then kDefaultTimeLimit.
    if (bound == kNoTimeLimit) {
        bound = request.connect_limit.value_or(options.connect_limit.value_or(request.low_speed
                ? std::chrono::duration_cast<std::chrono::milliseconds>(request.low_speed->period)
                : kDefaultTimeLimit));
    }
    auto start = std::chrono::steady_clock::now();
    auto chosen = choose_proxy(request.url, environment, [&](const std::string& url) {
        return desktop_proxies(url, start + bound, request.cancel);
    });
    if (!chosen)
        return std::unexpected(Error { Error::Kind::send,
            fmt::format("error sending the request to {}: {}", where, chosen.error()) });
    if (limit != kNoTimeLimit) {
        auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - start);
        // With a limit of 30000 ms and 1200 ms spent, 28800 ms remain for the transfer. If the
        // wait used up everything, 1 ms is left, so the transfer times out promptly and the limit
        // stays a positive number.
        request.time_limit = std::max(std::chrono::milliseconds(1), limit - spent);
    }
    return std::move(*chosen);
}

} // namespace

// Repeats the first steps of prepare() and resolve_proxy() without side effects: true when the URL
// parses and neither the request nor the environment names a proxy. Keep it in step with the early
// return in resolve_proxy().
bool asks_desktop(const Request& request)
{
    auto url = platform::url::parse(request.url);
    return url && !environment_proxy(request, url->scheme).proxy;
}

// Validates the request and sets every option on `handle` (reset first).
std::expected<std::unique_ptr<Exchange>, Error> prepare(
    CURL* handle, const ClientOptions& options, Request request)
{
    auto url = platform::url::parse(request.url);
    if (!url || (url->scheme != "http" && url->scheme != "https"))
        return std::unexpected(
            Error { Error::Kind::client, "the request address is not an http or https URL" });
    if (auto valid = validate(request); !valid)
        return std::unexpected(valid.error());
    auto headers = header_list(request);
    if (!headers)
        return std::unexpected(headers.error());
    auto where = platform::url::scheme_and_host(*url);
    // May wait for the desktop, so the cheap checks come first and a malformed request fails
    // without waiting. It also shortens request.time_limit, and so has to run before the request
    // is moved into the exchange.
    auto proxy = resolve_proxy(request, options, url->scheme, where);
    if (!proxy)
        return std::unexpected(proxy.error());

    // libcurl keeps raw pointers into this object: the error buffer, the header list, the body and
    // the transfer. It lives on the heap so that those addresses hold when the unique_ptr is
    // returned, and it must outlive the transfer.
    auto exchange = std::make_unique<Exchange>();
    exchange->request = std::move(request);
    exchange->options = options;
    exchange->handle = handle;
    exchange->headers = std::move(*headers);
    exchange->where = std::move(where);
    const Request& req = exchange->request;
    const ClientOptions& opts = exchange->options;
    Transfer& transfer = exchange->transfer;
    transfer = Transfer { .handle = handle, .request = &req, .trace = &opts.trace };
    // The secrets must be complete before the transfer starts, because on_debug() and outcome()
    // redact with them. The names are kept as well, for masking whole header lines.
    for (const auto& header : req.headers) {
        if (header.sensitive) {
            transfer.secrets.push_back(header.value);
            transfer.sensitive_names.push_back(header.name);
        }
    }
    if (proxy->proxy) {
        for (const auto& part : { proxy->proxy->user, proxy->proxy->password }) {
            if (part)
                transfer.secrets.push_back(*part);
        }
    }

    curl().easy_reset(handle);
    Options set(handle);
    // Redirects are left to Client::send(), which applies its own rules to each hop. Suppressing
    // CONNECT headers keeps a proxy's tunnel answer out of on_header(), which would otherwise take
    // its blank line for the end of a response block.
    set.set(CURLOPT_URL, req.url.c_str())
        .set(CURLOPT_ERRORBUFFER, exchange->error_buffer)
        .set(CURLOPT_NOSIGNAL, 1L)
        .set(CURLOPT_PROTOCOLS_STR, "http,https")
        .set(CURLOPT_FOLLOWLOCATION, 0L)
        .set(CURLOPT_USERAGENT, opts.user_agent.c_str())
        .set(CURLOPT_TIMEOUT_MS, to_ms(req.time_limit.value_or(opts.time_limit)))
        .set(CURLOPT_HTTPHEADER, exchange->headers.get())
        .set(CURLOPT_HEADERFUNCTION, on_header)
        .set(CURLOPT_HEADERDATA, &transfer)
        .set(CURLOPT_WRITEFUNCTION, on_body)
        .set(CURLOPT_WRITEDATA, &transfer)
        .set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L)
        .set(CURLOPT_PRIVATE, exchange.get());
    if (req.cancel) {
        set.set(CURLOPT_XFERINFOFUNCTION, on_progress)
            .set(CURLOPT_XFERINFODATA, &transfer)
            .set(CURLOPT_NOPROGRESS, 0L);
    }
    if (auto connect = req.connect_limit ? req.connect_limit : opts.connect_limit)
        set.set(CURLOPT_CONNECTTIMEOUT_MS, to_ms(*connect));
    if (req.low_speed) {
        set.set(CURLOPT_LOW_SPEED_LIMIT, std::max(1L, req.low_speed->bytes_per_second))
            .set(CURLOPT_LOW_SPEED_TIME,
                static_cast<long>(std::max<std::int64_t>(1, req.low_speed->period.count())));
    }
    // Copied by libcurl, so the settings may go out of scope.
    set_proxy(set, *proxy);
    set_method_and_body(set, req);
    if (opts.trace) {
        set.set(CURLOPT_DEBUGFUNCTION, on_debug)
            .set(CURLOPT_DEBUGDATA, &transfer)
            .set(CURLOPT_VERBOSE, 1L);
    }
    if (set.result() != CURLE_OK)
        return std::unexpected(Error { Error::Kind::client,
            fmt::format("could not set up the request to {}: {}", exchange->where,
                curl().easy_strerror(set.result())) });
    return exchange;
}

std::expected<Response, Error> Client::send_one(const Request& request)
{
    // prepare() takes its own copy of the request, so the time limit it shortens does not carry
    // over to the next hop. The exchange is a local here so that it lives until easy_perform has
    // returned and outcome() has read it.
    auto exchange = prepare(m_state->handle.get(), m_state->options, request);
    if (!exchange)
        return std::unexpected(exchange.error());
    return (*exchange)->outcome(curl().easy_perform(m_state->handle.get()));
}

namespace {

// The next address of a redirect chain, or why the chain ends here. Only https is followed, so
// nothing is ever asked over plain http; a loop or an overlong chain ends it too.
std::expected<std::string, Error> next_hop(const std::string& from, const Response& response,
    const std::vector<std::string>& visited, int followed, int max_redirects)
{
    auto origin = platform::url::parse(from);
    std::string where
        = origin ? platform::url::scheme_and_host(*origin) : std::string("the server");
    auto fail = [&](std::string text) {
        return std::unexpected(Error { Error::Kind::send, std::move(text) });
    };
    auto location = response.header("Location");
    if (!location || location->empty())
        return fail(fmt::format("{} answered with a redirect without a Location", where));
    glib::GErrorPtr error;
    glib::GCharPtr resolved(g_uri_resolve_relative(
        from.c_str(), std::string(*location).c_str(), G_URI_FLAGS_NONE, error.out_param()));
    auto target = resolved ? platform::url::parse(resolved.get())
                           : std::expected<platform::url::Url, std::string>(std::unexpected(""));
    if (!target)
        return fail(fmt::format("{} answered with a redirect to an unusable address", where));
    std::string to = platform::url::scheme_and_host(*target);
    if (target->scheme != "https")
        return fail(fmt::format(
            "refused the redirect from {} to {}: only https addresses are followed", where, to));
    // visited starts with the first address, so a return to the beginning counts as a loop too.
    // This comes before the count, so a loop is reported as one even when the limit is also
    // reached.
    if (std::ranges::find(visited, resolved.str()) != visited.end())
        return fail(fmt::format("the redirects from {} run in a loop (back to {})", where, to));
    // followed counts the hops already taken. With max_redirects at 2, the calls with 0 and 1 pass
    // and the third redirect fails.
    if (followed >= max_redirects)
        return fail(fmt::format("{} redirected more than {} times", where, max_redirects));
    return resolved.str();
}

// Credentials (sensitive headers, Authorization, Cookie) stay with the host they were meant for.
void drop_credentials(Request& request)
{
    std::erase_if(request.headers, [](const Header& header) {
        return header.sensitive || equal_ignoring_case(header.name, "Authorization")
            || equal_ignoring_case(header.name, "Cookie");
    });
}

} // namespace

std::expected<Response, Error> Client::send(const Request& request)
{
    auto response = send_one(request);
    // Anything but a redirect to be followed returns here, before the request is copied.
    if (request.max_redirects <= 0 || !response || !is_redirect(response->status))
        return response;
    Request hop = request;
    std::vector<std::string> visited { request.url };
    auto first = platform::url::parse(request.url);
    for (int followed = 0; response && is_redirect(response->status); ++followed) {
        auto next = next_hop(hop.url, *response, visited, followed, request.max_redirects);
        if (!next)
            return std::unexpected(next.error());
        auto target = platform::url::parse(*next);
        // Compared with the first address, not the previous hop. The headers are erased from hop
        // itself, so a chain that leaves the origin and comes back does not regain them. An
        // address that cannot be parsed counts as foreign.
        if (!first || !target || !platform::url::same_origin(*first, *target))
            drop_credentials(hop);
        // A 303 asks for the result to be fetched with GET, so the body and its type go too; HEAD
        // stays HEAD. The other redirect codes repeat the method and body unchanged.
        if (response->status == 303 && hop.method != Method::head) {
            hop.method = Method::get;
            hop.body.reset();
            hop.content_type.reset();
        }
        hop.url = *next;
        visited.push_back(*next);
        response = send_one(hop);
    }
    return response;
}

// Finds the first field of that name, ignoring case. The view points into this Response, so it
// must not be used after the Response is destroyed or its headers change. A field with an empty
// value gives an empty view, not nullopt.
std::optional<std::string_view> Response::header(std::string_view name) const
{
    for (const auto& field : headers) {
        if (equal_ignoring_case(field.name, name))
            return field.value;
    }
    return std::nullopt;
}

} // namespace platform::http
