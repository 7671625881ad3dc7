// The interface language from the locale variables: LANGUAGE (lines of the input give
// LANGUAGE, LC_ALL, LC_MESSAGES, LANG) decides by the first usable name, whatever the bytes.
#include <algorithm>
#include <array>
#include <cctype>

#include "src/core/language.hpp"
#include "tests/fuzz/fuzz.hpp"

namespace {

bool norwegian(std::string_view name)
{
    if (name.size() < 2)
        return false;
    std::string two { char(std::tolower(static_cast<unsigned char>(name[0]))),
        char(std::tolower(static_cast<unsigned char>(name[1]))) };
    return two == "nb" || two == "nn" || two == "no";
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static constexpr std::array<const char*, 4> kNames { "LANGUAGE", "LC_ALL", "LC_MESSAGES",
        "LANG" };
    auto values = fuzz::pieces(fuzz::text(data, size), '\n', 5);
    auto lookup = [&](const char* name) -> std::optional<std::string> {
        for (std::size_t i = 0; i < kNames.size() && i < values.size(); ++i) {
            if (std::string_view(name) == kNames[i] && !values[i].starts_with('\x01'))
                return std::string(values[i]);
        }
        return std::nullopt;
    };
    auto language = ledgerkit::choose_language(lookup);
    fuzz::require(
        language == ledgerkit::Language::english || language == ledgerkit::Language::norwegian,
        "one of the two languages");
    // A value that is plain ASCII letters and decides by itself decides the same way.
    if (!values.empty() && !values[0].empty() && values[0].find(':') == std::string_view::npos
        && values[0].find('\0') == std::string_view::npos
        && std::ranges::all_of(values[0], [](unsigned char c) { return c > 0x20 && c < 0x7f; }))
        fuzz::require((language == ledgerkit::Language::norwegian) == norwegian(values[0]),
            "LANGUAGE's one name decides");
    return 0;
}
