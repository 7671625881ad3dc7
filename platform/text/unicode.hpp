// platform/text: Unicode White_Space in UTF-8 text (where the event filter ends an address and what
// the update prompt trims from release notes) and UTF-8 text cut to a length on a character
// boundary.
#pragma once

#include <cstddef>
#include <string_view>

namespace platform::text {

// The length in bytes of the White_Space character `text` starts with, or 0.
std::size_t white_space_at(std::string_view text);

// `text` without White_Space characters at either end.
std::string_view trim_white_space(std::string_view text);

// The longest start (end) of `text` of at most `max_bytes` bytes that does not split a
// UTF-8 sequence.
std::string_view utf8_prefix(std::string_view text, std::size_t max_bytes);
std::string_view utf8_suffix(std::string_view text, std::size_t max_bytes);

} // namespace platform::text
