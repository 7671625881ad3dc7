/*
 * Converts scope changes to single-line JSON and back. Both directions share the kind table and
 * level_name(), so the names written are the ones accepted. Decoding checks nesting depth, then
 * syntax, then kind, and only then reads the fields that kind needs; each failure it detects comes
 * back as a reason text rather than an exception.
 */
#include "platform/sentry/scope.hpp"

#include <algorithm>
#include <array>
#include <chrono>

#include "platform/json/json.hpp"

namespace platform::sentry {

namespace {

// Indexed by ScopeChange::Kind when encoding and searched for the position when decoding, so the
// order must match the enum. A new kind needs its name here at the same place.
constexpr std::array<std::string_view, 4> kKinds { "breadcrumb", "extra_set", "extra_removed",
    "tag_set" };

std::expected<Level, std::string> level_from_name(std::string_view name)
{
    // Compares with level_name() instead of a second table; a level absent from this list would
    // encode but fail to decode.
    for (auto level : { Level::debug, Level::info, Level::warning, Level::error, Level::fatal }) {
        if (level_name(level) == name)
            return level;
    }
    return std::unexpected(std::string("unknown breadcrumb level"));
}

} // namespace

std::string encode_scope_change(const ScopeChange& change)
{
    nlohmann::json out { { "kind", kKinds[static_cast<std::size_t>(change.kind)] } };
    if (change.kind == ScopeChange::Kind::breadcrumb) {
        const auto& crumb = change.breadcrumb;
        nlohmann::json encoded { { "time_us",
                                     std::chrono::duration_cast<std::chrono::microseconds>(
                                         crumb.timestamp.time_since_epoch())
                                         .count() },
            { "type", crumb.type }, { "level", level_name(crumb.level) }, { "data", crumb.data } };
        // Absent optionals are left out rather than written as null, because the decoder reads a
        // present category or message as a string and would reject null.
        if (crumb.category)
            encoded["category"] = *crumb.category;
        if (crumb.message)
            encoded["message"] = *crumb.message;
        out["breadcrumb"] = std::move(encoded);
    } else {
        out["key"] = change.key;
        // A removal carries only its key; the decoder leaves the value null for it.
        if (change.kind != ScopeChange::Kind::extra_removed)
            out["value"] = change.value;
    }
    // Indent -1 keeps the output on one line, with newlines inside strings escaped. The replace
    // handler substitutes invalid UTF-8, where the default one would throw.
    return out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::expected<ScopeChange, std::string> decode_scope_change(std::string_view text)
{
    // Runs before the parser, so text it rejects for its nesting is never parsed.
    if (auto depth = platform::json::check_depth(text); !depth)
        return std::unexpected("a scope change " + depth.error());
    // With exceptions off, a syntax error gives a discarded value, tested first below.
    auto parsed = nlohmann::json::parse(text, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object() || !parsed.contains("kind")
        || !parsed["kind"].is_string())
        return std::unexpected(std::string("a scope change that is not a JSON object with a kind"));
    ScopeChange change;
    auto kind = parsed["kind"].get<std::string>();
    auto found = std::find(kKinds.begin(), kKinds.end(), kind);
    if (found == kKinds.end())
        return std::unexpected(std::string("a scope change of an unknown kind"));
    change.kind = static_cast<ScopeChange::Kind>(found - kKinds.begin());
    try {
        if (change.kind == ScopeChange::Kind::breadcrumb) {
            const auto& crumb = parsed.at("breadcrumb");
            // Only whole microseconds the clock can hold: converting more would overflow.
            const auto& time = crumb.at("time_us");
            using Clock = std::chrono::system_clock;
            // The largest count of microseconds that survives conversion to the clock's own unit.
            // With a nanosecond clock that is 9223372036854775, since the conversion multiplies by
            // 1000.
            constexpr auto kLimit
                = std::chrono::duration_cast<std::chrono::microseconds>(Clock::duration::max())
                      .count();
            // Unsigned values are compared as unsigned, since one above the int64 range would turn
            // negative if read as signed. Fractions such as 1.5 are no integer type and fail here
            // too.
            bool fits = time.is_number_unsigned()
                ? time.get<std::uint64_t>() <= std::uint64_t(kLimit)
                : time.is_number_integer() && time.get<std::int64_t>() >= -kLimit
                    && time.get<std::int64_t>() <= kLimit;
            if (!fits)
                return std::unexpected(std::string("a scope change with a time out of range"));
            change.breadcrumb.timestamp
                = Clock::time_point(std::chrono::duration_cast<Clock::duration>(
                    std::chrono::microseconds(time.get<std::int64_t>())));
            change.breadcrumb.type = crumb.at("type").get<std::string>();
            auto level = level_from_name(crumb.at("level").get<std::string>());
            if (!level)
                return std::unexpected(level.error());
            change.breadcrumb.level = *level;
            // Missing data becomes an empty object; data that is present is taken as it is,
            // whatever its JSON type.
            change.breadcrumb.data = crumb.value("data", nlohmann::json::object());
            if (crumb.contains("category"))
                change.breadcrumb.category = crumb["category"].get<std::string>();
            if (crumb.contains("message"))
                change.breadcrumb.message = crumb["message"].get<std::string>();
            return change;
        }
        change.key = parsed.at("key").get<std::string>();
        // An extra may hold any JSON value, null included, but the field must exist; a tag's value
        // must be a string.
        if (change.kind == ScopeChange::Kind::extra_set)
            change.value = parsed.at("value");
        else if (change.kind == ScopeChange::Kind::tag_set)
            change.value = parsed.at("value").get<std::string>();
    } catch (const nlohmann::json::exception&) {
        // at() throws for a missing field and get() for a wrong type; both exceptions derive from
        // the one caught here.
        return std::unexpected(std::string("a scope change with missing or mistyped fields"));
    }
    return change;
}

} // namespace platform::sentry
