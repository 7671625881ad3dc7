// What the fuzz targets share: a failed property ends the run with its description, and the
// input is cut into the pieces a target needs.
#pragma once

#include <fmt/core.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <vector>

namespace fuzz {

// A crash libFuzzer records with the input, and the property's text beside it.
[[noreturn]] inline void fail(std::string_view what)
{
    fmt::print(stderr, "property violated: {}\n", what);
    std::fflush(stderr);
    std::abort();
}

inline void require(bool holds, std::string_view what)
{
    if (!holds)
        fail(what);
}

inline std::string_view text(const std::uint8_t* data, std::size_t size)
{
    return { reinterpret_cast<const char*>(data), size };
}

// The input cut at every `separator`, at most `count` pieces (the last takes the rest).
inline std::vector<std::string_view> pieces(
    std::string_view input, char separator, std::size_t count)
{
    std::vector<std::string_view> out;
    while (out.size() + 1 < count) {
        auto at = input.find(separator);
        if (at == std::string_view::npos)
            break;
        out.push_back(input.substr(0, at));
        input.remove_prefix(at + 1);
    }
    out.push_back(input);
    return out;
}

} // namespace fuzz
