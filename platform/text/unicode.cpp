/*
 * Recognises White_Space at the start of UTF-8 text, and trims or shortens text on character
 * boundaries. trim_white_space() asks white_space_at() at both ends, while the two cutting
 * functions look only at byte patterns. Results are views into the caller's buffer and must not
 * outlive it.
 */
#include "platform/text/unicode.hpp"

#include <array>

namespace platform::text {

namespace {

// The White_Space characters above ASCII, in UTF-8.
constexpr std::array<std::string_view, 19> kWideSpaces { "\u0085", "\u00a0", "\u1680", "\u2000",
    "\u2001", "\u2002", "\u2003", "\u2004", "\u2005", "\u2006", "\u2007", "\u2008", "\u2009",
    "\u200a", "\u2028", "\u2029", "\u202f", "\u205f", "\u3000" };

bool is_utf8_continuation(char c)
{
    return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

} // namespace

std::size_t white_space_at(std::string_view text)
{
    if (text.empty())
        return 0;
    unsigned char c = static_cast<unsigned char>(text.front());
    if ((c >= 0x09 && c <= 0x0d) || c == ' ')
        return 1;
    if (c < 0x80)
        return 0;
    for (auto space : kWideSpaces) {
        if (text.starts_with(space))
            return space.size();
    }
    return 0;
}

std::string_view trim_white_space(std::string_view text)
{
    while (std::size_t n = white_space_at(text))
        text.remove_prefix(n);
    while (!text.empty()) {
        // Step back to the start of the last character.
        std::size_t start = text.size() - 1;
        while (start > 0 && is_utf8_continuation(text[start]))
            --start;
        // The match must reach the end of the text: in the bytes 61 C2 A0, start steps back to 1
        // and the 2 bytes matched equal 3 - 1, so they go.
        std::size_t n = white_space_at(text.substr(start));
        if (n != text.size() - start)
            break;
        text.remove_suffix(n);
    }
    return text;
}

std::string_view utf8_prefix(std::string_view text, std::size_t max_bytes)
{
    if (text.size() <= max_bytes)
        return text;
    std::size_t end = max_bytes;
    // text[end] is the first byte left out; if it continues a character, the cut would split that
    // character. For 61 C3 A9 and a limit of 2, end drops to 1.
    while (end > 0 && is_utf8_continuation(text[end]))
        --end;
    return text.substr(0, end);
}

std::string_view utf8_suffix(std::string_view text, std::size_t max_bytes)
{
    if (text.size() <= max_bytes)
        return text;
    std::size_t start = text.size() - max_bytes;
    // Moving forward keeps the result within the limit; a limit of 0 gives an empty view.
    while (start < text.size() && is_utf8_continuation(text[start]))
        ++start;
    return text.substr(start);
}

} // namespace platform::text
