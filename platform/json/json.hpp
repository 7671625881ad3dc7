// platform/json: the nesting limit for JSON from outside the program. nlohmann::json parses
// and destroys a value without recursing, but copying, comparing and writing one recurse once
// per level, so a document of a few hundred thousand nested arrays ends the thread on its
// stack long after the parse succeeded. Every reader of outside JSON checks the text first
// and refuses it before a value exists. Any thread; no dependencies.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

namespace platform::json {

// Deeper than any document the program reads, shallow enough for any thread's stack.
inline constexpr std::size_t kMaxDepth = 128;

// Fails with "nested more than N levels deep" when arrays and objects in `text` open more
// than `limit` levels at once; brackets inside strings (escapes included) do not count. One
// pass, no recursion. Exact for valid JSON; on invalid text the parse that follows fails.
std::expected<void, std::string> check_depth(std::string_view text, std::size_t limit = kMaxDepth);

} // namespace platform::json
