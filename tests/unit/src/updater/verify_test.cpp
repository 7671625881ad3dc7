// verify_package against signatures the real minisign tool makes here: fresh key pairs from
// `minisign -G -W`, legacy (-l) and pre-hashed signatures, trusted comments with and without
// a version field, and every way the key or signature text can be spoiled.
#include <glib.h>
#include <gtest/gtest.h>

#include "tests/support/test_support.hpp"

#include <fmt/core.h>

#include <fstream>
#include <sstream>

#include "src/updater/updater.hpp"
#include "tests/support/sandbox_support.hpp"

namespace ledgerkit::updater {
namespace {

namespace fs = std::filesystem;

// These messages are compared in full, so they must match verify_package's wording to the letter.
// This one is expected for a bad package signature and a bad global signature alike.
const std::string kFailed = "The signature verification failed";
const std::string kOtherKey
    = "The signature was created with a different key than the one provided";
// Expected for a malformed key as well as a malformed signature, once the signature's outer Base64
// has been decoded.
const std::string kInvalid = "Invalid encoding in minisign data";
const std::string kRequire
    = "The update signature does not specify the version it was signed for, which "
      "`requireSignedVersion` requires. Re-sign and re-publish this release, or disable "
      "`requireSignedVersion`.";

// The signed version goes in exactly as the signature spells it, with its "v" if it has one, while
// the announced one is the offer's text.
std::string tampered(std::string_view signed_version, std::string_view announced)
{
    return fmt::format("The update was signed for version {} but the update endpoint announced "
                       "version {}. The endpoint response may have been tampered with to force "
                       "installing a different release.",
        signed_version, announced);
}

std::string base64(std::string_view data)
{
    // GLib allocates the text and the caller must free it, hence the copy into a std::string
    // first. The explicit size lets binary data with zero bytes through.
    gchar* text = g_base64_encode(reinterpret_cast<const guchar*>(data.data()), data.size());
    std::string out(text);
    g_free(text);
    return out;
}

std::string unbase64(const std::string& text)
{
    // The size has to come from the decoder: key and signature bytes may contain zeros, so the
    // result can't be treated as a C string.
    gsize size = 0;
    guchar* data = g_base64_decode(text.c_str(), &size);
    std::string out(reinterpret_cast<const char*>(data), size);
    g_free(data);
    return out;
}

std::vector<std::string> split_lines(const std::string& text)
{
    // A final line feed adds no empty line, so "a\nb\n" and "a\nb" both give two lines. Tests that
    // care about the last line feed must build their text by hand.
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

std::string join_lines(const std::vector<std::string>& lines)
{
    // The last line gets a line feed too, which restores a file that ended in one. An empty last
    // element therefore becomes a blank line at the end.
    std::string out;
    for (const auto& line : lines)
        out += line + "\n";
    return out;
}

// A minisign key pair made for this test only.
class Key {
public:
    Key(const fs::path& dir, const std::string& name)
        : m_pub(dir / (name + ".pub"))
        , m_key(dir / (name + ".key"))
    {
        // -W makes a key without a password, so that no prompt can stall the test run. The check
        // is an EXPECT because gtest's fatal assertions can't be used in a constructor.
        auto made = test_support::run({ "minisign", "-G", "-W", "-p", m_pub, "-s", m_key });
        EXPECT_EQ(made.status, 0) << made.out << made.err;
    }
    // The setting's form: Base64 of the whole public-key file.
    std::string pubkey() const { return base64(test_support::read_file(m_pub)); }

    // The feed's form: Base64 of the whole signature file.
    std::string sign(const fs::path& package, const std::string& trusted, bool legacy) const
    {
        // Repeated calls for one package write to this same path. The text is read back before
        // returning, so signatures a test already holds are not affected by later ones.
        fs::path sig = package.string() + ".minisig";
        std::vector<std::string> argv { "minisign", "-S", "-s", m_key, "-m", package, "-x", sig,
            "-t", trusted };
        // Pre-hashed is taken to be the tool's default; the two-letter check below fails if it is
        // not.
        if (legacy)
            argv.push_back("-l");
        auto signed_ = test_support::run(argv);
        EXPECT_EQ(signed_.status, 0) << signed_.out << signed_.err;
        // The tool's own check, so a failure below is ours.
        auto checked
            = test_support::run({ "minisign", "-V", "-q", "-p", m_pub, "-m", package, "-x", sig });
        EXPECT_EQ(checked.status, 0) << checked.out << checked.err;
        // Both forms really are exercised: "Ed" legacy, "ED" pre-hashed.
        EXPECT_EQ(unbase64(split_lines(test_support::read_file(sig)).at(1)).substr(0, 2),
            legacy ? "Ed" : "ED");
        return base64(test_support::read_file(sig));
    }

private:
    fs::path m_pub;
    fs::path m_key;
};

// Changes line `index` of the signature file inside `signature`.
std::string with_line(const std::string& signature, std::size_t index,
    const std::function<std::string(std::string)>& change)
{
    // The indexes are 0 for the untrusted comment, 1 for the package signature, 2 for the trusted
    // comment and 3 for the global signature. Re-encoding keeps the outer Base64 valid, so only
    // the changed line can be at fault. An index past the end throws.
    auto lines = split_lines(unbase64(signature));
    lines.at(index) = change(lines.at(index));
    return base64(join_lines(lines));
}

// Flips one bit of the last byte inside a Base64 line.
std::string flip_in_base64(std::string line)
{
    // In a signature line the last byte belongs to the signature itself, behind the algorithm and
    // key id, so the line still parses and names the right key. The line must decode to at least
    // one byte.
    std::string bytes = unbase64(line);
    bytes.back() = static_cast<char>(bytes.back() ^ 0x01);
    return base64(bytes);
}

// Runs its tests once for each signature form, with a fresh directory, key pair and settings per
// test, so a test may change m_settings freely.
class VerifyTest : public ::testing::TestWithParam<bool /* legacy */> {
protected:
    void SetUp() override
    {
        m_package_path = m_dir.path() / "Ledgerkit.AppImage";
        m_package = std::string(100'000, '\0');
        // A fixed pattern keeps runs repeatable, and neighbouring bytes differ: index 0 gives 0,
        // index 1 gives 7919 >> 3 = 989, cut to 221.
        for (std::size_t i = 0; i < m_package.size(); ++i)
            m_package[i] = static_cast<char>((i * 7919) >> 3);
        // The temporary stream closes at the end of this statement, so the file is complete before
        // minisign reads it.
        std::ofstream(m_package_path, std::ios::binary) << m_package;
        m_settings.pubkey = m_key.pubkey();
    }
    std::string sign(const std::string& trusted) const
    {
        return m_key.sign(m_package_path, trusted, GetParam());
    }
    std::expected<void, std::string> verify(const std::string& signature,
        std::string version = "0.3.0", std::optional<std::string> package = std::nullopt) const
    {
        // Settings are read at call time, so a test can change them between two calls. An empty
        // package string is passed on as such; only nullopt stands for m_package.
        UpdateOffer offer {
            .current_version = "0.2.6", .version = version, .signature = signature
        };
        return verify_package(offer, package.value_or(m_package), m_settings);
    }
    static std::string outcome(const std::expected<void, std::string>& result)
    {
        // Folding both results into one string makes a failed comparison print the actual error
        // message.
        return result ? "ok" : result.error();
    }

    // Must stay declared before m_key, whose initializer already writes the key files into this
    // directory.
    test_support::TempDir m_dir;
    Key m_key { m_dir.path(), "update" };
    fs::path m_package_path;
    std::string m_package;
    Settings m_settings;
};

// Leading "v" letters don't count in the comparison: "v0.3.0" and even "vv0.3.0" match the offered
// 0.3.0. Without a version field a signature passes as long as require_signed_version is off.
TEST_P(VerifyTest, ValidSignaturesPass)
{
    EXPECT_EQ(outcome(verify(sign("timestamp:1700000000\tfile:Ledgerkit.AppImage"))), "ok");
    EXPECT_EQ(outcome(verify(sign("timestamp:1700000000\tversion:v0.3.0"))), "ok");
    EXPECT_EQ(outcome(verify(sign("version:0.3.0"))), "ok");
    // The first "version:" field decides.
    EXPECT_EQ(outcome(verify(sign("a:b\tversion:vv0.3.0\tversion:9.9.9"))), "ok");
    m_settings.require_signed_version = true;
    EXPECT_EQ(outcome(verify(sign("timestamp:1\tversion:v0.3.0"))), "ok");
}

TEST_P(VerifyTest, SignedVersionMustMatchTheOffer)
{
    // One genuine signature serves several offers, so the version comparison alone decides the
    // outcome.
    const std::string v030 = sign("timestamp:1700000000\tversion:v0.3.0");
    EXPECT_EQ(outcome(verify(v030, "0.3.1")), tampered("v0.3.0", "0.3.1"));
    EXPECT_EQ(outcome(verify(v030, "0.3.0-rc.1")), tampered("v0.3.0", "0.3.0-rc.1"));
    // Build metadata counts here.
    EXPECT_EQ(outcome(verify(v030, "0.3.0+7")), tampered("v0.3.0", "0.3.0+7"));
    EXPECT_EQ(outcome(verify(sign("version:0.3.0+7"), "0.3.0+7")), "ok");
    // Not a semantic version: byte for byte.
    EXPECT_EQ(outcome(verify(sign("version:nightly"), "0.3.0")), tampered("nightly", "0.3.0"));
    // An empty value is still a version field: it is reported as a mismatch, not as a missing
    // version.
    EXPECT_EQ(outcome(verify(sign("version:"), "0.3.0")), tampered("", "0.3.0"));
    // "version:" must begin the field.
    EXPECT_EQ(outcome(verify(sign("myversion:9.9.9\tx version:9.9.9"))), "ok");
}

TEST_P(VerifyTest, RequireSignedVersionWantsTheField)
{
    // The same signature is checked twice, so the setting is the only difference.
    const std::string unversioned = sign("timestamp:1700000000\tfile:Ledgerkit.AppImage");
    EXPECT_EQ(outcome(verify(unversioned)), "ok");
    m_settings.require_signed_version = true;
    EXPECT_EQ(outcome(verify(unversioned)), kRequire);
}

TEST_P(VerifyTest, AnyChangedByteFails)
{
    // The changes below leave lengths and encodings valid where they touch the signature, so the
    // failure comes from the cryptographic check and not from parsing.
    const std::string good = sign("timestamp:1700000000\tversion:v0.3.0");
    std::string package = m_package;
    package[package.size() / 2] ^= 0x20;
    EXPECT_EQ(outcome(verify(good, "0.3.0", package)), kFailed);
    EXPECT_EQ(outcome(verify(good, "0.3.0", m_package + "x")), kFailed);
    EXPECT_EQ(outcome(verify(good, "0.3.0", m_package.substr(1))), kFailed);
    EXPECT_EQ(outcome(verify(good, "0.3.0", "")), kFailed);

    // The trusted comment: a changed version field, or one changed byte elsewhere.
    EXPECT_EQ(outcome(verify(with_line(good, 2,
                                 [](std::string line) {
                                     // The offer is raised to 0.3.1 as well, so the forged field
                                     // agrees with it and only the global signature can give the
                                     // change away.
                                     return line.replace(line.find("v0.3.0"), 6, "v0.3.1");
                                 }),
                  "0.3.1")),
        kFailed);
    EXPECT_EQ(outcome(verify(with_line(good, 2,
                  [](std::string line) {
                      // Turns the timestamp 1700000000 into 2700000000; the version field still
                      // matches the offer.
                      line[line.find("17")] = '2';
                      return line;
                  }))),
        kFailed);
    EXPECT_EQ(outcome(verify(with_line(good, 2, [](std::string line) { return line + "\tx:y"; }))),
        kFailed);
    // The global signature, then the package signature.
    EXPECT_EQ(outcome(verify(with_line(good, 3, flip_in_base64))), kFailed);
    EXPECT_EQ(outcome(verify(with_line(good, 1, flip_in_base64))), kFailed);
    // The untrusted comment is not signed.
    EXPECT_EQ(outcome(verify(with_line(good, 0,
                  [](std::string) { return std::string("untrusted comment: anything"); }))),
        "ok");
}

TEST_P(VerifyTest, AnotherKeyIsNamedBeforeAnyCrypto)
{
    // The name differs from "update", so the fixture's own key files in the same directory are not
    // overwritten.
    Key other(m_dir.path(), "other");
    const std::string by_other = other.sign(m_package_path, "version:v0.3.0", GetParam());
    EXPECT_EQ(outcome(verify(by_other)), kOtherKey);
    // Even when the package does not match either: the key id is checked first.
    EXPECT_EQ(outcome(verify(by_other, "0.3.0", "other bytes")), kOtherKey);
}

TEST_P(VerifyTest, MalformedSignatureTexts)
{
    const std::string good = sign("version:v0.3.0");
    // Replaces a whole line of the good signature and leaves the other three as signed.
    auto set_line = [&](std::size_t index, std::string text) {
        return with_line(good, index, [&](std::string) { return text; });
    };
    auto lines = split_lines(unbase64(good));
    // Outer Base64.
    for (std::string bad : { std::string("not base64!"), good.substr(1), good + "\n",
             good + "====", std::string("") }) {
        auto result = verify(bad);
        // Fatal, because reading error() from a successful result is undefined.
        ASSERT_FALSE(result) << bad;
        EXPECT_NE(result.error().find("could not be decoded"), std::string::npos) << result.error();
        EXPECT_NE(result.error().find("Base64"), std::string::npos) << result.error();
        EXPECT_NE(result.error().find("signature file"), std::string::npos) << result.error();
    }
    // The error must stay short even for 5000 bad characters, so it can't repeat the whole input.
    auto long_bad = verify(std::string(5000, '!'));
    ASSERT_FALSE(long_bad);
    EXPECT_LT(long_bad.error().size(), 500u);
    // Line structure.
    EXPECT_EQ(outcome(verify(base64(join_lines({ lines[0], lines[1], lines[2] })))), kInvalid);
    EXPECT_EQ(outcome(verify(base64(join_lines({ lines[0], lines[1], lines[2], lines[3], "" })))),
        kInvalid);
    EXPECT_EQ(
        outcome(verify(base64(join_lines({ lines[1], lines[0], lines[2], lines[3] })))), kInvalid);
    EXPECT_EQ(
        outcome(verify(base64(lines[0] + "\n" + lines[1] + "\n" + lines[2] + "\n" + lines[3]))),
        "ok"); // the last line feed may be missing
    EXPECT_EQ(outcome(verify(set_line(0, "comment: x"))), kInvalid);
    EXPECT_EQ(outcome(verify(set_line(2, "trusted: version:v0.3.0"))), kInvalid);
    // Inner Base64 and lengths.
    EXPECT_EQ(outcome(verify(set_line(1, lines[1] + "AAAA"))), kInvalid);
    // Dropping four characters leaves proper Base64, but for 71 bytes instead of 74, so it is the
    // length that gets refused.
    EXPECT_EQ(outcome(verify(set_line(1, lines[1].substr(4)))), kInvalid);
    EXPECT_EQ(outcome(verify(set_line(1, "*" + lines[1].substr(1)))), kInvalid);
    // Here 88 characters become 84, which decode to 63 bytes, one short of a 64-byte signature.
    EXPECT_EQ(outcome(verify(set_line(3, lines[3].substr(0, lines[3].size() - 4)))), kInvalid);
    EXPECT_EQ(outcome(verify(set_line(3, lines[3] + " "))), kInvalid);
    // An algorithm that is neither "Ed" nor "ED".
    EXPECT_EQ(outcome(verify(with_line(good, 1,
                  [](std::string line) {
                      // Only the second algorithm letter changes, giving "Ex"; length and key id
                      // stay right, and the error is a different one from kInvalid.
                      std::string bytes = unbase64(line);
                      bytes[1] = 'x';
                      return base64(bytes);
                  }))),
        "Unexpected signature algorithm");
}

TEST_P(VerifyTest, MalformedPublicKeys)
{
    // Signed with the intact key pair, so each kInvalid below comes from the public key text.
    const std::string good = sign("version:v0.3.0");
    // A public key file has two lines, an untrusted comment and the Base64 key. The spoiled forms
    // drop, cut, extend or add lines, or break the comment's prefix.
    auto lines = split_lines(unbase64(m_settings.pubkey));
    ASSERT_EQ(lines.size(), 2u);
    for (std::string bad : {
             std::string("not base64!"),
             m_settings.pubkey.substr(4),
             base64(lines[0] + "\n"),
             base64(lines[1] + "\n"),
             base64(join_lines({ lines[0], lines[1], "" })),
             base64(join_lines({ lines[0], lines[1].substr(4) })),
             base64(join_lines({ lines[0], lines[1] + "AAAA" })),
             base64(join_lines({ "comment: x", lines[1] })),
         }) {
        // The list was built in full before the first pass, so overwriting the setting doesn't
        // alter the entries still to come.
        m_settings.pubkey = bad;
        EXPECT_EQ(outcome(verify(good)), kInvalid) << bad;
    }
}

// The suffixes make a failing test name tell which signature form broke.
INSTANTIATE_TEST_SUITE_P(Minisign, VerifyTest, ::testing::Values(true, false),
    [](const auto& info) { return info.param ? "legacy" : "prehashed"; });

// Uses a stored key pair instead of a fresh one, so a damaged or mismatched pair in the fixtures
// shows up here.
TEST(VerifyFixture, TheRepositoryTestKeyPairSignsAndVerifies)
{
    // tests/fixtures/update-test.{key,pub}: the pair ledgerkit-desktop-testkey trusts.
    test_support::TempDir dir;
    const fs::path fixtures(TEST_FIXTURES);
    const fs::path package = dir.path() / "package";
    std::ofstream(package) << "package bytes";
    auto made = test_support::run({ "minisign", "-S", "-s", fixtures / "update-test.key", "-m",
        package, "-x", dir.path() / "package.minisig", "-t", "version:0.3.0" });
    ASSERT_EQ(made.status, 0) << made.err;
    Settings settings { .pubkey = base64(test_support::read_file(fixtures / "update-test.pub")) };
    // 152 characters are 38 groups of four, that is 112 to 114 bytes of key file, depending on the
    // padding.
    EXPECT_EQ(settings.pubkey.size(), 152u);
    UpdateOffer offer { .version = "0.3.0",
        .signature = base64(test_support::read_file(dir.path() / "package.minisig")) };
    EXPECT_TRUE(verify_package(offer, "package bytes", settings));
    // One letter differs and the length is the same, so the content itself must be covered by the
    // signature.
    EXPECT_EQ(verify_package(offer, "package bytez", settings).error(), kFailed);
}

} // namespace
} // namespace ledgerkit::updater
