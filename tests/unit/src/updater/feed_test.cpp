// check_for_update and download_update against the sandbox's releases.ledgerkit.example
// behind the test CA, whose answers each case scripts.
#include <gtest/gtest.h>

#include <fmt/core.h>

#include <fstream>
#include <numeric>

#include "src/updater/updater.hpp"
#include "tests/support/sandbox_support.hpp"
#include "tests/support/test_config.hpp"

namespace ledgerkit::updater {
namespace {

using nlohmann::json;
using test_support::header_values;
using test_support::requests;
using test_support::script;

constexpr const char* kHost = "releases.ledgerkit.example";
// The start of the endpoint and package addresses. It must name the same host as kHost, under
// which the answers are scripted and the requests logged.
const std::string kBase = "https://releases.ledgerkit.example";
// Expected when no endpoint delivered a document and no more specific error was remembered, for
// example after a lone 404.
const std::string kNoDocument = "error: Could not fetch a valid release JSON from the remote";

// The version the checks treat as installed. The parse result is dereferenced unchecked, so the
// literal has to stay a valid semantic version.
platform::semver::Version running()
{
    return *platform::semver::parse("0.2.6");
}

// Builds a complete document with an entry for each of the two default candidates. Their URLs and
// signatures differ, so an offer shows which entry it came from.
json feed(std::string version, json extra = json::object())
{
    json doc = { { "version", version }, { "notes", "Fixes" },
        { "pub_date", "2025-03-04T08:09:10Z" },
        { "platforms",
            { { "linux-x86_64-appimage",
                  { { "url", kBase + "/pkg/appimage.tar.gz" },
                      { "signature", "c2lnLWFwcGltYWdl" } } },
                { "linux-x86_64",
                    { { "url", kBase + "/pkg/plain" }, { "signature", "c2lnLXBsYWlu" } } } } } };
    // Replaces or adds top-level keys only. An extra "pub_date" overwrites the default one, and an
    // extra "platforms" would replace the whole object instead of merging into it.
    doc.update(extra);
    return doc;
}

// Works on its own copy, so the caller's document keeps the key.
json without(json doc, const std::string& key)
{
    doc.erase(key);
    return doc;
}

// The flat form of a document, with one url and signature and no platforms object. Removing a key
// from it leads to the missing-field errors.
json top_level(std::string version)
{
    return { { "version", version }, { "url", kBase + "/pkg/top" },
        { "signature", "c2lnLXRvcA==" } };
}

// Turns a check's result into one line: an error, "none" for a success that holds no offer, or the
// offer's main fields. Notes, date and raw document are left out here and compared in a test of
// their own.
std::string describe(const std::expected<std::optional<UpdateOffer>, std::string>& result)
{
    if (!result)
        return "error: " + result.error();
    if (!*result)
        return "none";
    const auto& offer = **result;
    return fmt::format("offer {} from {} at {} key {} sig {}", offer.version, offer.current_version,
        offer.download_url, offer.platform_key, offer.signature);
}

class FeedTest : public ::testing::Test {
protected:
    void SetUp() override { test_support::clear_records(); }
};

TEST_F(FeedTest, OutcomeFollowsTheFeed)
{
    // One run of the check. Scripts say what the server answers, paths what the settings list, and
    // asked which of those were really requested, so a row can prove that the search stopped
    // early.
    struct Case {
        std::string name;
        std::vector<std::pair<std::string, json>> scripts; // path -> response
        std::vector<std::string> paths; // endpoints, in order
        std::string expected;
        std::vector<std::string> asked; // the paths requested, in order
        // Comes last and has a default, so that rows which do not allow downgrades can leave it
        // out.
        bool allow_downgrades = false;
    };
    const std::string appimage = "offer 0.3.0 from 0.2.6 at " + kBase
        + "/pkg/appimage.tar.gz key linux-x86_64-appimage sig c2lnLWFwcGltYWdl";
    // Without the first candidate the check has to fall back to the plain "linux-x86_64" entry.
    json only_plain = feed("0.3.0");
    only_plain["platforms"].erase("linux-x86_64-appimage");
    // Assigning replaces the whole platforms object, so neither candidate remains and the error
    // has to list both of them.
    json only_deb = feed("0.3.0");
    only_deb["platforms"]
        = { { "linux-x86_64-deb", { { "url", kBase + "/x.deb" }, { "signature", "x" } } } };
    json plain_http = feed("0.3.0");
    plain_http["platforms"]["linux-x86_64-appimage"]["url"] = "http://releases.ledgerkit.example/p";
    json named = without(feed("0.3.0"), "version");
    named["name"] = "v0.3.0";
    // Holds both forms with different addresses; the offered URL shows that the platforms object
    // wins.
    json both = feed("0.3.0", { { "url", kBase + "/pkg/top" }, { "signature", "dG9w" } });
    // The Linux entries stay intact and only a Windows entry lacks its signature. The document is
    // still refused, because entries are checked even for platforms that are not wanted.
    json broken_entry = feed("0.3.0");
    broken_entry["platforms"]["windows-x86_64"] = { { "url", kBase + "/x.msi" } };

    // A 204 ends the search with no update, and a 200 that is not JSON ends it with an error.
    // After a 404, a 500 or a document with a missing field the next endpoint is asked. The
    // unterminated string fails at column 326: the second line has 25 characters up to the end of
    // "from the feed ", then 300 letters, and the input ends one column later.
    const std::vector<Case> cases = {
        { "204 stops even with more endpoints",
            { { "/a", { { "status", 204 } } }, { "/b", { { "json", feed("0.3.0") } } } },
            { "/a", "/b" }, "none", { "/a" } },
        { "404 alone", { { "/a", { { "status", 404 } } } }, { "/a" }, kNoDocument, { "/a" } },
        { "404 and 500 go on to the next endpoint",
            { { "/a", { { "status", 404 } } }, { "/b", { { "status", 500 } } },
                { "/c", { { "json", feed("0.3.0") } } } },
            { "/a", "/b", "/c" }, appimage, { "/a", "/b", "/c" } },
        { "a non-JSON 200 fails at once",
            { { "/a", { { "body", "<html>not json</html>" } } },
                { "/b", { { "json", feed("0.3.0") } } } },
            { "/a", "/b" },
            "error: the update response is not valid JSON: parse error at line 1, column 1: "
            "syntax error while parsing value - invalid literal",
            { "/a" } },
        { "an empty 200 fails at once", { { "/a", { { "body", "" } } } }, { "/a", "/a" },
            "error: the update response is not valid JSON: parse error at line 1, column 1: "
            "syntax error while parsing value - unexpected end of input; expected '[', '{', or a "
            "literal",
            { "/a" } },
        // The parser's position and reason; none of the document's text.
        { "an unterminated string fails without quoting it",
            { { "/a", { { "body", "{\n \"notes\": \"from the feed " + std::string(300, 'z') } } } },
            { "/a" },
            "error: the update response is not valid JSON: parse error at line 2, column 326: "
            "syntax error while parsing value - invalid string: missing closing quote",
            { "/a" } },
        { "v0.3.0 is offered as 0.3.0", { { "/a", { { "json", feed("v0.3.0") } } } }, { "/a" },
            appimage, { "/a" } },
        { "the running version is not offered", { { "/a", { { "json", feed("0.2.6") } } } },
            { "/a" }, "none", { "/a" } },
        { "an older version is not offered", { { "/a", { { "json", feed("0.2.5") } } } }, { "/a" },
            "none", { "/a" } },
        { "build metadata never makes a version newer",
            { { "/a", { { "json", feed("0.2.6+build.9") } } } }, { "/a" }, "none", { "/a" } },
        { "a pre-release of the next version is offered",
            { { "/a", { { "json", feed("0.2.7-beta.1") } } } }, { "/a" },
            "offer 0.2.7-beta.1 from 0.2.6 at " + kBase
                + "/pkg/appimage.tar.gz key linux-x86_64-appimage sig c2lnLWFwcGltYWdl",
            { "/a" } },
        { "a pre-release of the running version is not",
            { { "/a", { { "json", feed("0.2.6-beta.1") } } } }, { "/a" }, "none", { "/a" } },
        { "\"name\" instead of \"version\"", { { "/a", { { "json", named } } } }, { "/a" },
            appimage, { "/a" } },
        { "platforms win over a top-level url", { { "/a", { { "json", both } } } }, { "/a" },
            appimage, { "/a" } },
        { "a top-level url without platforms", { { "/a", { { "json", top_level("0.3.0") } } } },
            { "/a" },
            "offer 0.3.0 from 0.2.6 at " + kBase
                + "/pkg/top key linux-x86_64-appimage sig c2lnLXRvcA==",
            { "/a" } },
        { "the second candidate", { { "/a", { { "json", only_plain } } } }, { "/a" },
            "offer 0.3.0 from 0.2.6 at " + kBase + "/pkg/plain key linux-x86_64 sig c2lnLXBsYWlu",
            { "/a" } },
        { "only a deb names both candidates", { { "/a", { { "json", only_deb } } } }, { "/a" },
            "error: None of the fallback platforms `[\"linux-x86_64-appimage\", \"linux-x86_64\"]` "
            "were found in the response `platforms` object",
            { "/a" } },
        { "an http package URL is refused", { { "/a", { { "json", plain_http } } } }, { "/a" },
            "error: The update package address must use a secure protocol like `https`.",
            { "/a" } },
        { "a bad document is remembered",
            { { "/a", { { "json", without(top_level("0.3.0"), "url") } } },
                { "/b", { { "status", 404 } } } },
            { "/a", "/b" }, "error: the `url` field was not set on the updater response",
            { "/a", "/b" } },
        { "a later good document forgets it",
            { { "/a", { { "json", without(top_level("0.3.0"), "signature") } } },
                { "/b", { { "json", feed("0.3.0") } } } },
            { "/a", "/b" }, appimage, { "/a", "/b" } },
        { "missing signature",
            { { "/a", { { "json", without(top_level("0.3.0"), "signature") } } } }, { "/a" },
            "error: the `signature` field was not set on the updater response", { "/a" } },
        { "pub_date not RFC 3339",
            { { "/a", { { "json", feed("0.3.0", { { "pub_date", "2025-03-04 08:09:10" } }) } } } },
            { "/a" }, "error: invalid value for `pub_date`: \"2025-03-04 08:09:10\"", { "/a" } },
        { "a version that is not semantic", { { "/a", { { "json", feed("0.3") } } } }, { "/a" },
            "error: invalid value for `version`: \"0.3\" is not of the form major.minor.patch",
            { "/a" } },
        { "no version at all", { { "/a", { { "json", without(feed("0.3.0"), "version") } } } },
            { "/a" }, "error: the `version` field was not set on the updater response", { "/a" } },
        { "a malformed entry of another platform spoils the document",
            { { "/a", { { "json", broken_entry } } } }, { "/a" },
            "error: the platform `windows-x86_64` needs both `url` and `signature` in the updater "
            "response",
            { "/a" } },
        { "allowDowngrades offers an older version", { { "/a", { { "json", feed("0.2.5") } } } },
            { "/a" },
            "offer 0.2.5 from 0.2.6 at " + kBase
                + "/pkg/appimage.tar.gz key linux-x86_64-appimage sig c2lnLWFwcGltYWdl",
            { "/a" }, true },
        { "allowDowngrades offers other build metadata",
            { { "/a", { { "json", feed("0.2.6+2") } } } }, { "/a" },
            "offer 0.2.6+2 from 0.2.6 at " + kBase
                + "/pkg/appimage.tar.gz key linux-x86_64-appimage sig c2lnLWFwcGltYWdl",
            { "/a" }, true },
        { "allowDowngrades never offers the running version",
            { { "/a", { { "json", feed("v0.2.6") } } } }, { "/a" }, "none", { "/a" }, true },
    };
    // Normally an offer needs a higher version, and build metadata does not count: 0.2.6+build.9
    // is not newer than 0.2.6. With downgrades allowed a different version is enough, so 0.2.5 and
    // 0.2.6+2 are offered. The running version itself is not, even when written v0.2.6.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The rows reuse the same paths, so the log must hold this row's requests alone before it
        // is compared with the expected list.
        test_support::clear_records();
        for (const auto& [path, response] : c.scripts)
            script(fmt::format("{} GET {}", kHost, path), response);
        Settings settings { .allow_downgrades = c.allow_downgrades };
        for (const auto& path : c.paths)
            settings.endpoints.push_back(kBase + path);
        // Every problem is part of the described result, so errors and offers go through the same
        // comparison.
        EXPECT_EQ(describe(check_for_update(settings, running())), c.expected);

        std::vector<std::string> asked;
        // The log is in the order of arrival, which makes the collected paths a record of the
        // order in which the endpoints were tried.
        for (const auto& seen : requests(kHost)) {
            asked.push_back(seen["path"]);
            EXPECT_EQ(seen["method"], "GET");
            EXPECT_EQ(
                header_values(seen, "Accept"), std::vector<std::string> { "application/json" });
            // The version in this header is the running one passed to the check, not the offered
            // one.
            EXPECT_EQ(header_values(seen, "User-Agent"),
                std::vector<std::string> { "Ledgerkit-Desktop-Updater/0.2.6" });
        }
        // Guards what the result cannot show. An empty 200 with "/a" listed twice must have asked
        // once; a second request would mean the error did not end the search.
        EXPECT_EQ(asked, c.asked);
    }
}

TEST_F(FeedTest, TheOfferCarriesTheDocument)
{
    // The leading v tells the two copies of the version apart: the offer's version field loses it,
    // while the raw document keeps it.
    json doc = feed("v0.3.0");
    script(fmt::format("{} GET /stable/latest.json", kHost), { { "json", doc } });
    Settings settings { .endpoints = { kBase + "/stable/latest.json" } };
    auto offer = check_for_update(settings, running());
    // Checks both layers, first that the call succeeded and then that it holds an offer, because
    // the lines below dereference both.
    ASSERT_TRUE(offer && *offer) << describe(offer);
    EXPECT_EQ((*offer)->version, "0.3.0");
    EXPECT_EQ((*offer)->current_version, "0.2.6");
    EXPECT_EQ((*offer)->notes, "Fixes");
    EXPECT_EQ((*offer)->pub_date, "2025-03-04T08:09:10Z");
    // Compared as parsed JSON, so key order and spacing in the stored text do not matter, but
    // every value has to match.
    EXPECT_EQ(json::parse((*offer)->raw_json), doc);
}

TEST_F(FeedTest, PlaceholdersAreReplacedInOrder)
{
    // The same four placeholders twice, once in plain braces and once with the braces
    // percent-encoded, since an endpoint may arrive in either spelling. The second address also
    // has one in its query.
    Settings settings { .endpoints
        = {
            kBase + "/{{target}}/{{arch}}/{{current_version}}/{{bundle_type}}/x.json",
            kBase
                + "/%7B%7Btarget%7D%7D/%7B%7Barch%7D%7D/%7B%7Bcurrent_version%7D%7D/"
                  "%7B%7Bbundle_type%7D%7D/y.json?v={{current_version}}",
        } };
    Target deb { .bundle_type = "deb" };
    // Chosen for its plus sign, which must reach the server as %2B: 0.2.6-rc.1+build.7 becomes
    // 0.2.6-rc.1%2Bbuild.7 in both path and query.
    auto version = *platform::semver::parse("0.2.6-rc.1+build.7");
    // Neither address is scripted, so the check finds no document. What matters is the log, which
    // must show that both endpoints were asked.
    EXPECT_EQ(describe(check_for_update(settings, version, deb)), kNoDocument);
    auto seen = requests(kHost);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0]["path"], "/linux/x86_64/0.2.6-rc.1%2Bbuild.7/deb/x.json");
    EXPECT_EQ(seen[1]["path"], "/linux/x86_64/0.2.6-rc.1%2Bbuild.7/deb/y.json");
    EXPECT_EQ(seen[1]["query"], "v=0.2.6-rc.1%2Bbuild.7");

    // An unknown package kind: only "os-arch" is a candidate.
    test_support::clear_records();
    json doc = feed("0.3.0");
    script(fmt::format("{} GET /u/unknown/x.json", kHost), { { "json", doc } });
    // Without a bundle type the placeholder becomes "unknown", and the candidate with the package
    // kind falls away. The plain entry is therefore chosen although the feed also lists the
    // AppImage.
    Target unknown { .bundle_type = std::nullopt };
    EXPECT_EQ(describe(check_for_update(
                  { .endpoints = { kBase + "/u/{{bundle_type}}/x.json" } }, running(), unknown)),
        "offer 0.3.0 from 0.2.6 at " + kBase + "/pkg/plain key linux-x86_64 sig c2lnLXBsYWlu");
}

TEST_F(FeedTest, NetworkFailuresAreRememberedAndTheNextEndpointAsked)
{
    script(fmt::format("{} GET /ok", kHost), { { "json", feed("0.3.0") } });
    // The first host cannot be reached, so an offer proves that a network error does not end the
    // search and is forgotten once a good document arrives.
    Settings settings { .endpoints = { "https://nowhere.ledgerkit.example/x", kBase + "/ok" } };
    // Eleven characters cover exactly "offer 0.3.0"; the rest of the line is tested elsewhere.
    EXPECT_EQ(describe(check_for_update(settings, running())).substr(0, 11), "offer 0.3.0");
    // With the failing endpoint alone, the remembered network error becomes the result in place of
    // the general message about a missing document.
    settings.endpoints = { "https://nowhere.ledgerkit.example/x" };
    auto failed = check_for_update(settings, running());
    ASSERT_FALSE(failed);
    // Only the start is fixed. It names scheme and host without the path "/x"; what follows is the
    // reason for the failure.
    EXPECT_EQ(
        failed.error().rfind("error sending the request to https://nowhere.ledgerkit.example", 0),
        0u)
        << failed.error();
    // An empty endpoint list is an error, not "none", so a misconfigured updater cannot pass for
    // one that is up to date.
    EXPECT_EQ(describe(check_for_update({}, running())),
        "error: Updater does not have any endpoints set.");
}

TEST(UpdateSettings, OnlyHttpsEndpointsAreAccepted)
{
    // Loads the settings the program is built with, so a change of the default endpoint or of
    // either flag shows up here.
    auto built_in = load_settings(config().update_settings());
    ASSERT_TRUE(built_in) << built_in.error();
    EXPECT_EQ(built_in->endpoints,
        std::vector<std::string> {
            "https://releases.ledgerkit.example/desktop/stable/latest.json" });
    EXPECT_FALSE(built_in->require_signed_version);
    EXPECT_FALSE(built_in->allow_downgrades);

    const std::string refused
        = "The configured updater endpoint must use a secure protocol like `https`.";
    // Besides http and ftp, an address without a scheme and one without the two slashes after
    // "https:" are refused. Each stands behind a valid endpoint, so one bad address is enough to
    // reject the whole list.
    for (const char* endpoint : { "http://releases.ledgerkit.example/latest.json",
             "ftp://releases.ledgerkit.example/latest.json",
             "releases.ledgerkit.example/latest.json", "https:releases.ledgerkit.example" }) {
        nlohmann::ordered_json settings
            = { { "endpoints", { kBase + "/ok", endpoint } }, { "pubkey", "x" } };
        auto loaded = load_settings(settings);
        ASSERT_FALSE(loaded) << endpoint;
        EXPECT_EQ(loaded.error(), refused);
    }
    // The upper-case scheme shows that https is recognised regardless of case, and the "windows"
    // object that settings for another platform do not get in the way.
    nlohmann::ordered_json flags = { { "endpoints", { "HTTPS://releases.ledgerkit.example/x" } },
        { "pubkey", "x" }, { "require-signed-version", true }, { "allowDowngrades", true },
        { "windows", { { "installMode", "passive" } } } };
    auto loaded = load_settings(flags);
    ASSERT_TRUE(loaded) << loaded.error();
    EXPECT_TRUE(loaded->require_signed_version);
    EXPECT_TRUE(loaded->allow_downgrades);
}

TEST(Rfc3339, StrictForm)
{
    // Lower-case t and z, a leap second of 60, a leap day in a leap year, fractions and an offset
    // up to 23:59 are all accepted.
    for (const char* ok : { "2025-03-04T08:09:10Z", "2025-03-04t08:09:10z", "2024-02-29T23:59:60Z",
             "2025-03-04T08:09:10.123456+01:00", "2025-12-31T00:00:00-23:59" })
        EXPECT_TRUE(is_rfc3339(ok)) << ok;
    // Each value breaks one part of the form: 2025 has no 29 February, hour 24 and minute 60 are
    // out of range, a dot needs digits after it, and an offset needs its colon and stays below 24
    // hours. A trailing space fails too, so the whole text has to match.
    for (const char* bad : { "", "2025-03-04", "2025-03-04 08:09:10Z", "2025-03-04T08:09:10",
             "2025-13-04T08:09:10Z", "2025-02-29T08:09:10Z", "2025-03-04T24:00:00Z",
             "2025-03-04T08:60:00Z", "2025-03-04T08:09:10.Z", "2025-03-04T08:09:10+0100",
             "2025-03-04T08:09:10+24:00", "25-03-04T08:09:10Z", "2025-3-4T8:9:10Z",
             "2025-03-04T08:09:10Z ", "Tue, 04 Mar 2025 08:09:10 GMT" })
        EXPECT_FALSE(is_rfc3339(bad)) << bad;
}

// The download.
class DownloadTest : public FeedTest {
protected:
    // The returned body together with what the progress callback saw. Both vectors grow by one
    // entry per call, so equal indexes belong to the same piece.
    struct Got {
        std::expected<std::string, std::string> body;
        std::vector<std::size_t> lengths;
        std::vector<std::optional<std::uint64_t>> totals;
    };
    // Downloads from a hand-made offer without going through a feed. The offer's current_version
    // is what ends up in the User-Agent header.
    static Got fetch(const std::string& path)
    {
        Got got;
        UpdateOffer offer { .current_version = "0.2.6", .download_url = kBase + path };
        got.body
            = download_update(offer, [&](std::size_t length, std::optional<std::uint64_t> total) {
                  got.lengths.push_back(length);
                  got.totals.push_back(total);
              });
        return got;
    }
    static std::string key(const std::string& path)
    {
        return fmt::format("{} GET {}", kHost, path);
    }
};

TEST_F(DownloadTest, ContentLengthRule)
{
    const std::string body(1000, 'p');
    struct Case {
        json response;
        std::optional<std::uint64_t> total;
    };
    // The total is known when the header is a number, with or without a plus sign. Text after the
    // digits, as in "1000abc", makes the total unknown, yet the body must still arrive whole.
    const Case cases[] = {
        { { { "body", body } }, 1000 },
        { { { "body", body }, { "headers", { { "Content-Length", "+1000" } } } }, 1000 },
        { { { "body", body }, { "no_length", true } }, std::nullopt },
        { { { "body", body }, { "no_length", true },
              { "headers", { { "Content-Length", "1000abc" } } } },
            std::nullopt },
        { { { "body", body }, { "no_length", true },
              { "headers", { { "Content-Length", "1000 bytes" } } } },
            std::nullopt },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.response.value("headers", json::object()).dump());
        test_support::clear_records();
        script(key("/pkg"), c.response);
        auto got = fetch("/pkg");
        ASSERT_TRUE(got.body) << got.body.error();
        EXPECT_EQ(*got.body, body);
        ASSERT_FALSE(got.lengths.empty());
        // The callback receives the size of each piece, not a running sum, so the pieces have to
        // add up to the body. The start value is a size_t because accumulate calculates in the
        // type of that argument.
        EXPECT_EQ(
            std::accumulate(got.lengths.begin(), got.lengths.end(), std::size_t { 0 }), 1000u);
        // The total must be the same in every call, including the calls where it is unknown.
        for (const auto& total : got.totals)
            EXPECT_EQ(total, c.total);
        auto seen = requests(kHost);
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(header_values(seen[0], "Accept"),
            std::vector<std::string> { "application/octet-stream" });
        EXPECT_EQ(header_values(seen[0], "User-Agent"),
            std::vector<std::string> { "Ledgerkit-Desktop-Updater/0.2.6" });
    }
    // libcurl itself refuses a response whose Content-Length has no digits at all.
    script(key("/pkg"),
        { { "body", body }, { "no_length", true },
            { "headers", { { "Content-Length", "abc" } } } });
    // The message names scheme and host but not the path "/pkg", as the feed's network errors do.
    EXPECT_EQ(fetch("/pkg").body.error(),
        "error sending the request to https://releases.ledgerkit.example: Invalid Content-Length: "
        "value");
}

TEST_F(DownloadTest, ContentLengthValues)
{
    EXPECT_EQ(parse_content_length("1000"), 1000u);
    EXPECT_EQ(parse_content_length("+1000"), 1000u);
    EXPECT_EQ(parse_content_length("0"), 0u);
    // The largest 64-bit value, 2^64 - 1, is still accepted. One more, 18446744073709551616, is in
    // the refused list below and must give no value instead of wrapping to 0.
    EXPECT_EQ(parse_content_length("18446744073709551615"), 18446744073709551615ull);
    // One plus sign may come before the digits, but it needs digits after it. Texts that merely
    // start with a number, such as "1000abc", "0x10" or "1e3", are refused as a whole and not cut
    // at the first odd character.
    for (const char* bad : { "", "+", "-1", "1000abc", "abc", "1 000", "++1",
             "18446744073709551616", "1\x7f", "0x10", "1e3" })
        EXPECT_EQ(parse_content_length(bad), std::nullopt) << bad;
    EXPECT_EQ(parse_content_length("10\xc3\xa9"), std::nullopt);
}

TEST_F(DownloadTest, PiecesArriveInOrderAndWhole)
{
    // The 17 extra bytes make the size 3145745, which is no multiple of a usual buffer size, so
    // the last piece is a partial one.
    std::string package(3 * 1024 * 1024 + 17, '\0');
    // The second term shifts the values every 512 bytes, so the pattern takes 131072 bytes to
    // repeat. A piece that is lost, doubled or swapped with its neighbour therefore changes the
    // content.
    for (std::size_t i = 0; i < package.size(); ++i)
        package[i] = static_cast<char>(i * 131 + (i >> 9));
    // The stream is a temporary, closed and flushed at the end of this statement, so the file is
    // complete before the server is asked for it.
    std::ofstream(test_support::sandbox_state() / "package.bin", std::ios::binary) << package;
    script(key("/pkg"), { { "state_file", "package.bin" } });
    auto got = fetch("/pkg");
    ASSERT_TRUE(got.body) << got.body.error();
    // Comparing inside EXPECT_TRUE keeps a failure from printing both three-mebibyte strings.
    EXPECT_TRUE(*got.body == package);
    // With a single piece the order would not be tested at all.
    EXPECT_GT(got.lengths.size(), 1u);
    EXPECT_EQ(
        std::accumulate(got.lengths.begin(), got.lengths.end(), std::size_t { 0 }), package.size());
    EXPECT_EQ(got.totals.front(), package.size());
}

TEST_F(DownloadTest, Failures)
{
    script(key("/missing"), { { "status", 404 } });
    EXPECT_EQ(fetch("/missing").body.error(), "Download request failed with status: 404 Not Found");
    // Redirects are followed (the last hop's status counts), but never to plain http.
    script(key("/moved"), { { "status", 302 }, { "headers", { { "Location", "/missing" } } } });
    // The 302 leads to "/missing", so the reported status is the 404 of the last hop.
    EXPECT_EQ(fetch("/moved").body.error(), "Download request failed with status: 404 Not Found");
    script(key("/insecure"),
        { { "status", 302 },
            { "headers", { { "Location", fmt::format("http://{}/pkg", kHost) } } } });
    // The message gives both origins without their paths, so the reader sees which server tried to
    // leave https and where it pointed.
    EXPECT_EQ(fetch("/insecure").body.error(),
        "refused the redirect from https://releases.ledgerkit.example to "
        "http://releases.ledgerkit.example: only https addresses are followed");
    script(key("/odd"), { { "status", 599 } });
    EXPECT_EQ(fetch("/odd").body.error(),
        "Download request failed with status: 599 <unknown status code>");

    // A feed must not make us hold more than the cap: refused at the first piece.
    script(key("/huge"),
        { { "body", "x" }, { "no_length", true },
            { "headers", { { "Content-Length", "600000000" } } } });
    auto huge = fetch("/huge");
    // The header announces 600000000 bytes against a limit of 536870912, while the body is a
    // single byte. The announced length alone is enough for the refusal, and the callback is not
    // called.
    EXPECT_EQ(huge.body.error(), "the update package is larger than the limit of 512 MiB");
    EXPECT_TRUE(huge.lengths.empty());

    // Fewer bytes than announced.
    script(key("/short"),
        { { "body", "abc" }, { "no_length", true },
            { "headers", { { "Content-Length", "10" } } } });
    // Three bytes arrive where ten were announced. The result must be an error, not a short body;
    // only the host in the message is fixed, not the wording around it.
    auto short_ = fetch("/short");
    ASSERT_FALSE(short_.body);
    EXPECT_NE(short_.body.error().find("https://releases.ledgerkit.example"), std::string::npos)
        << short_.body.error();

    // Plain http is refused before any request.
    test_support::clear_records();
    UpdateOffer offer { .current_version = "0.2.6",
        .download_url = "http://releases.ledgerkit.example/pkg" };
    // The refusal comes from looking at the address alone, which the empty request log below
    // confirms.
    EXPECT_EQ(download_update(offer, {}).error(),
        "The update package address must use a secure protocol like `https`.");
    EXPECT_TRUE(requests(kHost).empty());
}

} // namespace
} // namespace ledgerkit::updater
