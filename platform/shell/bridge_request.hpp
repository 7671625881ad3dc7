// What the bridge reads from a page's request before any command runs: the command name from
// the address's path and the arguments from the body. No GTK here, so the tests reach it.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace platform::shell {

// Larger bodies are refused with 413 before they are parsed.
inline constexpr std::size_t kMaxBridgeBodyBytes = 1024 * 1024;

// The percent-decoded path after its leading "/", when that is a non-empty UTF-8 text
// without NUL; else nullopt ("the bridge needs a command name").
std::optional<std::string> bridge_command_name(const char* path);

// The body as the command's arguments: a JSON object (blank means {}) nested at most
// json::kMaxDepth levels, or the rejection's status and text.
std::expected<nlohmann::json, std::pair<unsigned, std::string>> bridge_arguments(
    std::string_view body);

} // namespace platform::shell
