#include <gtest/gtest.h>

#include <string>

#include "platform/json/json.hpp"

namespace platform::json {
namespace {

std::string nested(std::size_t depth, std::string_view inside = "")
{
    return std::string(depth, '[') + std::string(inside) + std::string(depth, ']');
}

TEST(JsonDepth, CountsOpenArraysAndObjectsOutsideStrings)
{
    struct Case {
        std::string text;
        bool accepted;
    } cases[] = {
        { "", true },
        { "17", true },
        { nested(128), true },
        { nested(129), false },
        { nested(127, "{}"), true },
        { nested(127, R"({"a": {}})"), false },
        // Closed levels no longer count.
        { nested(100) + "," + nested(100), true },
        { "[" + nested(100) + "," + nested(100) + "]", true },
        // Brackets inside strings are text, whatever the escapes around them.
        { "[\"" + std::string(1000, '[') + "\"]", true },
        { nested(124, R"("\"[[[[[")"), true },
        { nested(124, R"("\\", [[[[[]]]]])"), false },
        { nested(124, R"("\\\"[[[[[")"), true },
        { nested(127, R"("\u005b", [])"), true },
        // Text the parser refuses anyway is never counted below zero.
        { "]]]]" + nested(128), true },
        // The attack: far past any stack, refused in one pass.
        { nested(400000), false },
        { "{\"refreshToken\": " + nested(400000) + "}", false },
    };
    for (const auto& c : cases) {
        auto checked = check_depth(c.text);
        EXPECT_EQ(checked.has_value(), c.accepted) << c.text.substr(0, 80);
        if (!checked) {
            EXPECT_EQ(checked.error(), "nested more than 128 levels deep");
        }
    }
    EXPECT_TRUE(check_depth(nested(2), 2));
    EXPECT_EQ(check_depth(nested(3), 2).error(), "nested more than 2 levels deep");
}

} // namespace
} // namespace platform::json
