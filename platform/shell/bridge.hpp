// The command bridge as callers see it: the commands pages may call, the access check that
// runs before any of them, and reading a call's typed arguments.
#pragma once

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <type_traits>

#include "platform/shell/window.hpp"

namespace platform::shell {

// One call of a page through the bridge, handed to its command off the GUI thread.
struct Invocation {
    std::string command;
    nlohmann::json args; // always an object
    std::string window_label;
    std::string webview_label;
    std::string origin; // the calling frame's origin
    WebViewHandle webview;
};

using CommandResult = std::expected<nlohmann::json, std::string>;

// The one answer to a call. Any thread may give it, once; a Reply dropped without an answer
// answers with a failure, so a page's promise never hangs.
class Reply {
public:
    using Deliver = std::function<void(CommandResult)>;
    explicit Reply(Deliver deliver);
    Reply(Reply&&) noexcept = default;
    Reply& operator=(Reply&&) = delete;
    ~Reply();
    void operator()(CommandResult result);

private:
    Deliver m_deliver;
};

// A command: starts on a task-pool thread and answers through `reply` there or later from
// any thread, so a command that waits on the network holds no worker while it waits.
using Command = std::function<void(Invocation call, Reply reply)>;

// The argument `key` of an invocation as T, or the bridge's argument error text.
template <typename T>
std::expected<T, std::string> argument(const Invocation& invocation, std::string_view key);

struct CallContext {
    std::string_view command;
    std::string_view window_label;
    std::string_view webview_label;
    std::string_view frame_origin;
    bool is_local = false;
};
// Decides whether a page may call a command at all; runs on the GUI thread before any
// command is looked up.
using AccessCheck = std::function<bool(const CallContext&)>;

// The page-side bridge: window.__LEDGERKIT_INVOKE__(command, args) -> Promise.
extern const std::string_view kBridgeScheme; // "ledgerkit-ipc"

namespace detail {
std::string json_type_reason(const nlohmann::json& value, std::string_view expected);
}

template <typename T>
std::expected<T, std::string> argument(const Invocation& invocation, std::string_view key)
{
    auto fail = [&](std::string_view reason) {
        return std::unexpected(
            fmt::format("invalid args `{}` for command `{}`: {}", key, invocation.command, reason));
    };
    auto it = invocation.args.find(key);
    if (it == invocation.args.end())
        return fail(fmt::format("command {} missing required key {}", invocation.command, key));
    if constexpr (std::is_same_v<T, std::string>) {
        if (!it->is_string())
            return fail(detail::json_type_reason(*it, "a string"));
        return it->template get<std::string>();
    } else if constexpr (std::is_same_v<T, bool>) {
        if (!it->is_boolean())
            return fail(detail::json_type_reason(*it, "a boolean"));
        return it->template get<bool>();
    } else {
        return it->template get<T>();
    }
}

} // namespace platform::shell
