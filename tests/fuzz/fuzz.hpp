// What the fuzz targets share: a failed property ends the run with its description, and the
// input is cut into the pieces a target needs.
#pragma once

#include <fmt/core.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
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

// Deep nesting, far beyond libFuzzer's default input size, from a few bytes: 0x7f, two count
// bytes (high first) and a byte stand for that byte repeated 16 x count times. The whole stays
// within `limit` bytes. A lone 0x7f (a DEL in a JSON string) is lost that way; nothing else is.
inline std::string expand_runs(std::string_view input, std::size_t limit = std::size_t(2) << 20)
{
    std::string out;
    for (std::size_t i = 0; i < input.size() && out.size() < limit; ++i) {
        if (input[i] != '\x7f' || i + 3 >= input.size()) {
            out.push_back(input[i]);
            continue;
        }
        std::size_t count = (std::size_t(static_cast<unsigned char>(input[i + 1])) << 8
                                | static_cast<unsigned char>(input[i + 2]))
            * 16;
        out.append(std::min(count, limit - out.size()), input[i + 3]);
        i += 3;
    }
    return out;
}

} // namespace fuzz
