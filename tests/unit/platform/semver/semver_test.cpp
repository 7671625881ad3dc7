#include <gtest/gtest.h>

#include "platform/semver/semver.hpp"

namespace platform::semver {
namespace {

TEST(Semver, ParsesAndRendersDottedForm)
{
    for (const char* text :
        { "0.2.6", "1.0.0-rc.1", "1.0.0+build.5", "10.20.30-alpha-1.b+exp.sha.5114f85" })
        EXPECT_EQ(parse(text)->to_string(), text);
    for (const char* text : { "", "1", "1.2", "1.2.3.4", "01.2.3", "1.2.3-", "1.2.3-01", "1.2.3+",
             "a.b.c", "1.2.3-x..y" })
        EXPECT_FALSE(parse(text)) << text;
}

TEST(Semver, PrecedenceOrder)
{
    const char* ascending[] = { "0.2.6", "0.2.7-alpha", "0.2.7-alpha.1", "0.2.7-alpha.beta",
        "0.2.7-beta.2", "0.2.7-beta.11", "0.2.7-rc.1", "0.2.7", "0.10.0", "1.0.0" };
    for (size_t i = 1; i < std::size(ascending); ++i)
        EXPECT_LT(parse(ascending[i - 1]).value(), parse(ascending[i]).value())
            << ascending[i - 1] << " < " << ascending[i];
    EXPECT_EQ(parse("1.0.0+a").value(), parse("1.0.0+b").value());
}

// semver.org item 11 and the update rules: build metadata never decides
// "newer"; identical() is the signed-version rule's equality, build included.
TEST(Semver, PrecedenceTable)
{
    struct Case {
        const char* a;
        const char* b;
        int order; // sign of a <=> b
        bool identical;
    };
    const Case cases[] = {
        { "0.3.0", "0.2.6", 1, false },
        { "0.2.6", "0.2.6", 0, true },
        { "0.2.5", "0.2.6", -1, false },
        { "0.2.7-beta.1", "0.2.6", 1, false },
        { "0.2.6-beta.1", "0.2.6", -1, false },
        { "1.0.0-alpha", "1.0.0-alpha.1", -1, false },
        { "1.0.0-alpha.1", "1.0.0-alpha.beta", -1, false },
        { "1.0.0-alpha.beta", "1.0.0-beta", -1, false },
        { "1.0.0-beta", "1.0.0-beta.2", -1, false },
        { "1.0.0-beta.2", "1.0.0-beta.11", -1, false },
        { "1.0.0-beta.11", "1.0.0-rc.1", -1, false },
        { "1.0.0-rc.1", "1.0.0", -1, false },
        { "1.0.0-1", "1.0.0-a", -1, false }, // numeric below alphanumeric
        { "1.0.0-a-b", "1.0.0-a", 1, false },
        { "1.0.0-Z", "1.0.0-a", -1, false }, // ASCII order
        { "1.0.0-99999999999999999999", "1.0.0-100", 1, false }, // numerically, any length
        { "2.0.0", "10.0.0", -1, false },
        { "0.2.6+build.2", "0.2.6", 0, false },
        { "0.2.6+b", "0.2.6+a", 0, false },
        { "0.2.6+001", "0.2.6+001", 0, true },
        { "0.2.7-rc.1+x", "0.2.7-rc.1+y", 0, false },
    };
    for (const auto& c : cases) {
        auto a = parse(c.a);
        auto b = parse(c.b);
        ASSERT_TRUE(a && b) << c.a << " " << c.b;
        auto order = *a <=> *b;
        int sign = order < 0 ? -1 : order > 0 ? 1 : 0;
        EXPECT_EQ(sign, c.order) << c.a << " <=> " << c.b;
        EXPECT_EQ(identical(*a, *b), c.identical) << c.a << " identical " << c.b;
        EXPECT_EQ(identical(*b, *a), c.identical) << c.b << " identical " << c.a;
    }
}

TEST(Semver, LeadingVIsStrippedOnlyWhereAsked)
{
    EXPECT_FALSE(parse("v0.3.0"));
    EXPECT_EQ(strip_leading_v("v0.3.0"), "0.3.0");
    EXPECT_EQ(strip_leading_v("vvv0.3.0"), "0.3.0");
    EXPECT_EQ(strip_leading_v("0.3.0"), "0.3.0");
    EXPECT_EQ(strip_leading_v("V0.3.0"), "V0.3.0");
    EXPECT_EQ(strip_leading_v("vvv"), "");
    EXPECT_EQ(parse(strip_leading_v("v0.3.0-rc.1+7"))->to_string(), "0.3.0-rc.1+7");
    for (const char* text : { " 0.3.0", "0.3.0 ", "0.3", "0.3.0-", "0.3.0+", "0.3.0-a+b+c",
             "18446744073709551616.0.0", "0.3.0-é", "-1.0.0" })
        EXPECT_FALSE(parse(text)) << text;
    EXPECT_EQ(parse("18446744073709551615.0.0")->major, 18446744073709551615ull);
}

} // namespace
} // namespace platform::semver
