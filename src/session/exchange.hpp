// The two requests about the saved login on the maker's API, both with the refresh token as
// a bearer credential on the refresh endpoint: POST exchanges it for an access token, DELETE
// revokes it. Both wait on the network thread (platform::http::send_async), so no worker is
// held however slow the API is; `done` runs there with the outcome. They write no log line
// and never put the token into a failure text.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <variant>

#include "platform/http/http.hpp"

namespace ledgerkit {
class Config;
}

namespace ledgerkit::session {

inline constexpr std::string_view kRefreshPath = "/api/v1/auth/refresh-token";
inline constexpr std::chrono::milliseconds kRefreshTimeLimit
    = platform::http::kDefaultTimeLimit; // 20 s
// Sign-out waits for the revocation; keep that wait short.
inline constexpr std::chrono::milliseconds kRevokeTimeLimit = std::chrono::seconds(5);

// "{api base URL}/api/v1/auth/refresh-token"
std::string refresh_endpoint(std::string_view api_base_url);
// "Ledgerkit-Desktop/{version}"
std::string user_agent(const Config& config);

struct NewToken {
    std::string token; // as the server sent it; may be empty
};
// The server answered 401: the saved refresh token is no good.
struct Rejected { };
using Exchange = std::variant<NewToken, Rejected>;

// A new token, Rejected, or "could not refresh the login: {}", "refreshing the login
// returned {}" (a status other than 401 outside 2xx), "refreshing the login returned no token".
// The refresh exchange's outcome from the API's answer (what exchange_refresh_token hands on).
std::expected<Exchange, std::string> read_refresh_answer(
    std::expected<platform::http::Response, platform::http::Error> response);

using ExchangeDone = std::function<void(std::expected<Exchange, std::string>)>;
void exchange_refresh_token(const Config& config, std::string_view api_base_url,
    std::string_view refresh_token, ExchangeDone done,
    std::chrono::milliseconds time_limit = kRefreshTimeLimit);

// Success for any status below 400, else "could not revoke the login: {}".
using RevokeDone = std::function<void(std::expected<void, std::string>)>;
void revoke_refresh_token(const Config& config, std::string_view api_base_url,
    std::string_view refresh_token, RevokeDone done,
    std::chrono::milliseconds time_limit = kRevokeTimeLimit);

} // namespace ledgerkit::session
