// platform/semver: semantic versions (major.minor.patch, optional pre-release and build),
// their dotted text and their precedence order. Pure values, any thread; no dependencies.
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
    std::string build; // without the leading "+"; ignored by ordering

    std::string to_string() const;
    friend bool operator==(const Version& a, const Version& b)
    {
        return (a <=> b) == std::strong_ordering::equal;
    }
    friend std::strong_ordering operator<=>(const Version& a, const Version& b);
};

std::expected<Version, std::string> parse(std::string_view text);

} // namespace platform::semver
