// The settings, the feed check (endpoints in order, placeholders filled in), the feed document
// and the choice of the package for this platform.
#include "src/updater/feed.hpp"

#include <fmt/core.h>

#include <cctype>

#include "platform/http/http.hpp"
#include "platform/json/json.hpp"
#include "platform/url/url.hpp"
#include "src/core/logging.hpp"

namespace ledgerkit::updater {

namespace {

using nlohmann::ordered_json;
namespace semver = platform::semver;

bool is_https(std::string_view url)
{
    auto colon = url.find(':');
    if (colon == std::string_view::npos || url.substr(colon, 3) != "://")
        return false;
    std::string scheme(url.substr(0, colon));
    for (auto& c : scheme)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return scheme == "https";
}

// What logs may show of an address.
std::string where(std::string_view url)
{
    auto parsed = platform::url::parse(url);
    return parsed ? platform::url::scheme_and_host(*parsed) : std::string("an invalid address");
}

// The search goes on behind the inserted text, so a replacement that itself contains `from` isn't
// replaced again. `from` must not be empty: it would match at every position and the loop would
// never end.
void replace_all(std::string& text, std::string_view from, std::string_view to)
{
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

// Control characters, "+" and every non-ASCII byte, percent-encoded.
std::string encode_version(std::string_view version)
{
    std::string out;
    // The unsigned type matters: a byte above 127 in a signed char would be negative and would
    // print as something other than two hex digits. "1.2.0+5" becomes "1.2.0%2B5"; a bare "+" in a
    // query is often read as a space.
    for (unsigned char c : version) {
        if (c < 32 || c >= 127 || c == '+')
            out += fmt::format("%{:02X}", c);
        else
            out += static_cast<char>(c);
    }
    return out;
}

// Fills the placeholders in whether their braces stand as they are or percent-encoded:
// "/{{arch}}/{{current_version}}" becomes "/x86_64/1.2.0" for version 1.2.0 on x86_64. Only the
// version is encoded; the other values go in unchanged.
std::string request_url(std::string url, const semver::Version& current, const Target& target)
{
    const std::string version = encode_version(current.to_string());
    // A target without a bundle type still fills the placeholder, whereas candidates() leaves that
    // part out of its key.
    const std::string bundle = target.bundle_type.value_or("unknown");
    for (const char* open_ : { "%7B%7B", "{{" }) {
        const char* close = std::string_view(open_) == "{{" ? "}}" : "%7D%7D";
        // The braces are passed as arguments because fmt would take them for its own syntax inside
        // the format string.
        replace_all(url, fmt::format("{}current_version{}", open_, close), version);
        replace_all(url, fmt::format("{}target{}", open_, close), target.os);
        replace_all(url, fmt::format("{}arch{}", open_, close), target.arch);
        replace_all(url, fmt::format("{}bundle_type{}", open_, close), bundle);
    }
    return url;
}

// Reads two ASCII digits at `at`, so "07" gives 7. On failure `value` stays unwritten, so callers
// may read it only after a true result.
bool two_digits(std::string_view s, std::size_t at, int& value)
{
    if (at + 2 > s.size() || !std::isdigit(static_cast<unsigned char>(s[at]))
        || !std::isdigit(static_cast<unsigned char>(s[at + 1])))
        return false;
    value = (s[at] - '0') * 10 + (s[at + 1] - '0');
    return true;
}

} // namespace

// RFC 3339 date-time: YYYY-MM-DDTHH:MM:SS[.frac](Z|+HH:MM|-HH:MM), "T" and "Z" in either case.
bool is_rfc3339(std::string_view s)
{
    int year_hi, year_lo, month, day, hour, minute, second;
    // The shortest valid text is 19 characters of date and time plus "Z". The size test comes
    // first and makes the fixed indexes here, and s[19] further down, valid.
    if (s.size() < 20 || !two_digits(s, 0, year_hi) || !two_digits(s, 2, year_lo) || s[4] != '-'
        || !two_digits(s, 5, month) || s[7] != '-' || !two_digits(s, 8, day)
        || (s[10] != 'T' && s[10] != 't') || !two_digits(s, 11, hour) || s[13] != ':'
        || !two_digits(s, 14, minute) || s[16] != ':' || !two_digits(s, 17, second))
        return false;
    int year = year_hi * 100 + year_lo;
    // A century year is a leap year only when 400 divides it: 2000 is one, 1900 isn't.
    bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    const int days[] = { 31, leap ? 29 : 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31 };
    // The month is checked before it indexes `days`. Second 60 is let through, as RFC 3339 has
    // leap seconds.
    if (month < 1 || month > 12 || day < 1 || day > days[month - 1] || hour > 23 || minute > 59
        || second > 60)
        return false;
    std::size_t at = 19;
    if (s[at] == '.') {
        // The search stops at the first character after the fraction. None left means the zone is
        // missing, and a stop right behind the dot means the fraction has no digits. With ".25Z"
        // at index 19 it stops at 22, which leaves "Z" as the zone.
        std::size_t digits = s.find_first_not_of("0123456789", at + 1);
        if (digits == std::string_view::npos || digits == at + 1)
            return false;
        at = digits;
    }
    std::string_view zone = s.substr(at);
    if (zone == "Z" || zone == "z")
        return true;
    int zh, zm;
    // The length is tested before the indexes are used, and zh and zm are compared only once
    // two_digits has set them. "+05:30" passes; "+0530" and "+24:00" don't.
    return zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && two_digits(zone, 1, zh)
        && zone[3] == ':' && two_digits(zone, 4, zm) && zh <= 23 && zm <= 59;
}

namespace {

// Returns the text as the feed wrote it, not a normalised form; `what` names the field in the
// failure text. The scheme isn't judged here: choose() does that for the package it picks, so a
// non-https address for another platform doesn't spoil the feed.
std::expected<std::string, std::string> absolute_url(const ordered_json& value, std::string what)
{
    if (!value.is_string())
        return std::unexpected(fmt::format("invalid type for {}: expected a string", what));
    auto text = value.get<std::string>();
    auto parsed = platform::url::parse(text);
    if (!parsed || !parsed->host)
        return std::unexpected(fmt::format("invalid value for {}: not an absolute URL", what));
    return text;
}

} // namespace

// Accepts two shapes: a `platforms` object with an address and a signature per key, or one `url`
// and `signature` at the top level. On success either `platforms` is set or both `url` and
// `signature` are, and choose() dereferences them relying on that. On failure check_for_update
// goes on to the next endpoint.
std::expected<Feed, std::string> read_feed(const ordered_json& doc)
{
    if (!doc.is_object())
        return std::unexpected(std::string("the updater response is not a JSON object"));
    Feed feed;
    auto version = doc.find("version");
    // `name` stands in only when `version` is absent. A `version` that is null is still found, and
    // fails the string check below.
    if (version == doc.end())
        version = doc.find("name");
    if (version == doc.end())
        return std::unexpected(
            std::string("the `version` field was not set on the updater response"));
    if (!version->is_string())
        return std::unexpected(std::string("invalid type for `version`: expected a string"));
    auto parsed = semver::parse(semver::strip_leading_v(version->get_ref<const std::string&>()));
    if (!parsed)
        return std::unexpected(fmt::format("invalid value for `version`: {}", parsed.error()));
    feed.version = *parsed;

    // For the optional fields a null counts as absent; a value of the wrong type fails the whole
    // feed.
    if (auto notes = doc.find("notes"); notes != doc.end() && !notes->is_null()) {
        if (!notes->is_string())
            return std::unexpected(std::string("invalid type for `notes`: expected a string"));
        feed.notes = notes->get<std::string>();
    }
    if (auto date = doc.find("pub_date"); date != doc.end() && !date->is_null()) {
        // The type test must come first, as get_ref throws on a value that isn't a string.
        if (!date->is_string() || !is_rfc3339(date->get_ref<const std::string&>()))
            return std::unexpected(fmt::format("invalid value for `pub_date`: {}", date->dump()));
        feed.pub_date = date->get<std::string>();
    }
    if (auto platforms = doc.find("platforms"); platforms != doc.end() && !platforms->is_null()) {
        if (!platforms->is_object())
            return std::unexpected(std::string("invalid type for `platforms`: expected an object"));
        // Set even when the object is empty, so that `{}` is told apart from a missing field:
        // choose() then reports that no platform matched instead of reading the top-level `url`.
        feed.platforms.emplace();
        for (const auto& [key, entry] : platforms->items()) {
            // One incomplete entry rejects the whole feed, even if it belongs to a platform this
            // machine doesn't use.
            if (!entry.is_object() || !entry.contains("url") || !entry.contains("signature"))
                return std::unexpected(fmt::format(
                    "the platform `{}` needs both `url` and `signature` in the updater response",
                    key));
            auto url = absolute_url(entry["url"], fmt::format("`platforms.{}.url`", key));
            if (!url)
                return std::unexpected(url.error());
            if (!entry["signature"].is_string())
                return std::unexpected(fmt::format(
                    "invalid type for `platforms.{}.signature`: expected a string", key));
            (*feed.platforms)[key] = { *url, entry["signature"].get<std::string>() };
        }
    } else {
        // Also reached when `platforms` is present but null. Here both fields are required, and
        // null counts as missing.
        auto url = doc.find("url");
        if (url == doc.end() || url->is_null())
            return std::unexpected(
                std::string("the `url` field was not set on the updater response"));
        auto checked = absolute_url(*url, "`url`");
        if (!checked)
            return std::unexpected(checked.error());
        feed.url = *checked;
        auto signature = doc.find("signature");
        if (signature == doc.end() || signature->is_null())
            return std::unexpected(
                std::string("the `signature` field was not set on the updater response"));
        if (!signature->is_string())
            return std::unexpected(std::string("invalid type for `signature`: expected a string"));
        feed.signature = signature->get<std::string>();
    }
    return feed;
}

namespace {

// The more specific key comes first, since choose() takes the first one the feed has. The order is
// os-arch-bundle, then os-arch.
std::vector<std::string> candidates(const Target& target)
{
    std::vector<std::string> keys;
    if (target.bundle_type)
        keys.push_back(fmt::format("{}-{}-{}", target.os, target.arch, *target.bundle_type));
    keys.push_back(fmt::format("{}-{}", target.os, target.arch));
    return keys;
}

} // namespace

// Completes the caller's half-filled offer with the address, signature and key of the package it
// finds. A feed without `platforms` matches on the first key, whatever the target is. A found
// package with a non-https address ends the search at once; the next key isn't tried.
std::expected<UpdateOffer, std::string> choose(
    const Feed& feed, const Target& target, UpdateOffer offer)
{
    auto keys = candidates(target);
    for (const auto& key : keys) {
        LK_DEBUG(kUpdaterLogTarget, "Searching for updater target '{}' in release data", key);
        std::optional<Package> found;
        // Both dereferences rely on read_feed having set these two fields whenever `platforms` is
        // missing.
        if (!feed.platforms)
            found = Package { *feed.url, *feed.signature };
        else if (auto it = feed.platforms->find(key); it != feed.platforms->end())
            found = it->second;
        if (!found)
            continue;
        // The package must come over TLS like the feed itself.
        if (!is_https(found->url))
            return std::unexpected(
                std::string("The update package address must use a secure protocol like `https`."));
        offer.download_url = found->url;
        offer.signature = found->signature;
        offer.platform_key = key;
        return offer;
    }
    std::string list;
    for (const auto& key : keys)
        list += fmt::format("{}\"{}\"", list.empty() ? "" : ", ", key);
    return std::unexpected(fmt::format(
        "None of the fallback platforms `[{}]` were found in the response `platforms` object",
        list));
}

namespace {

// The parser's reason and position, without the "last read" text it quotes from the
// document: a feed must not be able to write itself into the log.
std::string parse_failure(const nlohmann::json::exception& error)
{
    std::string_view text = error.what();
    // Cuts the library's "[json.exception...] " label off the front; a message without it is kept
    // whole.
    if (auto id_end = text.find("] ");
        text.starts_with("[json.exception.") && id_end != std::string_view::npos)
        text.remove_prefix(id_end + 2);
    // When the marker is missing, find gives npos and substr keeps the full text.
    text = text.substr(0, text.find("; last read"));
    // Every other part of the message is the parser's own; cap it all the same.
    if (text.size() > 200)
        text = text.substr(0, 200);
    return fmt::format("the update response is not valid JSON: {}", text);
}

} // namespace

// Runs when the plugin is initialised and again at the start of each update pass. Missing
// endpoints are accepted here and leave the list empty, which check_for_update then refuses; a
// missing `pubkey` fails right away.
std::expected<Settings, std::string> load_settings(const ordered_json& json)
{
    if (!json.is_object())
        return std::unexpected(std::string("the updater settings are not a JSON object"));
    Settings settings;
    if (auto endpoints = json.find("endpoints"); endpoints != json.end()) {
        if (!endpoints->is_array())
            return std::unexpected(std::string("the updater `endpoints` are not an array"));
        for (const auto& endpoint : *endpoints) {
            if (!endpoint.is_string())
                return std::unexpected(std::string("an updater endpoint is not a string"));
            if (!is_https(endpoint.get_ref<const std::string&>()))
                return std::unexpected(std::string(
                    "The configured updater endpoint must use a secure protocol like `https`."));
            settings.endpoints.push_back(endpoint.get<std::string>());
        }
    }
    auto pubkey = json.find("pubkey");
    if (pubkey == json.end() || !pubkey->is_string())
        return std::unexpected(std::string("the updater settings have no `pubkey` text"));
    settings.pubkey = pubkey->get<std::string>();
    // Looks for both spellings of a flag. If both are present the hyphenated one wins, being read
    // last; if neither is, `out` keeps its default. False means a value that isn't a boolean, not
    // a flag that is off.
    auto flag = [&](const char* name, const char* other, bool& out) -> bool {
        for (const char* key : { name, other }) {
            if (auto it = json.find(key); it != json.end()) {
                if (!it->is_boolean())
                    return false;
                out = it->get<bool>();
            }
        }
        return true;
    };
    if (!flag("requireSignedVersion", "require-signed-version", settings.require_signed_version)
        || !flag("allowDowngrades", "allow-downgrades", settings.allow_downgrades))
        return std::unexpected(std::string("an updater flag is not true or false"));
    return settings;
}

// The architecture is the one the program was built for, not the machine's: a 32-bit x86 build on
// a 64-bit system asks for "x86" packages.
std::expected<Target, std::string> running_target()
{
#if defined(__x86_64__)
    return Target { .arch = "x86_64" };
#elif defined(__i386__)
    return Target { .arch = "x86" };
#elif defined(__aarch64__)
    return Target { .arch = "aarch64" };
#elif defined(__arm__)
    return Target { .arch = "arm" };
#else
    return std::unexpected(std::string(
        "Unsupported application architecture, expected one of `x86`, `x86_64`, `arm` or "
        "`aarch64`."));
#endif
}

std::string user_agent(const semver::Version& current)
{
    return fmt::format("Ledgerkit-Desktop-Updater/{}", current.to_string());
}

std::expected<std::optional<UpdateOffer>, std::string> check_for_update(
    const Settings& settings, const semver::Version& current)
{
    auto target = running_target();
    if (!target)
        return std::unexpected(target.error());
    return check_for_update(settings, current, *target);
}

// Asks the endpoints in order and settles on the first readable feed, even if it has nothing
// newer. A failed request, an unsuccessful status or a feed with wrong fields moves on to the next
// endpoint. An unreadable body, too deep nesting or invalid JSON ends the check with an error. An
// empty optional means there is no update to offer.
std::expected<std::optional<UpdateOffer>, std::string> check_for_update(
    const Settings& settings, const semver::Version& current, const Target& target)
{
    if (settings.endpoints.empty())
        return std::unexpected(std::string("Updater does not have any endpoints set."));
    auto client = platform::http::Client::make(
        { .user_agent = user_agent(current), .time_limit = platform::http::kNoTimeLimit });
    if (!client)
        return std::unexpected(client.error().description);

    // The latest request or feed failure, returned if no endpoint delivers. A bad status neither
    // sets nor clears it: if the first endpoint is unreachable and the second answers 500, the
    // caller gets the first one's error.
    std::optional<std::string> remembered;
    std::optional<std::pair<Feed, std::string>> found; // the document and its text
    for (const auto& endpoint : settings.endpoints) {
        std::string url = request_url(endpoint, current, target);
        // Checked after the placeholders are filled in, as that is the address really requested.
        // An invalid one ends the check instead of being skipped.
        if (auto valid = platform::url::parse(url); !valid)
            return std::unexpected(fmt::format("invalid updater endpoint URL: {}", valid.error()));
        LK_DEBUG(kUpdaterLogTarget, "checking for updates {}", where(url));
        platform::http::Request request {
            .url = url,
            .headers = { { "Accept", "application/json" } },
            .low_speed = platform::http::LowSpeed {},
            .read_body = platform::http::ReadBody::if_success,
            .max_redirects = kMaxRedirects,
        };
        auto response = client->send(request);
        // Must stand before the general failure branch, which would go on to the next endpoint.
        if (!response && response.error().kind == platform::http::Error::Kind::body)
            return std::unexpected(response.error().description); // a body that cannot be read
        if (!response) {
            LK_ERROR(
                kUpdaterLogTarget, "failed to check for updates: {}", response.error().description);
            remembered = response.error().description;
            continue;
        }
        // The server's way of saying there is no update, so later endpoints aren't asked. It has
        // to come before the range test: 204 would pass that, and its empty body would then fail
        // as JSON.
        if (response->status == 204)
            return std::nullopt;
        if (response->status < 200 || response->status > 299) {
            LK_ERROR(
                kUpdaterLogTarget, "update endpoint did not respond with a successful status code");
            continue;
        }
        // Nesting is measured on the raw text, before the parser builds a document from it.
        if (auto depth = platform::json::check_depth(response->body); !depth)
            return std::unexpected("the update response is " + depth.error());
        ordered_json doc;
        try {
            doc = ordered_json::parse(response->body);
        } catch (const ordered_json::exception& error) {
            return std::unexpected(parse_failure(error));
        }
        LK_DEBUG(kUpdaterLogTarget, "update response: {} bytes from {}", response->body.size(),
            where(url));
        auto feed = read_feed(doc);
        if (!feed) {
            LK_ERROR(kUpdaterLogTarget, "failed to deserialize update response: {}", feed.error());
            remembered = feed.error();
            continue;
        }
        // Drops the failure of an earlier endpoint; otherwise the test after the loop would return
        // it although a feed was found.
        remembered.reset();
        found.emplace(std::move(*feed), std::move(response->body));
        break;
    }
    if (remembered)
        return std::unexpected(*remembered);
    if (!found)
        return std::unexpected(std::string("Could not fetch a valid release JSON from the remote"));

    // Refers into `found`, which must therefore outlive it. Moving the document's text out below
    // leaves the feed itself untouched.
    const Feed& feed = found->first;
    // With 1.4.0 running, a feed at 1.3.0 is offered only if downgrades are allowed; then a
    // differing version is enough, older or newer.
    bool offered = settings.allow_downgrades ? !semver::identical(feed.version, current)
                                             : feed.version > current;
    if (!offered)
        return std::nullopt;
    // The package address, signature and platform key are still empty here; choose() fills them
    // in.
    UpdateOffer offer {
        .current_version = current.to_string(),
        .version = feed.version.to_string(),
        .notes = feed.notes,
        .pub_date = feed.pub_date,
        .raw_json = std::move(found->second),
    };
    auto chosen = choose(feed, target, std::move(offer));
    if (!chosen)
        return std::unexpected(chosen.error());
    return std::optional<UpdateOffer>(std::move(*chosen));
}

} // namespace ledgerkit::updater
