/*
 * Turns the service's rate-limit answers into deadlines and strips held-back items from envelopes
 * before they are sent. update() parses the headers into durations, adds them to the caller's
 * steady-clock now and passes them to hold(), which stores one deadline for everything and one per
 * category. filter() then asks is_limited() about each item. Expired deadlines stay stored and
 * simply compare as past.
 */
#include "platform/sentry/rate_limits.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <ctime>
#include <string>
#include <vector>

namespace platform::sentry {

namespace {

constexpr std::chrono::seconds kDefaultRetry { 60 };

std::string_view trim(std::string_view text)
{
    // Once a first non-blank exists, a last one does too, so the length below cannot underflow.
    auto first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos)
        return {};
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// Yields at least one part, even for empty text, so callers may read the first unchecked. Empty
// parts are kept: "60::key" gives "60", "" and "key".
std::vector<std::string_view> split(std::string_view text, char separator)
{
    std::vector<std::string_view> parts;
    while (true) {
        auto at = text.find(separator);
        parts.push_back(text.substr(0, at));
        if (at == std::string_view::npos)
            return parts;
        text.remove_prefix(at + 1);
    }
}

// Our items count under "error" (the event) and "attachment"; "default" and "security" name
// other kinds of events that we never send, and any other category is not ours either.
std::optional<Category> category_named(std::string_view name)
{
    if (name == "error")
        return Category::error;
    if (name == "attachment")
        return Category::attachment;
    return std::nullopt;
}

// Seconds as integer or decimal, rounded up; nullopt for anything else.
std::optional<std::chrono::seconds> parse_seconds(std::string_view text)
{
    text = trim(text);
    // from_chars alone would also take "-5", "1e3", "inf" and "nan"; this check leaves only digits
    // and dots.
    if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) {
            return (c >= '0' && c <= '9') || c == '.';
        }))
        return std::nullopt;
    double value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The end check rejects "1.2.3", which stops being a number at the second dot. Rounding up
    // then turns 2.1 into 3 seconds.
    if (error != std::errc() || end != text.data() + text.size() || !std::isfinite(value))
        return std::nullopt;
    // A day at most, so that a wild value cannot silence reporting for the process's life.
    return std::chrono::seconds(static_cast<long long>(std::ceil(std::min(value, 86400.0))));
}

} // namespace

std::optional<std::chrono::seconds> parse_retry_after(
    std::string_view value, std::chrono::system_clock::time_point now)
{
    if (auto seconds = parse_seconds(value))
        return seconds;
    std::tm date {};
    // strptime needs a terminated string, which a string_view does not promise.
    std::string text(trim(value));
    const char* end = strptime(text.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &date);
    if (!end || *end != '\0')
        return std::nullopt;
    auto when = std::chrono::system_clock::from_time_t(timegm(&date));
    // Rounds up so the hold never ends early: 29.6 seconds become 30. A date already past is
    // clamped to 0.
    auto delay = std::chrono::ceil<std::chrono::seconds>(when - now);
    return std::clamp(delay, std::chrono::seconds(0), std::chrono::seconds(86400));
}

void RateLimits::hold(std::optional<Category> category, Clock::time_point until)
{
    if (!category) {
        m_all = m_all ? std::max(*m_all, until) : until;
        return;
    }
    // try_emplace leaves an existing deadline alone, so a shorter new limit cannot cut a longer
    // one.
    auto [entry, inserted] = m_by_category.try_emplace(*category, until);
    if (!inserted)
        entry->second = std::max(entry->second, until);
}

void RateLimits::update(long status, std::optional<std::string_view> rate_limits,
    std::optional<std::string_view> retry_after, Clock::time_point now)
{
    // When this header is present, Retry-After is not consulted, even for a 429 whose limits were
    // all skipped.
    if (rate_limits) {
        for (auto limit : split(*rate_limits, ',')) {
            auto fields = split(trim(limit), ':');
            // For "60:error;other:key" the fields are "60", "error;other" and "key": errors are
            // held for 60 seconds, "other" is skipped and fields after the second are not read.
            auto seconds = parse_seconds(fields[0]);
            if (!seconds)
                continue;
            std::string_view categories = fields.size() > 1 ? trim(fields[1]) : "";
            // An empty category list means the limit covers everything.
            if (categories.empty()) {
                hold(std::nullopt, now + *seconds);
                continue;
            }
            for (auto name : split(categories, ';')) {
                if (auto category = category_named(trim(name)))
                    hold(category, now + *seconds);
            }
        }
        return;
    }
    if (status == 429) {
        // An HTTP date is wall-clock time, so it is compared with the system clock; the resulting
        // duration goes onto the steady clock, where later clock changes cannot move it.
        auto seconds = retry_after
            ? parse_retry_after(*retry_after, std::chrono::system_clock::now())
            : std::nullopt;
        hold(std::nullopt, now + seconds.value_or(kDefaultRetry));
    }
}

bool RateLimits::is_limited(Category category, Clock::time_point now) const
{
    // The comparison is strict, so a limit is over at its deadline and a delay of 0 holds nothing.
    if (m_all && now < *m_all)
        return true;
    auto entry = m_by_category.find(category);
    return entry != m_by_category.end() && now < entry->second;
}

bool RateLimits::filter(Envelope& envelope, Clock::time_point now) const
{
    // The event carries the attachments: without it they would arrive as orphans.
    bool event_limited = std::ranges::any_of(envelope.items, [&](const EnvelopeItem& item) {
        return item.category == Category::error && is_limited(Category::error, now);
    });
    if (event_limited)
        envelope.items.clear();
    std::erase_if(
        envelope.items, [&](const EnvelopeItem& item) { return is_limited(item.category, now); });
    return !envelope.items.empty();
}

} // namespace platform::sentry
