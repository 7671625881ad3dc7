// The update feed document as the update client reads it, between the HTTP answer and the
// offer (exposed for the tests).
#pragma once

#include <map>

#include "src/updater/updater.hpp"

namespace ledgerkit::updater {

struct Package {
    std::string url;
    std::string signature;
};

struct Feed {
    platform::semver::Version version;
    std::optional<std::string> notes;
    std::optional<std::string> pub_date;
    std::optional<std::map<std::string, Package>> platforms; // key: "{os}-{arch}[-{bundle}]"
    std::optional<std::string> url; // without platforms: the one package
    std::optional<std::string> signature;
};

// The parsed JSON document; fails with the first thing wrong with it.
std::expected<Feed, std::string> read_feed(const nlohmann::ordered_json& doc);

// `offer` completed with the package for `target` (its bundle's key first, then the plain
// one); fails when none is listed or its address is not https.
std::expected<UpdateOffer, std::string> choose(
    const Feed& feed, const Target& target, UpdateOffer offer);

} // namespace ledgerkit::updater
