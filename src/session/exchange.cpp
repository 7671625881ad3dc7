/*
 * Builds the two bearer requests for the refresh endpoint, sends them asynchronously and turns
 * each answer into a value or a failure text. Both public calls go from bearer_request to
 * send_async, whose handler passes the answer through read_refresh_answer or read_revoke_answer
 * and hands the result to `done`. No state is shared between calls: each handler owns what it
 * needs by move capture.
 */
#include "src/session/exchange.hpp"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "platform/json/json.hpp"
#include "src/core/config.hpp"

namespace ledgerkit::session {

namespace {

platform::http::Request bearer_request(
    platform::http::Method method, std::string_view api_base_url, std::string_view refresh_token)
{
    platform::http::Request request;
    request.method = method;
    request.url = refresh_endpoint(api_base_url);
    request.headers.push_back({ "Authorization", fmt::format("Bearer {}", refresh_token), true });
    return request;
}

} // namespace

std::string refresh_endpoint(std::string_view api_base_url)
{
    // Plain concatenation, so the base URL should not end in a slash: "host/" would give
    // "host//api/v1/auth/refresh-token".
    return fmt::format("{}{}", api_base_url, kRefreshPath);
}

std::string user_agent(const Config& config)
{
    return fmt::format("Ledgerkit-Desktop/{}", config.version_text());
}

std::expected<Exchange, std::string> read_refresh_answer(
    std::expected<platform::http::Response, platform::http::Error> response)
{
    if (!response)
        return std::unexpected(
            fmt::format("could not refresh the login: {}", response.error().description));
    // Tested before the range check below, which would turn a 401 into a failure text. Rejected is
    // a value of the expected, so callers must look inside the variant before taking success for a
    // new token.
    if (response->status == 401)
        return Rejected {};
    // Redirects fail here too, while a 204 passes and then ends as "no token" because its empty
    // body isn't JSON.
    if (response->status < 200 || response->status > 299)
        return std::unexpected(fmt::format(
            "refreshing the login returned {}", platform::http::describe_status(response->status)));

    // Must precede the parse, so a body that fails the depth check is never built into a JSON
    // tree.
    if (!platform::json::check_depth(response->body))
        return std::unexpected(std::string("refreshing the login returned no token"));
    // With exceptions turned off, malformed JSON comes back as a discarded value instead of
    // throwing inside the response handler.
    auto body = nlohmann::json::parse(response->body, nullptr, false);
    if (body.is_discarded() || !body.is_object())
        return std::unexpected(std::string("refreshing the login returned no token"));
    auto token = body.find("token");
    // The type check keeps get<std::string>() from throwing: {"token": null} is answered like {},
    // while {"token": ""} passes as an empty token.
    if (token == body.end() || !token->is_string())
        return std::unexpected(std::string("refreshing the login returned no token"));
    return NewToken { token->get<std::string>() };
}

namespace {

std::expected<void, std::string> read_revoke_answer(
    const std::string& url, std::expected<platform::http::Response, platform::http::Error> response)
{
    auto fail = [](const platform::http::Error& error) {
        return std::unexpected(fmt::format("could not revoke the login: {}", error.description));
    };
    if (!response)
        return fail(response.error());
    // A 401 has no case of its own here, unlike in the exchange; check_status judges it like any
    // other status.
    if (auto status = platform::http::check_status(*response, url); !status)
        return fail(status.error());
    return {};
}

} // namespace

// `done` must hold a callable, since invoking an empty std::function throws
// std::bad_function_call.
void exchange_refresh_token(const Config& config, std::string_view api_base_url,
    std::string_view refresh_token, ExchangeDone done, std::chrono::milliseconds time_limit)
{
    auto request = bearer_request(platform::http::Method::post, api_base_url, refresh_token);
    // A 401 or an error status is decided by its status line; its body is never read.
    request.read_body = platform::http::ReadBody::if_success;
    platform::http::send_async({ .user_agent = user_agent(config), .time_limit = time_limit },
        std::move(request), [done = std::move(done)](auto response) {
            done(read_refresh_answer(std::move(response)));
        });
}

void revoke_refresh_token(const Config& config, std::string_view api_base_url,
    std::string_view refresh_token, RevokeDone done, std::chrono::milliseconds time_limit)
{
    auto request = bearer_request(platform::http::Method::delete_, api_base_url, refresh_token);
    request.time_limit = time_limit;
    request.read_body = platform::http::ReadBody::never;
    // Copied before the request is moved away, because the handler still needs the URL for
    // check_status.
    std::string url = request.url;
    platform::http::send_async({ .user_agent = user_agent(config) }, std::move(request),
        [done = std::move(done), url = std::move(url)](
            auto response) { done(read_revoke_answer(url, std::move(response))); });
}

} // namespace ledgerkit::session
