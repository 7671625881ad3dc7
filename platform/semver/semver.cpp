/*
 * Parses, formats and orders semantic versions. parse() cuts the text from the right: build
 * metadata first, then the pre-release, then three numbers, with errors returned as text that
 * names the failing part. The ordering relies on rules that parse() enforces, notably no leading
 * zeros in numeric pre-release identifiers, so a Version filled in by hand must keep them too.
 */
#include "platform/semver/semver.hpp"

#include <algorithm>
#include <charconv>
#include <fmt/core.h>
#include <tuple>
#include <vector>

namespace platform::semver {

namespace {

bool is_numeric(std::string_view s)
{
    return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

// Checks each dot-separated identifier in turn. Empty ones fail, so "a..b" and "a." are both
// rejected; the flag also rejects "01" but still allows "0" and "0a".
bool valid_identifiers(std::string_view s, bool numeric_no_leading_zero)
{
    if (s.empty())
        return false;
    size_t start = 0;
    while (true) {
        size_t dot = s.find('.', start);
        std::string_view id = s.substr(start, dot == std::string_view::npos ? s.npos : dot - start);
        if (id.empty()
            || id.find_first_not_of(
                   "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz-")
                != std::string_view::npos)
            return false;
        if (numeric_no_leading_zero && is_numeric(id) && id.size() > 1 && id[0] == '0')
            return false;
        if (dot == std::string_view::npos)
            return true;
        start = dot + 1;
    }
}

std::expected<std::uint64_t, std::string> parse_number(std::string_view s, std::string_view what)
{
    if (!is_numeric(s))
        return std::unexpected(fmt::format("the {} version is not a number", what));
    if (s.size() > 1 && s[0] == '0')
        return std::unexpected(fmt::format("the {} version has a leading zero", what));
    std::uint64_t value = 0;
    auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    // Only digits get this far, so the remaining failure is overflow, such as
    // 18446744073709551616.
    if (ec != std::errc())
        return std::unexpected(fmt::format("the {} version is too large", what));
    return value;
}

// Keeps empty parts, so the result has at least one element and "1..3" gives three. The parts are
// views into the caller's text, which must outlive them.
std::vector<std::string_view> split_dots(std::string_view s)
{
    std::vector<std::string_view> parts;
    size_t start = 0;
    for (size_t dot; (dot = s.find('.', start)) != s.npos; start = dot + 1)
        parts.push_back(s.substr(start, dot - start));
    parts.push_back(s.substr(start));
    return parts;
}

} // namespace

std::string Version::to_string() const
{
    std::string out = fmt::format("{}.{}.{}", major, minor, patch);
    if (!pre.empty())
        out += "-" + pre;
    if (!build.empty())
        out += "+" + build;
    return out;
}

std::strong_ordering operator<=>(const Version& a, const Version& b)
{
    if (auto c = std::tie(a.major, a.minor, a.patch) <=> std::tie(b.major, b.minor, b.patch);
        c != 0)
        return c;
    // A pre-release sorts before its release.
    if (a.pre.empty() || b.pre.empty())
        return a.pre.empty() <=> b.pre.empty();
    auto pa = split_dots(a.pre);
    auto pb = split_dots(b.pre);
    for (size_t i = 0; i < pa.size() && i < pb.size(); ++i) {
        bool na = is_numeric(pa[i]);
        bool nb = is_numeric(pb[i]);
        if (na && nb) {
            // Without leading zeros, the longer number is the larger, so 9 sorts below 10 although
            // "9" is greater as text. Comparing lengths also avoids overflow, as these identifiers
            // have no size limit.
            if (auto c = pa[i].size() <=> pb[i].size(); c != 0)
                return c;
        } else if (na != nb) {
            return na ? std::strong_ordering::less : std::strong_ordering::greater;
        }
        if (auto c = pa[i].compare(pb[i]) <=> 0; c != 0)
            return c;
    }
    // All shared identifiers are equal here, so "alpha" sorts below "alpha.1".
    return pa.size() <=> pb.size();
}

bool identical(const Version& a, const Version& b)
{
    return a == b && a.pre == b.pre && a.build == b.build;
}

std::string_view strip_leading_v(std::string_view text)
{
    // With nothing but "v" characters, or no text, the search gives npos; the clamp makes substr
    // return an empty view instead of throwing.
    return text.substr(std::min(text.find_first_not_of('v'), text.size()));
}

std::expected<Version, std::string> parse(std::string_view text)
{
    Version v;
    std::string_view rest = text;
    // The build goes first because it may contain hyphens: in "1.0.0+a-b" the "-" must not start a
    // pre-release.
    if (auto plus = rest.find('+'); plus != rest.npos) {
        v.build = rest.substr(plus + 1);
        if (!valid_identifiers(v.build, false))
            return std::unexpected(fmt::format("invalid build metadata in {:?}", text));
        rest = rest.substr(0, plus);
    }
    if (auto minus = rest.find('-'); minus != rest.npos) {
        v.pre = rest.substr(minus + 1);
        if (!valid_identifiers(v.pre, true))
            return std::unexpected(fmt::format("invalid pre-release in {:?}", text));
        rest = rest.substr(0, minus);
    }
    auto parts = split_dots(rest);
    if (parts.size() != 3)
        return std::unexpected(fmt::format("{:?} is not of the form major.minor.patch", text));
    auto major = parse_number(parts[0], "major");
    auto minor = parse_number(parts[1], "minor");
    auto patch = parse_number(parts[2], "patch");
    // The first failure in major, minor, patch order is the one reported.
    for (auto* part : { &major, &minor, &patch })
        if (!*part)
            return std::unexpected(part->error());
    v.major = *major;
    v.minor = *minor;
    v.patch = *patch;
    return v;
}

} // namespace platform::semver
