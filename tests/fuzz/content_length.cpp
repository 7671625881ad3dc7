// Content-Length: accepted exactly when the value is an optional "+" and decimal digits that
// fit 64 bits, and then it is their value.
#include "src/updater/updater.hpp"
#include "tests/fuzz/fuzz.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    auto value = fuzz::text(data, size);
    auto parsed = ledgerkit::updater::parse_content_length(value);

    std::string_view digits = value.starts_with('+') ? value.substr(1) : value;
    bool all_digits
        = !digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos;
    // Long division by hand: the value, or none when it overflows.
    std::optional<std::uint64_t> expected;
    if (all_digits) {
        expected = 0;
        for (char c : digits) {
            auto d = static_cast<std::uint64_t>(c - '0');
            if (*expected > (UINT64_MAX - d) / 10) {
                expected.reset();
                break;
            }
            *expected = *expected * 10 + d;
        }
    }
    fuzz::require(parsed == expected, "the parsed length is the digits' value");
    return 0;
}
