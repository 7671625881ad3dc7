// Where minidumps go, and scope changes as the main process sends them to its reporter.
#include <gtest/gtest.h>

#include "platform/sentry/scope.hpp"
#include "src/crash_reporting/crash_reporting.hpp"

namespace {

using platform::sentry::ScopeChange;

TEST(CrashReporterTest, MinidumpsGoToCrashesInTheTemporaryDirectory)
{
    struct Case {
        const char* tmpdir;
        const char* directory;
    };
    // A null and an empty value both fall back to /tmp. Trailing slashes are dropped before
    // "/Crashes" is appended, so "/var/tmp//" gives "/var/tmp/Crashes", but a lone "/" stays whole
    // and gives "//Crashes".
    for (auto [tmpdir, directory] : { Case { nullptr, "/tmp/Crashes" }, Case { "", "/tmp/Crashes" },
             Case { "/var/tmp", "/var/tmp/Crashes" }, Case { "/var/tmp//", "/var/tmp/Crashes" },
             Case { "/", "//Crashes" } })
        EXPECT_EQ(ledgerkit::crash_directory(tmpdir), directory) << (tmpdir ? tmpdir : "unset");
}

TEST(CrashReporterTest, ScopeChangesArriveAsTheyWereMade)
{
    // The kind is left at its default. The breadcrumb comparison in the loop runs for this change
    // only while that default is ScopeChange::Kind::breadcrumb.
    ScopeChange crumb;
    crumb.breadcrumb.type = "error";
    crumb.breadcrumb.category = "ledgerkit_desktop::session";
    // A multi-byte UTF-8 space, quotes and a newline must all survive the encoding.
    crumb.breadcrumb.message = "refresh failed: \xe2\x80\x83 \"quoted\"\n";
    crumb.breadcrumb.level = platform::sentry::Level::warning;
    crumb.breadcrumb.data = { { "status", 503 } };
    auto extra = ScopeChange { ScopeChange::Kind::extra_set, {}, "weights", { 1, 2.5, "x" } };
    auto removed = ScopeChange { ScopeChange::Kind::extra_removed, {}, "weights", {} };
    auto tag = ScopeChange { ScopeChange::Kind::tag_set, {}, "channel", "stable" };
    for (const auto& change : { crumb, extra, removed, tag }) {
        auto decoded = platform::sentry::decode_scope_change(encode_scope_change(change));
        ASSERT_TRUE(decoded) << decoded.error();
        EXPECT_EQ(decoded->kind, change.kind);
        EXPECT_EQ(decoded->key, change.key);
        EXPECT_EQ(decoded->value, change.value);
        // The other kinds leave their breadcrumb at its default, so only this kind has one worth
        // comparing; both sides are compared in their JSON form.
        if (change.kind == ScopeChange::Kind::breadcrumb) {
            EXPECT_EQ(platform::sentry::to_json(decoded->breadcrumb),
                platform::sentry::to_json(change.breadcrumb));
        }
    }
}

TEST(CrashReporterTest, MalformedScopeChangesAreRefusedWithAReason)
{
    // The cases run from text that is not JSON, through wrong shapes and unknown names, to missing
    // or mistyped fields. Of the times, 9223372036854776 microseconds is the closest to the limit:
    // times 1000 it just exceeds 9223372036854775807, the most a signed 64-bit count of
    // nanoseconds holds.
    for (const char* text :
        { "", "not json", "[]", "{}", R"({"kind": 3})", R"({"kind": "user"})",
            R"({"kind": "breadcrumb"})",
            R"({"kind": "breadcrumb", "breadcrumb": {"time_us": 1, "type": "x", "level": "loud"}})",
            R"({"kind": "extra_set", "key": "k"})",
            R"({"kind": "tag_set", "key": "k", "value": 1})",
            R"({"kind": "extra_removed", "key": 7})",
            // beyond what the clock can hold
            R"({"kind": "breadcrumb", "breadcrumb": {"time_us": -9223372036854775808, "type": "x", "level": "info"}})",
            R"({"kind": "breadcrumb", "breadcrumb": {"time_us": 9223372036854776, "type": "x", "level": "info"}})",
            R"({"kind": "breadcrumb", "breadcrumb": {"time_us": 1e30, "type": "x", "level": "info"}})" }) {
        auto decoded = platform::sentry::decode_scope_change(text);
        EXPECT_FALSE(decoded) << text;
        // EXPECT_FALSE lets the test go on after a failure, and a decoded change has no error to
        // read.
        if (!decoded) {
            EXPECT_FALSE(decoded.error().empty());
        }
    }
}

TEST(CrashReporterTest, ADeeplyNestedScopeChangeIsRefusedBeforeItIsKept)
{
    // Kept, an extra this deep would be copied one stack frame per level.
    std::string deep = std::string(400000, '[') + std::string(400000, ']');
    // Both texts are well-formed apart from their depth, and put the nesting where free-form JSON
    // is accepted: an extra's value and a breadcrumb's data.
    for (const auto& text :
        { R"({"kind": "extra_set", "key": "k", "value": )" + deep + "}",
            R"({"kind": "breadcrumb", "breadcrumb": {"time_us": 1, "type": "x", "level": "info", "data": {"d": )"
                + deep + "}}}" }) {
        auto decoded = platform::sentry::decode_scope_change(text);
        ASSERT_FALSE(decoded);
        // The exact text shows that the depth limit refused it, not some other check.
        EXPECT_EQ(decoded.error(), "a scope change nested more than 128 levels deep");
    }
}

} // namespace
