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
// bytes (high first) and a byte c stand for 16 x count levels: "[" for c '[', "{\"\":" for
// c '{', else c itself repeated. The closers the levels owe come, innermost first, before the
// input's next "]" or "}" or at its end (after a 0 when the innermost key has no value), so
// "\x7f\x10\x00{" alone is an object 65,536 levels deep and "{\"a\": \x7f\x10\x00[0}" one holding
// arrays as deep. The whole stays within `limit` bytes; a 0x7f in the input is lost that way,
// nothing else is.
std::string expand_nesting(std::string_view input, std::size_t limit = std::size_t(2) << 20);

// Writes the closers expand_nesting owes, innermost first.
inline void close(std::string& out, std::string& owed)
{
    if (!owed.empty() && out.ends_with(':'))
        out.push_back('0');
    out.append(owed.rbegin(), owed.rend());
    owed.clear();
}

inline std::string expand_nesting(std::string_view input, std::size_t limit)
{
    std::string out;
    std::string owed; // closers, outermost first
    for (std::size_t i = 0; i < input.size() && out.size() + owed.size() + 1 < limit; ++i) {
        if (input[i] != '\x7f' || i + 3 >= input.size()) {
            if (input[i] == ']' || input[i] == '}')
                close(out, owed);
            out.push_back(input[i]);
            continue;
        }
        std::size_t count = (std::size_t(static_cast<unsigned char>(input[i + 1])) << 8
                                | static_cast<unsigned char>(input[i + 2]))
            * 16;
        char c = input[i + 3];
        i += 3;
        std::string_view level = c == '[' ? "[" : c == '{' ? "{\"\":" : std::string_view(&c, 1);
        std::size_t room = limit - 1 - out.size() - owed.size(); // 1: a last value
        std::size_t cost = level.size() + (c == '[' || c == '{' ? 1 : 0);
        count = std::min(count, room / cost);
        for (std::size_t n = 0; n < count; ++n)
            out += level;
        if (c == '[' || c == '{')
            owed.append(count, c == '[' ? ']' : '}');
    }
    close(out, owed);
    return out;
}

} // namespace fuzz
