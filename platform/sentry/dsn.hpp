// The project address (DSN): where envelopes go and the key they are sent with.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace platform::sentry {

struct Dsn {
    std::string scheme; // "https" or "http"
    std::string public_key;
    std::string host; // an IPv6 address keeps its brackets
    std::optional<int> port;
    std::string path_prefix; // "" or "/sub/path", no trailing slash
    std::string project_id; // decimal digits

    // "{scheme}://{host}[:{port}]{prefix}/api/{project}/envelope/"
    std::string envelope_url() const;
    // The X-Sentry-Auth value naming the public key and this client.
    std::string auth_header(std::string_view client) const;
};

// "{scheme}://{public_key}[:{secret}]@{host}[:{port}]{prefix}/{project_id}". A secret key is
// accepted and never used. Fails with a reason (never the text itself, which holds the key).
std::expected<Dsn, std::string> parse_dsn(std::string_view text);

} // namespace platform::sentry
