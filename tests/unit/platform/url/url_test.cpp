/*
 * Checks which texts parse accepts as absolute URLs, and what the helpers make of a parsed one:
 * its origin as text, a comparison of two origins, and a short form reduced to scheme and host.
 */
#include <gtest/gtest.h>

#include "platform/url/url.hpp"

namespace platform::url {
namespace {

TEST(Url, OriginSerialisation)
{
    struct Case {
        const char* url;
        const char* origin;
    };
    // A port is dropped when it is the scheme's default, so https on 443 loses it while 8443
    // stays. A blob URL takes the origin of the URL inside it.
    for (auto [text, origin] : std::initializer_list<Case> {
             { "https://App.Ledgerkit.Example/a?b#c", "https://app.ledgerkit.example" },
             { "https://app.ledgerkit.example:443/", "https://app.ledgerkit.example" },
             { "https://app.ledgerkit.example:8443/", "https://app.ledgerkit.example:8443" },
             { "http://app.ledgerkit.example:80/", "http://app.ledgerkit.example" },
             { "https://user:pw@app.ledgerkit.example/", "https://app.ledgerkit.example" },
             { "http://[::1]:8080/", "http://[::1]:8080" },
             { "blob:https://app.ledgerkit.example/1234", "https://app.ledgerkit.example" },
             { "about:blank", "null" },
             { "data:text/html,hi", "null" },
             { "file:///etc/passwd", "null" },
             { "ledgerkit-shell://close", "null" },
         }) {
        auto url = parse(text);
        ASSERT_TRUE(url) << text << ": " << url.error();
        EXPECT_EQ(serialize_origin(*url), origin) << text;
    }
}

TEST(Url, SameOriginNeedsSchemeHostAndPort)
{
    auto app = parse("https://app.ledgerkit.example/").value();
    EXPECT_TRUE(same_origin(app, parse("https://app.ledgerkit.example:443/x?y").value()));
    EXPECT_FALSE(same_origin(app, parse("http://app.ledgerkit.example/").value()));
    EXPECT_FALSE(same_origin(app, parse("https://app.ledgerkit.example:8443/").value()));
    EXPECT_FALSE(same_origin(app, parse("https://sub.app.ledgerkit.example/").value()));
    // Both sides serialise to the text null, yet they are not the same origin, so same_origin
    // can't be replaced by comparing serialised texts.
    EXPECT_FALSE(same_origin(parse("about:blank").value(), parse("about:blank").value()));
}

TEST(Url, SchemeAndHostHideEverythingElse)
{
    // The port goes too: 8443 is absent from the result, along with user, path, query and
    // fragment.
    EXPECT_EQ(scheme_and_host(parse("https://u:p@idporten.no:8443/path?token=x#f").value()),
        "https://idporten.no");
    // Without a host the result stops after the scheme, so the mail address or phone number
    // doesn't appear in it.
    EXPECT_EQ(scheme_and_host(parse("mailto:someone@example.org?subject=x").value()), "mailto://");
    EXPECT_EQ(scheme_and_host(parse("tel:+4712345678").value()), "tel://");
}

TEST(Url, RejectsWhatIsNotAnAbsoluteUrl)
{
    for (const char* text :
        { "", "relative/path", "/abs/path", "https://", "http:///nohost", "ht tp://x/" })
        EXPECT_FALSE(parse(text)) << text;
}

} // namespace
} // namespace platform::url
