// The program's event filter and address stripping.
#include <gtest/gtest.h>

#include "platform/text/unicode.hpp"
#include "src/crash_reporting/crash_reporting.hpp"

namespace ledgerkit {
namespace {

struct StripCase {
    const char* text;
    const char* expected;
};

TEST(StripUrls, KeepsSchemeAndHostWithPortOfEveryAddress)
{
    const StripCase cases[] = {
        { "request to scheme://name@host/a?q=1 failed", "request to scheme://host failed" },
        { "see scheme://host:8443/x#y and scheme://other?q=1 now",
            "see scheme://host:8443 and scheme://other now" },
        { "quoted 'scheme://host/path' here", "quoted 'scheme://host here" },
        { "a <scheme://host/path> b", "a <scheme://host> b" },
        { "scheme://a@b@host/p", "scheme://host" },
        { "ends with :// and more", "ends with :// and more" },
        { "no address here", "no address here" },
        { "", "" },
        // User information and port together; the credential never survives.
        { "proxy https://user:s3cret@proxy.example:3128/x failed",
            "proxy https://proxy.example:3128 failed" },
        // An address at the very end, and one that is nothing but "://".
        { "fetching https://api.example/v1/token?refresh=abc", "fetching https://api.example" },
        { "://", "://" },
        { "x://@/", "x://" },
        // Many addresses, back to back and separated by each closing character.
        { "a://h1/p b://u@h2:1/q\"c://h3/r\"<d://h4/s>`e://h5#f`",
            "a://h1 b://h2:1\"c://h3\"<d://h4>`e://h5`" },
        { "https://a/1https://b/2", "https://a" },
        // Multi-byte white space ends the body and is kept: no-break space, ideographic space,
        // line separator, narrow no-break space; ASCII controls too.
        { "at https://h/p\u00a0next", "at https://h\u00a0next" },
        { "at https://h/p\u3000next", "at https://h\u3000next" },
        { "at https://h/p\u2028next", "at https://h\u2028next" },
        { "at https://h/p\u202fnext https://i/q\u0085", "at https://h\u202fnext https://i\u0085" },
        { "tab https://h/p\tand\nhttps://i/q\rx", "tab https://h\tand\nhttps://i\rx" },
        // Other non-ASCII text is part of the address body and of the host.
        { "see https://bücher.example/straße?ä=1 ok", "see https://bücher.example ok" },
        { "ftp://host/ü\u2009rest", "ftp://host\u2009rest" },
    };
    for (const auto& c : cases)
        EXPECT_EQ(strip_urls(c.text), c.expected) << "for: " << c.text;
}

TEST(StripPaths, EveryPathBecomesAMarkerSpacesIncludedAndTheReasonAfterItStays)
{
    const StripCase cases[] = {
        { "could not reveal /home/kari/Downloads/Lonnsslipp Kari Nordmann (1).pdf: No such file",
            "could not reveal <path>: No such file" },
        { "/at/the/start", "<path>" },
        { "in ~/Documents/a.txt, b", "in <path>, b" },
        { "quoted '/x/y z' and \"/p/q\"; then /r", "quoted '<path>' and \"<path>\"; then <path>" },
        { "first /a: then /b\nnext line", "first <path>: then <path>\nnext line" },
        { "a=/etc/secret (", "a=<path>" },
        { "ümlaut /hjem/bjørn/lønn.pdf: x", "ümlaut <path>: x" },
        // Not paths: addresses left by strip_urls, fractions and words with slashes.
        { "fetching https://api.example failed", "fetching https://api.example failed" },
        { "file:// and and/or 3/4", "file:// and and/or 3/4" },
        { "", "" },
    };
    for (const auto& c : cases)
        EXPECT_EQ(strip_paths(c.text), c.expected) << "for: " << c.text;
}

TEST(CutUtf8, NeverSplitsACharacter)
{
    struct Case {
        std::string text;
        std::size_t max;
        std::string expected;
    };
    const Case cases[] = {
        { "abc", 3, "abc" },
        { "abcd", 3, "abc" },
        { "a\u00f8", 2, "a" }, // ø is two bytes
        { "a\u00f8", 3, "a\u00f8" },
        { "\u20ac\u20ac", 5, "\u20ac" }, // € is three bytes
        { "\U0001f600x", 3, "" }, // four bytes
        { "", 0, "" },
    };
    for (const auto& c : cases)
        EXPECT_EQ(platform::text::utf8_prefix(c.text, c.max), c.expected)
            << "for: " << c.text << " at " << c.max;
    std::string long_text(3000, 'x');
    long_text[1023] = '\xc3', long_text[1024] = '\xa5';
    EXPECT_EQ(
        platform::text::utf8_prefix(long_text, kMaxBreadcrumbMessage), std::string(1023, 'x'));
}

TEST(FilterEvent, RemovesServerNameAndStripsOnlyMessageAndExceptionValues)
{
    platform::sentry::Event event;
    event.event_id = "0123456789abcdef0123456789abcdef";
    event.server_name = "workstation-17";
    event.message = "GET https://user@api.example/a?token=x failed";
    event.release = "ledgerkit-desktop@0.2.6";
    event.environment = "production";
    platform::sentry::Stacktrace stacktrace { { { 0x1234 } }, "all" };
    event.exceptions = {
        { "fatal error", "error while running https://h/p?q", "https://module/x", stacktrace,
            platform::sentry::Mechanism { "panic", false }, 7 },
        { "https://type/x", std::nullopt },
    };
    event.breadcrumbs.push_back({ .message = "kept https://h/path" });
    event.extra = { { "url", "https://h/path" } };
    event.tags = { { "where", "https://h/path" } };
    event.contexts = { { "os", { { "name", "Linux" } } } };
    event.debug_images.push_back({ "/usr/bin/x", 0x1000, 0x2000, "id", "code" });

    auto filtered = filter_event(event);

    EXPECT_FALSE(filtered.server_name);
    EXPECT_EQ(filtered.message, "GET https://api.example failed");
    ASSERT_EQ(filtered.exceptions.size(), 2u);
    EXPECT_EQ(filtered.exceptions[0].value, "error while running https://h");
    EXPECT_EQ(filtered.exceptions[0].type, "fatal error");
    EXPECT_EQ(filtered.exceptions[0].module, "https://module/x");
    EXPECT_EQ(filtered.exceptions[0].stacktrace->frames[0].instruction_addr, 0x1234u);
    EXPECT_EQ(filtered.exceptions[1].type, "https://type/x");
    EXPECT_FALSE(filtered.exceptions[1].value);
    // Everything else passes unchanged.
    event.server_name.reset();
    event.message = filtered.message;
    event.exceptions[0].value = filtered.exceptions[0].value;
    EXPECT_EQ(platform::sentry::to_json(filtered), platform::sentry::to_json(event));
}

} // namespace
} // namespace ledgerkit
