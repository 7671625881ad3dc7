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
        EXPECT_LT(*parse(ascending[i - 1]), *parse(ascending[i]))
            << ascending[i - 1] << " < " << ascending[i];
    EXPECT_EQ(*parse("1.0.0+a"), *parse("1.0.0+b"));
}

} // namespace
} // namespace platform::semver
