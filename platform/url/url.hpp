// platform/url: parsing absolute URLs into their parts and the origin rules pages are
// judged by (scheme, host, port; "null" for opaque origins). Pure functions, any thread;
// depends on GLib's URI parser.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace platform::url {

struct Url {
    std::string text; // the address as given
    std::string scheme; // lower case
    std::optional<std::string> host; // lower case; absent for addresses without an authority
    std::optional<int> port; // only when written and not the scheme's default
    std::string path;
    std::optional<std::string> query;
    std::optional<std::string> fragment;
};

// Parses an absolute URL; fails with the parser's reason.
std::expected<Url, std::string> parse(std::string_view text);

// 80 for http/ws, 443 for https/wss, 21 for ftp; nullopt for every other scheme.
std::optional<int> default_port(std::string_view scheme);

// The origin's ASCII serialisation: "scheme://host" plus ":port" only for a port that is
// not the scheme's default; "null" for an opaque origin (about:, data:, file:, custom
// schemes). A blob: address has the origin of the address inside it.
std::string serialize_origin(const Url& url);

// Scheme, host and effective port equal (never true for opaque origins).
bool same_origin(const Url& a, const Url& b);

// "scheme://host" (an empty host when there is none): what logs may show of an address.
std::string scheme_and_host(const Url& url);

} // namespace platform::url
