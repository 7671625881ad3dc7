// Reading typed arguments from a bridge invocation with the bridge's own error texts.
#pragma once

#include <fmt/core.h>

namespace platform::shell {

namespace detail {
std::string json_type_reason(const nlohmann::json& value, std::string_view expected);
}

template <typename T>
std::expected<T, std::string> argument(const Invocation& invocation, std::string_view key)
{
    // Wraps each reason with the key and command, so a missing `id` for `open` reads "invalid args
    // `id` for command `open`: command open missing required key id".
    auto fail = [&](std::string_view reason) {
        return std::unexpected(
            fmt::format("invalid args `{}` for command `{}`: {}", key, invocation.command, reason));
    };
    auto it = invocation.args.find(key);
    // A key holding JSON null is found, so it passes here and is left to the type branches below.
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
        // A value nlohmann cannot convert to T throws here instead of coming back as the error
        // text.
        return it->template get<T>();
    }
}

} // namespace platform::shell
