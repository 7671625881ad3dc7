// The update feed document, read as the update client reads an answer: parsed, checked, and
// the package for this platform chosen. An accepted "pub_date" is a date and time a second
// parser (GLib's ISO 8601) agrees on; the version prints and parses back; the chosen package
// is the platform map's entry under one of the target's keys, and only ever over https.
#include <glib.h>

#include <cctype>

#include "src/updater/feed.hpp"
#include "tests/fuzz/fuzz.hpp"

namespace updater = ledgerkit::updater;

namespace {

// GLib's dates run from year 1 to 9999 and know no leap second; leave those edges out.
void check_date(const std::string& date)
{
    bool edge = date.starts_with("0000") || date.starts_with("0001") || date.starts_with("9999")
        || date.substr(17, 2) == "60";
    if (edge)
        return;
    // RFC 3339 lets "t" and "z" be lower case and seconds have any number of decimals; GLib's
    // ISO 8601 reader takes upper case only, and only so many decimals.
    std::string upper = date;
    for (auto& c : upper)
        c = char(std::toupper(static_cast<unsigned char>(c)));
    if (upper.size() > 19 && upper[19] == '.') {
        auto end = upper.find_first_not_of("0123456789", 20);
        if (end != std::string::npos && end > 26)
            upper.erase(26, end - 26);
    }
    GDateTime* parsed = g_date_time_new_from_iso8601(upper.c_str(), nullptr);
    fuzz::require(parsed != nullptr, "an accepted pub_date is a date and time");
    g_date_time_unref(parsed);
}

void check_offer(const updater::Feed& feed, const updater::Target& target)
{
    auto offer = updater::choose(feed, target, {});
    if (!offer)
        return;
    std::string scheme = offer->download_url.substr(0, offer->download_url.find(':'));
    for (auto& c : scheme)
        c = char(std::tolower(static_cast<unsigned char>(c)));
    fuzz::require(scheme == "https", "the package comes over https");
    std::string plain = target.os + "-" + target.arch;
    fuzz::require(offer->platform_key == plain
            || (target.bundle_type && offer->platform_key == plain + "-" + *target.bundle_type),
        "the key is one of the target's");
    if (feed.platforms) {
        auto entry = feed.platforms->find(offer->platform_key);
        fuzz::require(entry != feed.platforms->end() && entry->second.url == offer->download_url
                && entry->second.signature == offer->signature,
            "the package is the map's entry under that key");
        if (target.bundle_type && offer->platform_key == plain)
            fuzz::require(!feed.platforms->contains(plain + "-" + *target.bundle_type),
                "the bundle's own key comes first");
    } else {
        fuzz::require(offer->download_url == feed.url && offer->signature == feed.signature,
            "without a map, the one package");
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    nlohmann::ordered_json doc;
    try {
        doc = nlohmann::ordered_json::parse(fuzz::text(data, size));
    } catch (const nlohmann::ordered_json::exception&) {
        return 0;
    }
    auto feed = updater::read_feed(doc);
    if (!feed) {
        fuzz::require(!feed.error().empty(), "a refusal says why");
        return 0;
    }
    auto again = platform::semver::parse(feed->version.to_string());
    fuzz::require(again && platform::semver::identical(*again, feed->version),
        "the version prints and parses back");
    if (feed->pub_date) {
        fuzz::require(updater::is_rfc3339(*feed->pub_date), "pub_date is RFC 3339");
        check_date(*feed->pub_date);
    }
    check_offer(*feed, updater::Target {});
    check_offer(*feed, updater::Target { .bundle_type = std::nullopt });
    check_offer(*feed, updater::Target { .arch = "aarch64" });
    return 0;
}
