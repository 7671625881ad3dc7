// platform/text: Unicode White_Space in UTF-8 text: where the event filter ends an address and what
// the update prompt trims from release notes.
#pragma once

#include <cstddef>
#include <string_view>

namespace platform::text {

// The length in bytes of the White_Space character `text` starts with, or 0.
std::size_t white_space_at(std::string_view text);

// `text` without White_Space characters at either end.
std::string_view trim_white_space(std::string_view text);

} // namespace platform::text
