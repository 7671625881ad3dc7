// A page's command-bridge request: the address's path (command name), the frame's Origin and
// the body, one per line (the body takes the rest). The name is non-empty UTF-8 without NUL;
// a session command is permitted only to the main window on the web app's own origin; the
// arguments are a JSON object or a 400/413 refusal; a string argument is exactly the body's.
// The body goes through fuzz::expand_nesting, so it can nest far deeper than the input is long.
#include <glib.h>

#include "platform/shell/bridge.hpp"
#include "platform/shell/bridge_request.hpp"
#include "src/core/config.hpp"
#include "tests/fuzz/fuzz.hpp"

namespace {

const ledgerkit::Config& config()
{
    static const auto* built = new ledgerkit::Config(*ledgerkit::Config::build());
    return *built;
}

// Judged by GLib's own parser, apart from the one the program uses, on the scheme and
// authority alone (what follows cannot change the origin).
bool is_web_app_origin(std::string origin)
{
    if (auto scheme_end = origin.find("://"); scheme_end != std::string::npos)
        origin = origin.substr(0, origin.find_first_of("/?#", scheme_end + 3));
    GUri* uri = g_uri_parse(origin.c_str(), G_URI_FLAGS_NONE, nullptr);
    if (!uri)
        return false;
    std::string scheme = g_uri_get_scheme(uri);
    std::string host = g_uri_get_host(uri) ? g_uri_get_host(uri) : "";
    int port = g_uri_get_port(uri);
    g_uri_unref(uri);
    for (auto* text : { &scheme, &host })
        for (auto& c : *text)
            c = char(g_ascii_tolower(c));
    return scheme == "https" && host == "app.ledgerkit.example" && (port == -1 || port == 443);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    auto input = fuzz::pieces(fuzz::text(data, size), '\n', 3);
    std::string path(input[0]);
    auto command = platform::shell::bridge_command_name(path.c_str());
    if (command) {
        fuzz::require(!command->empty() && command->find('\0') == std::string::npos,
            "a command name is non-empty and has no NUL");
        fuzz::require(g_utf8_validate(command->data(), gssize(command->size()), nullptr),
            "a command name is UTF-8");
    }
    if (input.size() < 2)
        return 0;

    std::string origin(input[1]);
    std::string name = command.value_or(path);
    for (auto label : { "main", "popup-1" }) {
        auto access = ledgerkit::check_command_access(
            config(), { name, label, label, origin, ledgerkit::PageSource::remote });
        if (access == ledgerkit::Access::permitted) {
            fuzz::require(std::string_view(label) == "main", "only the main window");
            fuzz::require(
                name == "session_store" || name == "session_refresh" || name == "session_clear",
                "only the session commands");
            fuzz::require(is_web_app_origin(origin), "only the web app's origin");
        }
    }
    if (input.size() < 3)
        return 0;

    auto args = platform::shell::bridge_arguments(fuzz::expand_nesting(input[2]));
    if (!args) {
        fuzz::require(
            args.error().first == 400 || args.error().first == 413, "a 400 or 413 refusal");
        return 0;
    }
    fuzz::require(args->is_object(), "the arguments are an object");
    platform::shell::Invocation call;
    call.command = name;
    call.args = *args;
    auto token = platform::shell::argument<std::string>(call, "refreshToken");
    auto field = args->find("refreshToken");
    fuzz::require(token.has_value() == (field != args->end() && field->is_string()),
        "a string argument exactly when the body has one");
    if (token)
        fuzz::require(*token == field->get<std::string>(), "the argument is the body's");
    return 0;
}
