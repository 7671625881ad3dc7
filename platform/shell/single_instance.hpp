// The `single-instance` plugin: one main process per user session, kept on the D-Bus session
// bus. The first process owns a well-known name and offers "ExecuteCallback" (as, s); a later
// start calls it with its arguments and working directory, then ends with status 0 before it
// opens a window. Its launcher's activation tokens go ahead of that call, in
// "PrepareActivation" of a second interface, so the first window can take the focus where the
// window system asks for a token (Wayland).
//
// In call order: plugin init (GUI thread, before the event loop) requests the name; a second
// start makes one bounded call and exits there. In the first, each call is answered at once
// and the callback runs on the GUI thread. The exit hook gives the name back.
#pragma once

#include <glib.h>

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/shell/shell.hpp"

namespace platform::shell {

struct SingleInstanceNames {
    std::string bus_name; // "<id>.SingleInstance"
    std::string object_path; // "/" + bus name, "." -> "/", then "-" -> "_"
};

// Fails when the identifier makes no valid bus name or object path.
std::expected<SingleInstanceNames, std::string> single_instance_names(std::string_view app_id);

// Runs on the GUI thread of the first process. The arguments and the working directory are
// the caller's, as data: never run, opened or logged. `tokens` are what the second start's
// launcher gave it to bring a window forward with (empty from a start that sent none).
using SingleInstanceCallback = std::function<void(Application& app,
    const std::vector<std::string>& args, const std::string& cwd, const ActivationTokens& tokens)>;

// What a second start sent: its arguments and working directory.
struct SecondStart {
    std::vector<std::string> args;
    std::string cwd;
};
// The parameters of an "ExecuteCallback" call, or nullopt unless they are (as, s).
std::optional<SecondStart> read_second_start(GVariant* parameters);

// The keys of "PrepareActivation"'s platform data, as org.freedesktop.Application names them.
inline constexpr const char* kActivationTokenKey = "activation-token";
inline constexpr const char* kStartupIdKey = "desktop-startup-id";
// A longer token is no token: the compositor's messages hold at most 4 KiB, and one too long
// would end the connection.
inline constexpr std::size_t kMaxActivationTokenBytes = 1024;
// The tokens of a "PrepareActivation" call ((a{sv}) platform data); what is missing, not a
// string or longer than kMaxActivationTokenBytes stays empty.
ActivationTokens read_activation_tokens(GVariant* parameters);

// Without a session bus (or with names the bus would refuse) the process runs as a first
// instance, unguarded.
Plugin single_instance_plugin(std::string app_id, SingleInstanceCallback callback);

} // namespace platform::shell
