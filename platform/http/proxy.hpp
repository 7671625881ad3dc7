// platform/http: which proxy a request goes through. Public so that every user of the HTTP
// client (and the error-tracking transport, which reads the environment by a rule of its own)
// chooses it in one place.
#pragma once

#include <atomic>
#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/env.hpp"

namespace platform::http {

using base::EnvLookup;
using base::process_env;

// A proxy with its credential split off, so that it never travels inside a URL (libcurl
// repeats proxy URLs in its messages).
struct Proxy {
    std::string url; // scheme (when given), host and port; no user info
    std::optional<std::string> user; // percent-decoded
    std::optional<std::string> password; // percent-decoded
};
struct ProxySettings {
    std::optional<Proxy> proxy;
    std::optional<std::string> no_proxy;
};

// Splits "scheme://user:password@host:port/..." (scheme optional) into the URL without the
// user info and the decoded credential.
Proxy split_proxy(std::string_view text);

// Which variables name the proxy, in order of precedence; the first non-empty one wins.
enum class ProxyVariables {
    // https: https_proxy, HTTPS_PROXY, all_proxy, ALL_PROXY; http: http_proxy, HTTP_PROXY
    // (ignored under CGI, where a request header can set it), all_proxy, ALL_PROXY.
    client,
    // https: HTTPS_PROXY, https_proxy, HTTP_PROXY, http_proxy; http: HTTP_PROXY, http_proxy.
    service,
};

// The proxy the environment names for `url_scheme`; no_proxy/NO_PROXY as given.
ProxySettings proxy_from_environment(std::string_view url_scheme,
    const EnvLookup& env = process_env, ProxyVariables variables = ProxyVariables::client);

// The desktop's proxies for a URL, best first, as GLib's resolver gives them
// ("http://host:port", "socks://host:port", "direct://"), or why there is no answer.
using DesktopProxies
    = std::function<std::expected<std::vector<std::string>, std::string>(const std::string& url)>;

// The proxy for one request. The environment's, when it names one for the URL's scheme (its
// variables keep precedence); else the desktop's first answer this client can use, where
// "direct://" means none. The environment's no_proxy list applies either way. Fails, with a
// text that carries no credential, when the desktop gives no usable answer.
std::expected<ProxySettings, std::string> choose_proxy(
    std::string_view url, const ProxySettings& environment, const DesktopProxies& desktop);

// Asks GLib's default proxy resolver (the one the web view uses) for `url`, giving up at
// `deadline` or once `cancel` turns true. Blocks the calling thread: never the GUI thread.
std::expected<std::vector<std::string>, std::string> desktop_proxies(const std::string& url,
    std::chrono::steady_clock::time_point deadline, const std::atomic<bool>* cancel = nullptr);

} // namespace platform::http
