/*
 * Checks how read_activation_tokens picks two string entries out of the dictionary in a GVariant
 * tuple. The first half feeds it parameters parsed from text and compares the whole result; the
 * second builds a dictionary around a single token to test the length limit. Parameters of another
 * type, and null, must give empty tokens.
 */
#include <gtest/gtest.h>

#include <string>

#include "platform/shell/single_instance.hpp"

namespace platform::shell {
namespace {

TEST(ActivationTokens, AreReadFromThePlatformDataOnlyAsShortTexts)
{
    const std::string longest(kMaxActivationTokenBytes, 'a');
    struct Case {
        const char* text; // a GVariant text of the parameters
        ActivationTokens tokens;
    } cases[] = {
        { "({'activation-token': <'wl-1'>, 'desktop-startup-id': <'x11_TIME5'>},)",
            { "wl-1", "x11_TIME5" } },
        { "({'desktop-startup-id': <'only-x11'>, 'other': <'kept out'>},)", { "", "only-x11" } },
        { "(@a{sv} {},)", {} },
        // Wrong types are no tokens; the other key still counts.
        { "({'activation-token': <5>, 'desktop-startup-id': <'x'>},)", { "", "x" } },
        { "({'activation-token': <['a']>},)", {} },
    };
    for (const auto& c : cases) {
        GVariant* parameters
            = g_variant_ref_sink(g_variant_parse(nullptr, c.text, nullptr, nullptr, nullptr));
        ASSERT_NE(parameters, nullptr) << c.text;
        EXPECT_EQ(read_activation_tokens(parameters), c.tokens) << c.text;
        g_variant_unref(parameters);
    }

    auto with_token = [](const std::string& token) {
        GVariantBuilder data;
        g_variant_builder_init(&data, G_VARIANT_TYPE_VARDICT);
        g_variant_builder_add(
            &data, "{sv}", kActivationTokenKey, g_variant_new_string(token.c_str()));
        // g_variant_new takes over the builder's contents, so data needs no clearing afterwards.
        // The sink turns the new floating value into a reference owned here, which the unref below
        // gives back.
        GVariant* parameters = g_variant_ref_sink(g_variant_new("(a{sv})", &data));
        auto tokens = read_activation_tokens(parameters);
        g_variant_unref(parameters);
        return tokens.activation_token;
    };
    // The limit is inclusive: a text of exactly kMaxActivationTokenBytes comes back whole, while
    // one more byte gives an empty token rather than a shortened one.
    EXPECT_EQ(with_token(longest), longest);
    EXPECT_EQ(with_token(longest + "a"), "");

    // Parameters of another shape (an ExecuteCallback's) carry none.
    GVariant* other
        = g_variant_ref_sink(g_variant_parse(nullptr, "(['x'], '/')", nullptr, nullptr, nullptr));
    EXPECT_EQ(read_activation_tokens(other), ActivationTokens {});
    g_variant_unref(other);
    EXPECT_EQ(read_activation_tokens(nullptr), ActivationTokens {});
}

} // namespace
} // namespace platform::shell
