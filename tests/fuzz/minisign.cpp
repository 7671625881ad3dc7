// The minisign texts of an update: the public-key file and the signature file, read as
// verify_package reads them (both arrive Base64-encoded; the input holds them plain, with
// the package after them, separated by NUL bytes). Whatever the texts, only the package the
// test key signed is ever accepted, and the two genuine signatures of it always are.
#include <glib.h>

#include "src/updater/updater.hpp"
#include "tests/fuzz/fuzz.hpp"

namespace {

// A key made for these seeds, and its pre-hashed and legacy signatures of kPackage.
constexpr std::string_view kPublicKey = "untrusted comment: minisign public key C737838AA358186C\n"
                                        "RWRsGFijioM3x8VH4mX1ASgeR8Nn2k81P0O+OwalWyzO8xfrOOcjndeU\n"
                                        "";
constexpr std::string_view kPrehashed
    = "untrusted comment: signature from minisign secret key\n"
      "RURsGFijioM3x1NaLxq0EomKy6+fu+"
      "Jo0CBvhZ3pEWA3Vf3ZuCq3fotjDpldFhXbFCZu6Pi1rrAgmloT1lq46xDJdsUjP/z5Pg4=\n"
      "trusted comment: version:v0.3.0\n"
      "BkIeLEE4Mm0A+f1nKywo+kj4swHFN+KDi1C8drckHNk/f6BxPmtLz/08LrKlNIgjHSzTRqBq0K/W0zzAL2XLDQ==\n"
      "";
constexpr std::string_view kLegacy
    = "untrusted comment: signature from minisign secret key\n"
      "RWRsGFijioM3x5iyNc1rU1qzSI/B9LUxwfv/h5qGM5P9HKojt6cBGNBS8fWFXUiUgY/8/nnJshP0o23PpbeTO/"
      "fzz4+scQ/OGwg=\n"
      "trusted comment: timestamp:1\tversion:0.3.0\n"
      "xLmkp5o4rbgXqC6qgNAFRCDK1gILuwZl1eSqceD2JYCPavgaEabeBmh0/N+fkNhYRWt47wpabjcKq1ZRncSXCg==\n"
      "";
constexpr std::string_view kPackage = "a small package\n"
                                      "";

std::string base64(std::string_view text)
{
    gchar* encoded = g_base64_encode(reinterpret_cast<const guchar*>(text.data()), text.size());
    std::string out(encoded);
    g_free(encoded);
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    auto input = fuzz::pieces(fuzz::text(data, size), '\0', 3);
    if (input.size() < 3)
        return 0;
    ledgerkit::updater::Settings settings;
    settings.pubkey = base64(input[0]);
    settings.require_signed_version = true;
    ledgerkit::updater::UpdateOffer offer;
    offer.version = "0.3.0";
    offer.signature = base64(input[1]);
    auto verified = ledgerkit::updater::verify_package(offer, input[2], settings);

    if (verified)
        fuzz::require(input[2] == kPackage, "only the signed package is accepted");
    if (input[0] == kPublicKey && (input[1] == kPrehashed || input[1] == kLegacy)
        && input[2] == kPackage)
        fuzz::require(verified.has_value(), "a genuine signature is accepted");
    if (!verified)
        fuzz::require(!verified.error().empty(), "a refusal says why");
    return 0;
}
