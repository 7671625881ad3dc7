/*
 * Splits absolute addresses into normalised parts with GLib and derives origins from them. parse()
 * does the normalising: scheme and host in lower case, default ports dropped. serialize_origin()
 * and same_origin() rely on that and compare plain strings, so a Url filled in by hand must keep
 * the same form.
 */
#include "platform/url/url.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <cctype>
#include <memory>

#include "platform/glib/glib.hpp"

namespace platform::url {

namespace {

std::string lower(std::string_view text)
{
    std::string out(text);
    std::ranges::transform(out, out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

bool is_special(std::string_view scheme)
{
    return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss"
        || scheme == "ftp";
}

} // namespace

std::optional<int> default_port(std::string_view scheme)
{
    if (scheme == "http" || scheme == "ws")
        return 80;
    if (scheme == "https" || scheme == "wss")
        return 443;
    if (scheme == "ftp")
        return 21;
    return std::nullopt;
}

std::expected<Url, std::string> parse(std::string_view text)
{
    std::string owned(text);
    glib::GErrorPtr error;
    // G_URI_FLAGS_ENCODED leaves percent escapes in the parts as written, so %2F in a path is not
    // turned into a separator.
    GUri* raw = g_uri_parse(owned.c_str(),
        static_cast<GUriFlags>(G_URI_FLAGS_ENCODED | G_URI_FLAGS_NON_DNS), error.out_param());
    if (!raw)
        return std::unexpected(error.message());
    // Owns the GUri through every return below; raw stays in use as a plain pointer to it.
    std::unique_ptr<GUri, decltype(&g_uri_unref)> uri(raw, g_uri_unref);

    Url url;
    url.text = std::move(owned);
    url.scheme = lower(g_uri_get_scheme(raw));
    if (const char* host = g_uri_get_host(raw)) {
        std::string h = lower(host);
        // GUri strips the brackets of an IPv6 literal; the serialised form keeps them.
        if (h.find(':') != std::string::npos)
            h = "[" + h + "]";
        url.host = std::move(h);
    }
    if (is_special(url.scheme) && (!url.host || url.host->empty()))
        return std::unexpected(fmt::format("a {} address needs a host", url.scheme));
    int port = g_uri_get_port(raw);
    if (port >= 0 && default_port(url.scheme) != port)
        url.port = port;
    url.path = g_uri_get_path(raw);
    if (const char* query = g_uri_get_query(raw))
        url.query = query;
    if (const char* fragment = g_uri_get_fragment(raw))
        url.fragment = fragment;
    return url;
}

std::string serialize_origin(const Url& url)
{
    if (url.scheme == "blob") {
        auto inner = parse(url.path);
        if (inner && (inner->scheme == "http" || inner->scheme == "https"))
            return serialize_origin(*inner);
        return "null";
    }
    if (!is_special(url.scheme) || !url.host)
        return "null";
    if (url.port)
        return fmt::format("{}://{}:{}", url.scheme, *url.host, *url.port);
    return fmt::format("{}://{}", url.scheme, *url.host);
}

bool same_origin(const Url& a, const Url& b)
{
    // Two opaque origins both serialise to "null", so equal strings alone would not prove the same
    // origin.
    std::string origin = serialize_origin(a);
    return origin != "null" && origin == serialize_origin(b);
}

std::string scheme_and_host(const Url& url)
{
    // The port is left out as well, so this text cannot stand in for serialize_origin() in a
    // comparison.
    return fmt::format("{}://{}", url.scheme, url.host.value_or(""));
}

} // namespace platform::url
