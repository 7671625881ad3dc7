// platform/semver: semantic versions (major.minor.patch, optional pre-release and build),
// their dotted text and their precedence order. Pure values, any thread; depends on fmt.
#pragma once

#include <compare>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace platform::semver {

struct Version {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    std::string pre; // without the leading "-"
    std::string build; // without the leading "+"; ignored by ordering and by ==

    std::string to_string() const;
    // Precedence (semver.org, item 11): major, minor, patch numerically; a pre-release below
    // its release; pre-release identifiers left to right, numeric ones numerically and below
    // alphanumeric ones, which compare as ASCII; more identifiers above fewer. Build metadata
    // never decides, so 1.0.0+a == 1.0.0+b here; see identical().
    friend bool operator==(const Version& a, const Version& b)
    {
        return (a <=> b) == std::strong_ordering::equal;
    }
    friend std::strong_ordering operator<=>(const Version& a, const Version& b);
};

// Equal in every part, build metadata included.
bool identical(const Version& a, const Version& b);

// Strict semver.org form: no leading "v", no spaces, no leading zeros in numbers.
std::expected<Version, std::string> parse(std::string_view text);

// `text` without its leading "v" characters ("vv1.2.3" -> "1.2.3"), for the places that
// accept them.
std::string_view strip_leading_v(std::string_view text);

} // namespace platform::semver
