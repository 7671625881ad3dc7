// Addresses in error texts: stripping never lengthens a text, and after every "://" only a
// host (and port) is left, no path, query or fragment, up to where the address ends.
#include "platform/text/unicode.hpp"
#include "src/crash_reporting/crash_reporting.hpp"
#include "tests/fuzz/fuzz.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    auto text = fuzz::text(data, size);
    std::string out = ledgerkit::strip_urls(text);
    fuzz::require(out.size() <= text.size(), "stripping never lengthens the text");
    fuzz::require(ledgerkit::strip_urls(out) == out, "a stripped text has nothing left to strip");

    std::string_view rest(out);
    for (auto marker = rest.find("://"); marker != std::string_view::npos;
         marker = rest.find("://")) {
        rest.remove_prefix(marker + 3);
        for (std::size_t i = 0; i < rest.size(); ++i) {
            char c = rest[i];
            if (c == '"' || c == '<' || c == '>' || c == '`'
                || platform::text::white_space_at(rest.substr(i)) > 0)
                break;
            fuzz::require(c != '/' && c != '?' && c != '#' && c != '@',
                "no user, path, query or fragment after \"://\"");
        }
    }
    return 0;
}
