// One libcurl easy handle per Client, reset before every request, so nothing (connections,
// cookies, options) leaks from one request into the next unless the caller reuses the Client.
// send_async() gives each request a handle of its own on the one network thread.
//
// prepare(): validate the request -> options (method, headers, limits, proxy) -> perform, with
// on_header() deciding when the status is known whether the body is wanted, and on_body()
// collecting it -> perform (send) or the network thread's poll (send_async) -> map the outcome to a
// Response or an Error. Every text that leaves here (errors, trace lines) goes through redact()
// with the request's secrets.
#include "platform/http/http.hpp"

#include <curl/curl.h>
#include <fmt/core.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

#include <pthread.h>

#include "platform/base/base.hpp"
#include "platform/url/url.hpp"

namespace platform::http {

namespace {

struct EasyDeleter {
    void operator()(CURL* handle) const noexcept { curl_easy_cleanup(handle); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;

struct ListDeleter {
    void operator()(curl_slist* list) const noexcept { curl_slist_free_all(list); }
};
using HeaderList = std::unique_ptr<curl_slist, ListDeleter>;

constexpr std::string_view kRedacted = "[redacted]";

bool equal_ignoring_case(std::string_view a, std::string_view b)
{
    return std::ranges::equal(
        a, b, [](unsigned char x, unsigned char y) { return std::tolower(x) == std::tolower(y); });
}

// Replaces every occurrence of each secret. Longest first, so a secret that contains another
// is removed whole.
std::string redact(std::string text, std::vector<std::string> secrets)
{
    std::ranges::sort(secrets, [](const auto& a, const auto& b) { return a.size() > b.size(); });
    for (const auto& secret : secrets) {
        if (secret.empty())
            continue;
        for (auto at = text.find(secret); at != std::string::npos;
             at = text.find(secret, at + kRedacted.size()))
            text.replace(at, secret.size(), kRedacted);
    }
    return text;
}

std::string percent_decode(std::string_view text)
{
    auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9')
            return c - '0';
        if (c >= 'a' && c <= 'f')
            return c - 'a' + 10;
        if (c >= 'A' && c <= 'F')
            return c - 'A' + 10;
        return -1;
    };
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0
            && hex(text[i + 2]) >= 0) {
            out.push_back(static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2])));
            i += 2;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

// Splits "scheme://user:password@host:port/..." (scheme optional) into the URL without the
// user info and the decoded credential.
Proxy split_proxy(std::string_view text)
{
    std::size_t authority = 0;
    if (auto scheme_end = text.find("://"); scheme_end != std::string_view::npos)
        authority = scheme_end + 3;
    std::size_t authority_end = text.find_first_of("/?#", authority);
    if (authority_end == std::string_view::npos)
        authority_end = text.size();
    std::string_view host_part = text.substr(authority, authority_end - authority);
    auto at = host_part.rfind('@');
    if (at == std::string_view::npos)
        return Proxy { std::string(text), std::nullopt, std::nullopt };

    std::string_view userinfo = host_part.substr(0, at);
    Proxy proxy;
    proxy.url = std::string(text.substr(0, authority)) + std::string(host_part.substr(at + 1))
        + std::string(text.substr(authority_end));
    auto colon = userinfo.find(':');
    proxy.user = percent_decode(userinfo.substr(0, colon));
    if (colon != std::string_view::npos)
        proxy.password = percent_decode(userinfo.substr(colon + 1));
    return proxy;
}

const char* method_name(Method method)
{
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
    return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// What one send() needs inside libcurl's callbacks.
struct Transfer {
    CURL* handle = nullptr;
    const Request* request = nullptr;
    const Trace* trace = nullptr;
    std::vector<std::string> secrets;
    std::vector<std::string> sensitive_names;
    Response head; // status and headers of the block being read; the body goes beside it
    std::string body;
    long status = 0;
    bool headers_done = false;
    bool skipped_body = false;
    bool body_too_large = false;
};

// A status line starts a new block (after a 1xx or a proxy's answer); a field line adds to it.
void record_header_line(Response& head, std::string_view line)
{
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
        line.remove_suffix(1);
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
    value = value.substr(0, value.find_last_not_of(" \t") + 1);
    head.headers.push_back({ std::string(line.substr(0, colon)), std::string(value) });
}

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

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) noexcept
{
    auto* transfer = static_cast<Transfer*>(user);
    return transfer->request->cancel && transfer->request->cancel->load() ? 1 : 0;
}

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
    curl_easy_getinfo(transfer->handle, CURLINFO_RESPONSE_CODE, &status);
    if (status < 200)
        return size * count; // an interim 1xx block; the final one follows
    transfer->status = status;
    transfer->head.status = status;
    transfer->headers_done = true;
    if (!wants_body(transfer->request->read_body, status)) {
        transfer->skipped_body = true;
        return 0; // ends the transfer here; send() turns this into a response
    }
    return size * count;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) noexcept
{
    auto* transfer = static_cast<Transfer*>(user);
    std::size_t bytes = size * count;
    if (transfer->request->on_body) {
        try {
            return transfer->request->on_body(transfer->head, std::string_view(data, bytes)) ? bytes
                                                                                             : 0;
        } catch (...) {
            return 0;
        }
    }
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

std::string mask_header_line(std::string_view line, const Transfer& transfer)
{
    auto colon = line.find(':');
    if (colon == std::string_view::npos)
        return std::string(line);
    std::string_view name = line.substr(0, colon);
    bool sensitive = equal_ignoring_case(name, "Proxy-Authorization")
        || std::ranges::any_of(
            transfer.sensitive_names, [&](const auto& n) { return equal_ignoring_case(n, name); });
    return sensitive ? fmt::format("{}: {}", name, kRedacted) : std::string(line);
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
    try {
        std::string_view block(data, size);
        while (!block.empty()) {
            auto end = block.find('\n');
            std::string_view line = block.substr(0, end);
            block = end == std::string_view::npos ? std::string_view() : block.substr(end + 1);
            if (!line.empty() && line.back() == '\r')
                line.remove_suffix(1);
            if (line.empty())
                continue;
            std::string text
                = type == CURLINFO_TEXT ? std::string(line) : mask_header_line(line, *transfer);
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
    template <typename T>
    Options& set(CURLoption option, T value)
    {
        if (m_failed == CURLE_OK)
            m_failed = curl_easy_setopt(m_handle, option, value);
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
    return static_cast<long>(std::max<std::int64_t>(1, limit.count()));
}

} // namespace

std::expected<void, std::string> init_process()
{
    static std::once_flag once;
    static CURLcode result = CURLE_OK;
    std::call_once(once, [] { result = curl_global_init(CURL_GLOBAL_DEFAULT); });
    if (result != CURLE_OK)
        return std::unexpected(
            fmt::format("could not initialise libcurl: {}", curl_easy_strerror(result)));
    return {};
}

ProxySettings proxy_from_environment(std::string_view url_scheme, const EnvLookup& env)
{
    std::vector<const char*> names;
    if (url_scheme == "https") {
        names = { "https_proxy", "HTTPS_PROXY" };
    } else if (url_scheme == "http") {
        names = { "http_proxy" };
        // Under CGI a client's "Proxy:" request header arrives as HTTP_PROXY.
        if (!env("REQUEST_METHOD"))
            names.push_back("HTTP_PROXY");
    }
    names.push_back("all_proxy");
    names.push_back("ALL_PROXY");

    ProxySettings settings;
    for (const char* name : names) {
        if (auto value = env(name); value && !value->empty()) {
            settings.proxy = split_proxy(*value);
            break;
        }
    }
    for (const char* name : { "no_proxy", "NO_PROXY" }) {
        if (auto value = env(name); value && !value->empty()) {
            settings.no_proxy = *value;
            break;
        }
    }
    return settings;
}

std::optional<std::string_view> reason_phrase(long status)
{
    static constexpr std::pair<long, std::string_view> kPhrases[] = {
        { 100, "Continue" },
        { 101, "Switching Protocols" },
        { 102, "Processing" },
        { 103, "Early Hints" },
        { 200, "OK" },
        { 201, "Created" },
        { 202, "Accepted" },
        { 203, "Non-Authoritative Information" },
        { 204, "No Content" },
        { 205, "Reset Content" },
        { 206, "Partial Content" },
        { 207, "Multi-Status" },
        { 208, "Already Reported" },
        { 226, "IM Used" },
        { 300, "Multiple Choices" },
        { 301, "Moved Permanently" },
        { 302, "Found" },
        { 303, "See Other" },
        { 304, "Not Modified" },
        { 305, "Use Proxy" },
        { 307, "Temporary Redirect" },
        { 308, "Permanent Redirect" },
        { 400, "Bad Request" },
        { 401, "Unauthorized" },
        { 402, "Payment Required" },
        { 403, "Forbidden" },
        { 404, "Not Found" },
        { 405, "Method Not Allowed" },
        { 406, "Not Acceptable" },
        { 407, "Proxy Authentication Required" },
        { 408, "Request Timeout" },
        { 409, "Conflict" },
        { 410, "Gone" },
        { 411, "Length Required" },
        { 412, "Precondition Failed" },
        { 413, "Payload Too Large" },
        { 414, "URI Too Long" },
        { 415, "Unsupported Media Type" },
        { 416, "Range Not Satisfiable" },
        { 417, "Expectation Failed" },
        { 418, "I'm a teapot" },
        { 421, "Misdirected Request" },
        { 422, "Unprocessable Entity" },
        { 423, "Locked" },
        { 424, "Failed Dependency" },
        { 425, "Too Early" },
        { 426, "Upgrade Required" },
        { 428, "Precondition Required" },
        { 429, "Too Many Requests" },
        { 431, "Request Header Fields Too Large" },
        { 451, "Unavailable For Legal Reasons" },
        { 500, "Internal Server Error" },
        { 501, "Not Implemented" },
        { 502, "Bad Gateway" },
        { 503, "Service Unavailable" },
        { 504, "Gateway Timeout" },
        { 505, "HTTP Version Not Supported" },
        { 506, "Variant Also Negotiates" },
        { 507, "Insufficient Storage" },
        { 508, "Loop Detected" },
        { 510, "Not Extended" },
        { 511, "Network Authentication Required" },
    };
    for (const auto& [code, phrase] : kPhrases) {
        if (code == status)
            return phrase;
    }
    return std::nullopt;
}

std::string describe_status(long status)
{
    return fmt::format("{:03} {}", status, reason_phrase(status).value_or("<unknown status code>"));
}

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
    if (auto ready = init_process(); !ready)
        return std::unexpected(Error { Error::Kind::client, ready.error() });
    EasyHandle handle(curl_easy_init());
    if (!handle)
        return std::unexpected(
            Error { Error::Kind::client, "libcurl could not create a transfer handle" });
    return Client(std::make_unique<State>(State { std::move(options), std::move(handle) }));
}

namespace {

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
        curl_slist* grown = curl_slist_append(headers.get(), line.c_str());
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
        set.set(CURLOPT_CUSTOMREQUEST, method_name(request.method));
        break;
    }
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

std::expected<Response, Error> outcome(CURLcode code, CURL* handle, Transfer& transfer,
    const char* error_buffer, const std::string& where)
{
    if (code == CURLE_OK || (transfer.skipped_body && code == CURLE_WRITE_ERROR)) {
        long status = transfer.status;
        if (!transfer.headers_done)
            curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
        Response response = std::move(transfer.head);
        response.status = status;
        response.body = transfer.skipped_body ? std::string() : std::move(transfer.body);
        return response;
    }
    if (transfer.body_too_large)
        return std::unexpected(Error { Error::Kind::body,
            fmt::format("the response from {} is larger than {} bytes", where,
                transfer.request->max_body_bytes) });

    std::string detail = redact(
        error_buffer[0] ? std::string(error_buffer) : std::string(curl_easy_strerror(code)),
        transfer.secrets);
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

namespace {

// One request on its way: everything libcurl's callbacks point into, so it stays put (heap)
// from set-up until the outcome has been read.
struct Exchange {
    Request request;
    ClientOptions options;
    CURL* handle = nullptr;
    HeaderList headers;
    Transfer transfer;
    std::string where;
    char error_buffer[CURL_ERROR_SIZE] = {};

    std::expected<Response, Error> outcome(CURLcode code)
    {
        return http::outcome(code, handle, transfer, error_buffer, where);
    }
};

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

    auto exchange = std::make_unique<Exchange>();
    exchange->request = std::move(request);
    exchange->options = options;
    exchange->handle = handle;
    exchange->headers = std::move(*headers);
    exchange->where = platform::url::scheme_and_host(*url);
    const Request& req = exchange->request;
    const ClientOptions& opts = exchange->options;
    Transfer& transfer = exchange->transfer;
    transfer = Transfer { .handle = handle, .request = &req, .trace = &opts.trace };
    for (const auto& header : req.headers) {
        if (header.sensitive) {
            transfer.secrets.push_back(header.value);
            transfer.sensitive_names.push_back(header.name);
        }
    }
    ProxySettings proxy = req.proxy ? *req.proxy : proxy_from_environment(url->scheme);
    if (proxy.proxy) {
        for (const auto& part : { proxy.proxy->user, proxy.proxy->password }) {
            if (part)
                transfer.secrets.push_back(*part);
        }
    }

    curl_easy_reset(handle);
    Options set(handle);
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
    set_proxy(set, proxy);
    set_method_and_body(set, req);
    if (opts.trace) {
        set.set(CURLOPT_DEBUGFUNCTION, on_debug)
            .set(CURLOPT_DEBUGDATA, &transfer)
            .set(CURLOPT_VERBOSE, 1L);
    }
    if (set.result() != CURLE_OK)
        return std::unexpected(Error { Error::Kind::client,
            fmt::format("could not set up the request to {}: {}", exchange->where,
                curl_easy_strerror(set.result())) });
    return exchange;
}

struct MultiDeleter {
    void operator()(CURLM* multi) const noexcept { curl_multi_cleanup(multi); }
};

// The network thread: every asynchronous exchange of the process waits here, in one
// curl_multi_poll(), so any number of slow servers costs no worker thread. Submissions wait
// in a queue (its lock held for one insertion or one swap) and wake the poll.
class Network {
public:
    Network()
        : m_multi(curl_multi_init())
    {
        if (m_multi)
            std::thread([this] { loop(); }).detach();
    }

    void submit(ClientOptions options, Request request, Completion done)
    {
        auto fail = [&](Error error) {
            base::guarded("an HTTP completion", [&] { done(std::unexpected(std::move(error))); });
        };
        if (!m_multi)
            return fail({ Error::Kind::client, "libcurl could not create a transfer set" });
        EasyHandle handle(curl_easy_init());
        if (!handle)
            return fail({ Error::Kind::client, "libcurl could not create a transfer handle" });
        auto exchange = prepare(handle.get(), options, std::move(request));
        if (!exchange)
            return fail(std::move(exchange.error()));
        {
            std::lock_guard lock(m_mutex);
            m_incoming.push_back({ std::move(handle), std::move(*exchange), std::move(done) });
        }
        curl_multi_wakeup(m_multi.get());
    }

private:
    struct Running {
        EasyHandle handle;
        std::unique_ptr<Exchange> exchange;
        Completion done;
    };

    void loop()
    {
        pthread_setname_np(pthread_self(), "lk-network");
        std::vector<Running> running;
        for (;;) {
            std::deque<Running> incoming;
            {
                std::lock_guard lock(m_mutex);
                incoming.swap(m_incoming);
            }
            for (auto& item : incoming) {
                if (curl_multi_add_handle(m_multi.get(), item.handle.get()) != CURLM_OK) {
                    base::guarded("an HTTP completion", [&] {
                        item.done(std::unexpected(
                            Error { Error::Kind::client, "libcurl could not start the transfer" }));
                    });
                    continue;
                }
                running.push_back(std::move(item));
            }
            int active = 0;
            curl_multi_perform(m_multi.get(), &active);
            int queued = 0;
            while (CURLMsg* message = curl_multi_info_read(m_multi.get(), &queued)) {
                if (message->msg != CURLMSG_DONE)
                    continue;
                CURL* easy = message->easy_handle;
                CURLcode code = message->data.result;
                curl_multi_remove_handle(m_multi.get(), easy);
                auto it = std::ranges::find_if(
                    running, [easy](const Running& r) { return r.handle.get() == easy; });
                if (it == running.end())
                    continue;
                Running finished = std::move(*it);
                running.erase(it);
                base::guarded(
                    "an HTTP completion", [&] { finished.done(finished.exchange->outcome(code)); });
            }
            curl_multi_poll(m_multi.get(), nullptr, 0, 1000, nullptr);
        }
    }

    std::unique_ptr<CURLM, MultiDeleter> m_multi;
    std::mutex m_mutex;
    std::deque<Running> m_incoming;
};

} // namespace

std::expected<Response, Error> Client::send(const Request& request)
{
    auto exchange = prepare(m_state->handle.get(), m_state->options, request);
    if (!exchange)
        return std::unexpected(exchange.error());
    return (*exchange)->outcome(curl_easy_perform(m_state->handle.get()));
}

void send_async(ClientOptions options, Request request, Completion done)
{
    if (auto ready = init_process(); !ready) {
        base::guarded("an HTTP completion", [&] {
            done(std::unexpected(Error { Error::Kind::client, ready.error() }));
        });
        return;
    }
    static base::NoDestructor<Network> network;
    network->submit(std::move(options), std::move(request), std::move(done));
}

std::optional<std::string_view> Response::header(std::string_view name) const
{
    for (const auto& field : headers) {
        if (equal_ignoring_case(field.name, name))
            return field.value;
    }
    return std::nullopt;
}

std::expected<void, Error> check_status(const Response& response, std::string_view url)
{
    if (response.status < 400 || response.status > 599)
        return {};
    auto parsed = platform::url::parse(url);
    std::string where
        = parsed ? platform::url::scheme_and_host(*parsed) : std::string("the server");
    return std::unexpected(Error { Error::Kind::status,
        fmt::format(
            "{} answered with the error status {}", where, describe_status(response.status)) });
}

} // namespace platform::http
