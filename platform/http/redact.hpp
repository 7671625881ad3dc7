// Internal to platform/http: keeping secrets out of every text the client lets go.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace platform::http {

inline constexpr std::string_view kRedacted = "[redacted]";

bool equal_ignoring_case(std::string_view a, std::string_view b);

// Replaces every occurrence of each secret with kRedacted.
std::string redact(std::string text, std::vector<std::string> secrets);

// A header line "Name: value" with the value masked when the name is Proxy-Authorization or
// one of `sensitive_names`.
std::string mask_header_line(
    std::string_view line, const std::vector<std::string>& sensitive_names);

} // namespace platform::http
