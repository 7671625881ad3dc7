#include "platform/http/proxy.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <cctype>
#include <utility>

namespace platform::http {

namespace {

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

std::vector<const char*> proxy_variables(
    std::string_view url_scheme, const EnvLookup& env, ProxyVariables variables)
{
    if (variables == ProxyVariables::service) {
        if (url_scheme == "https")
            return { "HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy" };
        return { "HTTP_PROXY", "http_proxy" };
    }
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
    return names;
}

} // namespace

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

ProxySettings proxy_from_environment(
    std::string_view url_scheme, const EnvLookup& env, ProxyVariables variables)
{
    ProxySettings settings;
    for (const char* name : proxy_variables(url_scheme, env, variables)) {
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

std::expected<ProxySettings, std::string> choose_proxy(
    std::string_view url, const ProxySettings& environment, const DesktopProxies& desktop)
{
    if (environment.proxy)
        return environment;
    auto answer = desktop(std::string(url));
    if (!answer)
        return std::unexpected(
            fmt::format("could not find the desktop's proxy: {}", answer.error()));
    // GLib's "socks" tries every version and lets the proxy resolve names.
    static constexpr std::pair<std::string_view, std::string_view> kSchemes[] = {
        { "http", "http" },
        { "https", "https" },
        { "socks", "socks5h" },
        { "socks5", "socks5h" },
        { "socks4a", "socks4a" },
        { "socks4", "socks4" },
    };
    std::string unusable;
    for (const auto& entry : *answer) {
        if (entry == "direct://")
            return ProxySettings { std::nullopt, environment.no_proxy };
        auto scheme_end = entry.find("://");
        std::string scheme = entry.substr(0, scheme_end);
        std::ranges::transform(
            scheme, scheme.begin(), [](unsigned char c) { return std::tolower(c); });
        auto known = std::ranges::find(
            kSchemes, scheme, &std::pair<std::string_view, std::string_view>::first);
        if (scheme_end == std::string::npos || known == std::end(kSchemes)) {
            unusable = scheme_end == std::string::npos ? std::string("?") : scheme;
            continue;
        }
        return ProxySettings { split_proxy(fmt::format("{}{}", known->second,
                                   std::string_view(entry).substr(scheme_end))),
            environment.no_proxy };
    }
    return std::unexpected(
        fmt::format("the desktop's proxy is of a kind this client cannot use ({})", unusable));
}

} // namespace platform::http
