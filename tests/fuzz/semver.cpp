// Semantic versions: parse never crashes, what parses prints back as itself, and the order
// is a total order on the (up to three) versions of one input, one per line.
#include "platform/semver/semver.hpp"
#include "tests/fuzz/fuzz.hpp"

namespace semver = platform::semver;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::vector<semver::Version> versions;
    for (auto line : fuzz::pieces(fuzz::text(data, size), '\n', 3)) {
        auto parsed = semver::parse(line);
        if (!parsed)
            continue;
        fuzz::require(parsed->to_string() == line, "a parsed version prints back as its text");
        auto again = semver::parse(parsed->to_string());
        fuzz::require(again && semver::identical(*again, *parsed), "printing and parsing agree");
        versions.push_back(std::move(*parsed));
    }
    for (const auto& a : versions) {
        fuzz::require(a == a && !(a < a), "the order is reflexive");
        for (const auto& b : versions) {
            auto ab = a <=> b;
            auto ba = b <=> a;
            fuzz::require(
                (ab < 0) == (ba > 0) && (ab == 0) == (ba == 0), "the order is antisymmetric");
            for (const auto& c : versions) {
                if (a <= b && b <= c)
                    fuzz::require(a <= c, "the order is transitive");
                if (a == b && b == c)
                    fuzz::require(a == c, "equality is transitive");
            }
        }
    }
    return 0;
}
