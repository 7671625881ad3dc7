// The error-tracking address: a parsed DSN has a scheme of its own, a key, a host and a
// decimal project, and the envelope address built from it is an address of that host; a
// refusal never quotes the text (it holds the key).
#include <algorithm>

#include <fmt/core.h>

#include "platform/sentry/dsn.hpp"
#include "platform/url/url.hpp"
#include "tests/fuzz/fuzz.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    auto text = fuzz::text(data, size);
    auto dsn = platform::sentry::parse_dsn(text);
    if (!dsn) {
        if (text.size() >= 8 && text.find("://") != std::string_view::npos)
            fuzz::require(
                dsn.error().find(text) == std::string::npos, "a refusal never quotes the DSN");
        return 0;
    }
    fuzz::require(dsn->scheme == "https" || dsn->scheme == "http", "the scheme is http or https");
    fuzz::require(!dsn->public_key.empty() && !dsn->host.empty(), "a key and a host");
    for (unsigned char c : dsn->public_key)
        fuzz::require(c > ' ' && c != 0x7f, "the key has no space or control character");
    fuzz::require(!dsn->project_id.empty()
            && std::ranges::all_of(dsn->project_id, [](char c) { return c >= '0' && c <= '9'; }),
        "the project is decimal digits");
    fuzz::require(dsn->path_prefix.empty()
            || (dsn->path_prefix.starts_with('/') && !dsn->path_prefix.ends_with('/')),
        "the prefix starts with a slash and does not end with one");
    if (dsn->port)
        fuzz::require(*dsn->port >= 0 && *dsn->port <= 65535, "the port is a port");
    auto url = platform::url::parse(dsn->envelope_url());
    fuzz::require(url.has_value(), "the envelope address parses");
    fuzz::require(url->scheme == dsn->scheme, "the envelope goes over the DSN's scheme");
    auto envelope = dsn->envelope_url();
    auto tail = fmt::format("/api/{}/envelope/", dsn->project_id);
    fuzz::require(envelope.ends_with(tail) && !envelope.ends_with("/" + tail),
        "the envelope path is the prefix, then /api/{project}/envelope/, with no empty segment");
    return 0;
}
