// Changes of a client's scope (breadcrumbs, extra values, tags) as integrations see them, and
// their text form, so another process's client can mirror the scope (the crash reporter).
#pragma once

#include <nlohmann/json.hpp>

#include <expected>
#include <string>
#include <string_view>

#include "platform/sentry/event.hpp"

namespace platform::sentry {

struct ScopeChange {
    enum class Kind { breadcrumb, extra_set, extra_removed, tag_set };
    Kind kind = Kind::breadcrumb;
    Breadcrumb breadcrumb; // Kind::breadcrumb
    std::string key; // the extra value's or the tag's name
    nlohmann::json value; // the extra value, or the tag's text
};

// One line of JSON; nothing in it is lost on the way back.
std::string encode_scope_change(const ScopeChange& change);

// Fails with a readable reason when `text` is not a change encode_scope_change() made.
std::expected<ScopeChange, std::string> decode_scope_change(std::string_view text);

} // namespace platform::sentry
