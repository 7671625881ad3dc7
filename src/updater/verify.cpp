// The package check: minisign with libsodium, then the signed
// version. A minisign public-key file is two lines:
//   untrusted comment: <text>
//   Base64("Ed" | key id (8) | Ed25519 public key (32))
// and a signature file four:
//   untrusted comment: <text>
//   Base64("Ed" or "ED" | key id (8) | Ed25519 signature (64))
//   trusted comment: <text>
//   Base64(Ed25519 signature over the signature bytes followed by <text>)
// "Ed" signs the package itself, "ED" its BLAKE2b-512 hash.
#include <fmt/core.h>
#include <sodium.h>

#include <array>
#include <cstring>
#include <vector>

#include "src/updater/updater.hpp"

namespace ledgerkit::updater {

namespace {

namespace semver = platform::semver;

// Shared by read_public_key and read_signature for each way the outer structure can be wrong, so
// the message does not say which line or layer failed.
constexpr std::string_view kInvalidEncoding = "Invalid encoding in minisign data";
constexpr std::string_view kUntrusted = "untrusted comment: ";
constexpr std::string_view kTrusted = "trusted comment: ";
constexpr std::size_t kKeyIdBytes = 8;

using Fail = std::unexpected<std::string>;
Fail fail(std::string_view text)
{
    return Fail(std::string(text));
}

// Standard Base64 with padding, nothing else allowed.
std::optional<std::vector<unsigned char>> decode_base64(std::string_view text)
{
    // Four characters give at most three bytes, so the buffer holds the whole result, and the
    // extra 3 leave room to spare. The 56 characters of a public key line get 45 bytes, which the
    // resize below cuts to the 42 decoded.
    std::vector<unsigned char> out(text.size() / 4 * 3 + 3);
    std::size_t length = 0;
    const char* end = nullptr;
    // With no characters to ignore, libsodium stops at the first foreign one. Because `end` is
    // passed, it reports that place instead of failing, so the comparison with the end of the text
    // is what turns down a stray newline or trailing characters.
    if (text.empty() || text.size() % 4 != 0
        || sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &length,
               &end, sodium_base64_VARIANT_ORIGINAL)
            != 0
        || end != text.data() + text.size())
        return std::nullopt;
    out.resize(length);
    return out;
}

// The lines of a minisign file: each ends with "\n" (the last one may not), a "\r" before
// it is dropped. Exactly `count` of them, or nullopt.
std::optional<std::vector<std::string_view>> lines(std::string_view text, std::size_t count)
{
    // The views point into `text`, so the buffer behind it must outlive them.
    std::vector<std::string_view> out;
    while (!text.empty()) {
        // A final newline adds no empty line: "a\nb" and "a\nb\n" both give two lines, while
        // "a\n\n" gives "a" and an empty one.
        auto end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        if (line.ends_with('\r'))
            line.remove_suffix(1);
        out.push_back(line);
    }
    if (out.size() != count)
        return std::nullopt;
    return out;
}

struct PublicKey {
    std::array<unsigned char, kKeyIdBytes> key_id;
    std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> key;
};

struct Signature {
    // Copied as found by read_signature; verify_minisign decides which values are accepted.
    std::array<unsigned char, 2> algorithm;
    std::array<unsigned char, kKeyIdBytes> key_id;
    std::array<unsigned char, crypto_sign_BYTES> signature;
    // The text after the prefix, without its line ending. It must stay byte for byte as signed,
    // because the global signature covers it.
    std::string trusted_comment;
    // Made over `signature` followed by `trusted_comment`, which ties the comment to this one
    // signature.
    std::array<unsigned char, crypto_sign_BYTES> global_signature;
};

// Two layers of Base64 come off here: the setting encodes the whole two-line file, and the file's
// second line encodes the key. `parts` points into `file`, which lives until the function returns.
std::expected<PublicKey, std::string> read_public_key(std::string_view base64_file)
{
    auto file = decode_base64(base64_file);
    if (!file)
        return fail(kInvalidEncoding);
    auto parts
        = lines(std::string_view(reinterpret_cast<const char*>(file->data()), file->size()), 2);
    if (!parts || !(*parts)[0].starts_with(kUntrusted))
        return fail(kInvalidEncoding);
    auto bin = decode_base64((*parts)[1]);
    // Exactly 2 + 8 + 32 = 42 bytes, which keeps the copies at fixed offsets below inside the
    // buffer.
    if (!bin || bin->size() != 2 + kKeyIdBytes + crypto_sign_PUBLICKEYBYTES)
        return fail(kInvalidEncoding);
    if ((*bin)[0] != 'E' || (*bin)[1] != 'd')
        return fail("Unexpected signature algorithm");
    PublicKey key;
    std::memcpy(key.key_id.data(), bin->data() + 2, kKeyIdBytes);
    std::memcpy(key.key.data(), bin->data() + 2 + kKeyIdBytes, key.key.size());
    return key;
}

// Takes the file's text with the outer Base64 already removed, unlike read_public_key, which
// removes it itself. The untrusted comment is checked for its prefix and then dropped, since
// neither signature covers it.
std::expected<Signature, std::string> read_signature(std::string_view file)
{
    auto parts = lines(file, 4);
    if (!parts || !(*parts)[0].starts_with(kUntrusted) || !(*parts)[2].starts_with(kTrusted))
        return fail(kInvalidEncoding);
    auto bin = decode_base64((*parts)[1]);
    auto global = decode_base64((*parts)[3]);
    // The second line must hold 2 + 8 + 64 = 74 bytes and the fourth 64, so the copies below
    // cannot run past either buffer.
    if (!bin || bin->size() != 2 + kKeyIdBytes + crypto_sign_BYTES || !global
        || global->size() != crypto_sign_BYTES)
        return fail(kInvalidEncoding);
    Signature sig;
    std::memcpy(sig.algorithm.data(), bin->data(), 2);
    std::memcpy(sig.key_id.data(), bin->data() + 2, kKeyIdBytes);
    std::memcpy(sig.signature.data(), bin->data() + 2 + kKeyIdBytes, crypto_sign_BYTES);
    sig.trusted_comment = (*parts)[2].substr(kTrusted.size());
    std::memcpy(sig.global_signature.data(), global->data(), crypto_sign_BYTES);
    return sig;
}

// Both signatures must hold under the same key: the one over the package or its hash, and the
// global one. Only after success may the trusted comment be relied on.
std::expected<void, std::string> verify_minisign(
    const PublicKey& key, const Signature& sig, std::string_view package)
{
    bool prehashed = sig.algorithm[0] == 'E' && sig.algorithm[1] == 'D';
    if (!prehashed && !(sig.algorithm[0] == 'E' && sig.algorithm[1] == 'd'))
        return fail("Unexpected signature algorithm");
    // A different key gets its own message here. A matching id proves nothing by itself; the
    // Ed25519 checks below do.
    if (sig.key_id != key.key_id)
        return fail("The signature was created with a different key than the one provided");
    // A repeated call returns 1, so only a negative result is a failure and every verification can
    // call this.
    if (sodium_init() < 0)
        return fail("libsodium could not be initialised");

    const auto* data = reinterpret_cast<const unsigned char*>(package.data());
    std::size_t size = package.size();
    // Declared outside the branch because `data` points into it until the signature has been
    // checked. The maximum size is 64 bytes, the full BLAKE2b-512 length.
    std::array<unsigned char, crypto_generichash_BYTES_MAX> hash;
    if (prehashed) {
        crypto_generichash(hash.data(), hash.size(), data, size, nullptr, 0);
        data = hash.data();
        size = hash.size();
    }
    if (crypto_sign_verify_detached(sig.signature.data(), data, size, key.key.data()) != 0)
        return fail("The signature verification failed");

    // Rebuilds the exact bytes that were signed. The explicit length matters: signature bytes may
    // be zero, which would otherwise end the string early.
    std::string global(reinterpret_cast<const char*>(sig.signature.data()), sig.signature.size());
    global += sig.trusted_comment;
    if (crypto_sign_verify_detached(sig.global_signature.data(),
            reinterpret_cast<const unsigned char*>(global.data()), global.size(), key.key.data())
        != 0)
        return fail("The signature verification failed");
    return {};
}

// The value of the first tab-separated field that begins with "version:".
std::optional<std::string_view> signed_version(std::string_view trusted_comment)
{
    // From "timestamp:1\tversion:1.2.0" the first field is skipped and the second gives "1.2.0". A
    // bare "version:" gives an empty value, not nullopt, so it counts as a version that is
    // present.
    constexpr std::string_view kField = "version:";
    while (true) {
        auto tab = trusted_comment.find('\t');
        std::string_view field = trusted_comment.substr(0, tab);
        if (field.starts_with(kField))
            return field.substr(kField.size());
        // Has to come before the prefix is removed: npos + 1 wraps to 0, so nothing would be taken
        // off and the loop would not end.
        if (tab == std::string_view::npos)
            return std::nullopt;
        trusted_comment.remove_prefix(tab + 1);
    }
}

bool same_version(std::string_view signed_text, std::string_view announced_text)
{
    signed_text = semver::strip_leading_v(signed_text);
    announced_text = semver::strip_leading_v(announced_text);
    auto a = semver::parse(signed_text);
    auto b = semver::parse(announced_text);
    // If either text does not parse, the stripped texts must be equal, so versions outside semver
    // can still match.
    if (a && b)
        return semver::identical(*a, *b);
    return signed_text == announced_text;
}

} // namespace

// The order matters: the package is verified first, and only then is the version read from the
// trusted comment. The announced version is not covered by the signature, so a correctly signed
// package offered under another version is refused.
std::expected<void, std::string> verify_package(
    const UpdateOffer& offer, std::string_view package, const Settings& settings)
{
    auto key = read_public_key(settings.pubkey);
    if (!key)
        return std::unexpected(key.error());
    auto file = decode_base64(offer.signature);
    if (!file) {
        constexpr std::size_t kShown = 200; // a feed's text; enough to recognise it
        std::string shown = offer.signature.substr(0, kShown);
        if (offer.signature.size() > kShown)
            shown += "...";
        return std::unexpected(fmt::format(
            "The signature {} could not be decoded: it must be valid Base64 holding the contents "
            "of the signature file that minisign wrote when the package was signed.",
            shown));
    }
    auto sig = read_signature(
        std::string_view(reinterpret_cast<const char*>(file->data()), file->size()));
    if (!sig)
        return std::unexpected(sig.error());
    if (auto verified = verify_minisign(*key, *sig, package); !verified)
        return verified;

    // A version that is present must match whatever the settings say; `require_signed_version`
    // only decides about a comment that has none.
    if (auto version = signed_version(sig->trusted_comment)) {
        if (!same_version(*version, offer.version))
            return std::unexpected(fmt::format(
                "The update was signed for version {} but the update endpoint announced version "
                "{}. The endpoint response may have been tampered with to force installing a "
                "different release.",
                *version, offer.version));
    } else if (settings.require_signed_version) {
        return fail(
            "The update signature does not specify the version it was signed for, which "
            "`requireSignedVersion` requires. Re-sign and re-publish this release, or disable "
            "`requireSignedVersion`.");
    }
    return {};
}

} // namespace ledgerkit::updater
