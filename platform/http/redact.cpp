#include "platform/http/redact.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <cctype>

namespace platform::http {

bool equal_ignoring_case(std::string_view a, std::string_view b)
{
    return std::ranges::equal(
        a, b, [](unsigned char x, unsigned char y) { return std::tolower(x) == std::tolower(y); });
}

// Longest first, so a secret that contains another is removed whole.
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

std::string mask_header_line(std::string_view line, const std::vector<std::string>& sensitive_names)
{
    auto colon = line.find(':');
    if (colon == std::string_view::npos)
        return std::string(line);
    std::string_view name = line.substr(0, colon);
    bool sensitive = equal_ignoring_case(name, "Proxy-Authorization")
        || std::ranges::any_of(
            sensitive_names, [&](const auto& n) { return equal_ignoring_case(n, name); });
    return sensitive ? fmt::format("{}: {}", name, kRedacted) : std::string(line);
}

} // namespace platform::http
