/*
 * Splits a DSN string into its parts and builds from them the address and the authentication value
 * for sending envelopes. parse_dsn() cuts the text from the outside in: scheme, then authority and
 * path, then key, host and port, and last the project and its prefix. Each stage returns an error
 * as soon as a part is missing or malformed. The finished Dsn must also yield an address that the
 * URL parser accepts.
 */
#include "platform/sentry/dsn.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <cctype>

#include "platform/url/url.hpp"

namespace platform::sentry {

namespace {

bool all_digits(std::string_view text)
{
    // An empty text is not a number, which the port and project checks rely on.
    return !text.empty()
        && std::ranges::all_of(text, [](unsigned char c) { return std::isdigit(c) != 0; });
}

std::string lower(std::string_view text)
{
    std::string out(text);
    // The cast keeps bytes above 0x7f from reaching tolower() as negative values, which is
    // undefined.
    for (auto& c : out)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

} // namespace

std::expected<Dsn, std::string> parse_dsn(std::string_view text)
{
    Dsn dsn;
    auto scheme_end = text.find("://");
    if (scheme_end == std::string_view::npos)
        return std::unexpected(std::string("the DSN has no scheme"));
    dsn.scheme = lower(text.substr(0, scheme_end));
    if (dsn.scheme != "https" && dsn.scheme != "http")
        return std::unexpected(std::string("the DSN's scheme is neither https nor http"));
    std::string_view rest = text.substr(scheme_end + 3);
    // A query or fragment is cut off first, so a '/' or '@' inside it cannot be taken for part of
    // the address.
    if (auto cut = rest.find_first_of("?#"); cut != std::string_view::npos)
        rest = rest.substr(0, cut);

    auto path_start = rest.find('/');
    std::string_view authority = rest.substr(0, path_start);
    std::string_view path = path_start == std::string_view::npos ? "" : rest.substr(path_start);

    // The last '@' divides key and host, so an earlier one stays in the key part.
    auto at = authority.rfind('@');
    if (at == std::string_view::npos)
        return std::unexpected(std::string("the DSN has no public key"));
    std::string_view userinfo = authority.substr(0, at);
    // Everything from the first ':' on is the secret and is dropped here.
    dsn.public_key = std::string(userinfo.substr(0, userinfo.find(':')));
    if (dsn.public_key.empty())
        return std::unexpected(std::string("the DSN has no public key"));
    // The key goes into a header line.
    if (std::ranges::any_of(dsn.public_key, [](unsigned char c) { return c <= ' ' || c == 0x7f; }))
        return std::unexpected(std::string("the DSN's public key is malformed"));

    std::string_view host_port = authority.substr(at + 1);
    std::string_view port_text;
    // An IPv6 address has colons of its own, so its port is looked for only after the bracket:
    // "[::1]:9000" gives host "[::1]" and port 9000.
    if (host_port.starts_with('[')) {
        auto close = host_port.find(']');
        if (close == std::string_view::npos)
            return std::unexpected(std::string("the DSN's host is malformed"));
        dsn.host = std::string(host_port.substr(0, close + 1));
        std::string_view after = host_port.substr(close + 1);
        if (!after.empty()) {
            if (after[0] != ':')
                return std::unexpected(std::string("the DSN's host is malformed"));
            port_text = after.substr(1);
        }
    } else {
        auto colon = host_port.rfind(':');
        dsn.host = std::string(host_port.substr(0, colon));
        if (colon != std::string_view::npos)
            port_text = host_port.substr(colon + 1);
    }
    if (dsn.host.empty() || dsn.host.find_first_of(" \t\r\n/\\") != std::string::npos)
        return std::unexpected(std::string("the DSN has no host"));
    // The second test catches a bare colon, as in "host:", where the port text is empty and
    // all_digits() refuses it.
    if (!port_text.empty() || host_port.ends_with(':')) {
        // The digit and length checks come first, so std::stoi() can neither throw nor overflow. 0
        // and 65536 are refused.
        if (!all_digits(port_text) || port_text.size() > 5 || std::stoi(std::string(port_text)) == 0
            || std::stoi(std::string(port_text)) > 65535)
            return std::unexpected(std::string("the DSN's port is not a port number"));
        dsn.port = std::stoi(std::string(port_text));
    }

    // "/sub/7/" becomes "/sub/7", which splits into project "7" and prefix "/sub". A path of
    // slashes alone ends up empty and fails below.
    while (path.ends_with('/'))
        path.remove_suffix(1);
    auto last = path.rfind('/');
    if (last == std::string_view::npos)
        return std::unexpected(std::string("the DSN has no project number"));
    dsn.project_id = std::string(path.substr(last + 1));
    // Empty segments before the project ("host//7") would give "//api" in the address.
    std::string_view prefix = path.substr(0, last);
    while (prefix.ends_with('/'))
        prefix.remove_suffix(1);
    dsn.path_prefix = std::string(prefix);
    if (!all_digits(dsn.project_id))
        return std::unexpected(std::string("the DSN's project number is not a number"));
    // What the host lets through must still make an address the transport can send to.
    auto address = platform::url::parse(dsn.envelope_url());
    if (!address || !address->host)
        return std::unexpected(std::string("the DSN's host is malformed"));
    return dsn;
}

std::string Dsn::envelope_url() const
{
    // The prefix is empty or starts with its own slash, so the format has none before it. A port
    // that was not given is left out.
    std::string port_part = port ? fmt::format(":{}", *port) : std::string();
    return fmt::format(
        "{}://{}{}{}/api/{}/envelope/", scheme, host, port_part, path_prefix, project_id);
}

std::string Dsn::auth_header(std::string_view client) const
{
    return fmt::format(
        "Sentry sentry_version=7, sentry_client={}, sentry_key={}", client, public_key);
}

} // namespace platform::sentry
