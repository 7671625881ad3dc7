/*
 * Turns the path and body of a bridge request into a command name and a JSON argument object, with
 * cheap checks on the raw text ahead of the parse.
 */
#include "platform/shell/bridge_request.hpp"

#include <glib.h>

#include "platform/glib/glib.hpp"
#include "platform/json/json.hpp"

namespace platform::shell {

std::optional<std::string> bridge_command_name(const char* path)
{
    // An escaped NUL makes g_uri_unescape_string fail, so the name can never be cut short.
    glib::GCharPtr command(
        path && path[0] == '/' ? g_uri_unescape_string(path + 1, nullptr) : nullptr);
    // The path "/" decodes to an empty name and is refused; "/plugin%3Adialog%7Cmessage" gives
    // "plugin:dialog|message".
    if (!command || !command.get()[0] || !g_utf8_validate(command.get(), -1, nullptr))
        return std::nullopt;
    return std::string(command.get());
}

std::expected<nlohmann::json, std::pair<unsigned, std::string>> bridge_arguments(
    std::string_view text)
{
    if (text.size() > kMaxBridgeBodyBytes)
        return std::unexpected(
            std::pair { 413u, std::string("the command arguments are too large") });
    if (text.find_first_not_of(" \t\r\n") == std::string_view::npos)
        return nlohmann::json::object();
    // Runs on the raw text, so input nested too deeply is refused before the parser builds a tree
    // from it.
    if (auto depth = json::check_depth(text); !depth)
        return std::unexpected(std::pair { 400u, "the command arguments are " + depth.error() });
    // With exceptions off, malformed text yields a discarded value, tested next.
    nlohmann::json args = nlohmann::json::parse(text, nullptr, false);
    if (args.is_discarded())
        return std::unexpected(
            std::pair { 400u, std::string("the command arguments are not valid JSON") });
    // Valid JSON such as `[1]` or `null` still fails: argument() finds values by key.
    if (!args.is_object())
        return std::unexpected(
            std::pair { 400u, std::string("the command arguments must be a JSON object") });
    return args;
}

} // namespace platform::shell
