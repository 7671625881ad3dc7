// What the service told us to hold back, per category, until when. Used by the sending
// thread only, so it has no lock of its own.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string_view>

#include "platform/sentry/envelope.hpp"

namespace platform::sentry {

class RateLimits {
public:
    using Clock = std::chrono::steady_clock;

    // Reads a response's X-Sentry-Rate-Limits (preferred), else, for a 429, its Retry-After
    // (a bare 429 holds everything back for 60 seconds). A limit whose categories are all
    // unknown is ignored; of two limits on one category the later deadline wins.
    void update(long status, std::optional<std::string_view> rate_limits,
        std::optional<std::string_view> retry_after, Clock::time_point now);

    bool is_limited(Category category, Clock::time_point now) const;

    // Removes the items of limited categories; false when nothing is left to send.
    bool filter(Envelope& envelope, Clock::time_point now) const;

private:
    void hold(std::optional<Category> category, Clock::time_point until);

    std::optional<Clock::time_point> m_all;
    std::map<Category, Clock::time_point> m_by_category;
};

// Seconds from a Retry-After value: delay-seconds or an HTTP date; nullopt when unreadable.
std::optional<std::chrono::seconds> parse_retry_after(
    std::string_view value, std::chrono::system_clock::time_point now);

} // namespace platform::sentry
