// The session commands. Each call runs the caller check first and keeps no state between
// calls: the saved token is read afresh and dropped when the command has answered. There is
// no lock between overlapping calls; forget_saved_login_if_unchanged is what keeps a login
// stored during a refresh from being deleted by that refresh's rejection.
//
// A command starts on a task-pool thread (caller check, credential store), hands its API
// exchange to the network thread and answers from the exchange's completion, so a slow API
// holds no worker.
#include "src/session/session.hpp"

#include <fmt/core.h>

#include <algorithm>

#include "platform/async/async.hpp"
#include "platform/log/log.hpp"
#include "platform/url/url.hpp"
#include "src/core/config.hpp"
#include "src/core/logging.hpp"

namespace ledgerkit::session {

namespace {

using Result = std::expected<nlohmann::json, std::string>;

Result fail(std::string text)
{
    return std::unexpected(std::move(text));
}

bool is_token_part_char(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'
        || c == '_';
}

} // namespace

std::expected<std::string, std::string> judge_session_caller(std::string_view web_app_origin,
    std::string_view api_base_url, std::string_view webview_label,
    const std::optional<std::string>& address)
{
    if (!address)
        return std::unexpected(std::string("the calling web view is gone"));
    auto url = platform::url::parse(*address);
    // The address itself stays out of the text: it may carry a query or fragment.
    if (!url)
        return std::unexpected(std::string("the calling page's address is not a valid URL"));
    if (platform::url::serialize_origin(*url) != web_app_origin
        || webview_label != kMainWindowLabel)
        return std::unexpected(std::string(kCallerRefused));
    return std::string(api_base_url);
}

std::expected<std::string, std::string> check_session_caller(
    const Config& config, const platform::shell::WebViewHandle& webview)
{
    std::optional<std::string> address = webview.current_url();
    return judge_session_caller(
        config.web_app_origin(), config.api_base_url(), webview.label(), address);
}

bool is_refresh_token_form(std::string_view token)
{
    if (token.size() > kMaxRefreshTokenBytes)
        return false;
    int parts = 0;
    for (std::size_t start = 0;; ++parts) {
        auto dot = token.find('.', start);
        std::string_view part = token.substr(
            start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        if (part.empty() || !std::ranges::all_of(part, is_token_part_char))
            return false;
        if (dot == std::string_view::npos)
            return parts + 1 == 3;
        start = dot + 1;
    }
}

Result session_store(const Config& config, const platform::shell::WebViewHandle& webview,
    std::string_view refresh_token)
{
    auto api = check_session_caller(config, webview);
    if (!api)
        return fail(api.error());
    if (!is_refresh_token_form(refresh_token))
        return fail(std::string(kNotARefreshToken));
    if (auto stored = store_saved_login(*api, refresh_token); !stored)
        return fail(stored.error());
    LK_INFO(kSessionLogTarget, "saved the login");
    return nullptr;
}

void session_refresh(
    const Config& config, const platform::shell::WebViewHandle& webview, Answer answer)
{
    auto api = check_session_caller(config, webview);
    if (!api)
        return answer(fail(api.error()));
    auto saved = read_saved_login(*api);
    if (!saved)
        return answer(fail(saved.error()));
    if (!*saved)
        return answer(nullptr);

    std::string token = std::move(**saved);
    exchange_refresh_token(config, *api, token,
        [api = *api, token, answer = std::move(answer)](auto exchange) mutable {
            // Forgetting waits on the credential worker: not on the network thread.
            platform::async::tasks().post(
                [api = std::move(api), token = std::move(token), answer = std::move(answer),
                    exchange = std::move(exchange)]() mutable {
                    answer(finish_refresh(api, token, std::move(exchange)));
                });
        });
}

Result finish_refresh(
    std::string_view api, std::string_view token, std::expected<Exchange, std::string> exchange)
{
    if (!exchange) {
        LK_WARN(kSessionLogTarget, "{}", exchange.error());
        return fail(exchange.error());
    }
    if (auto* fresh = std::get_if<NewToken>(&*exchange)) {
        LK_INFO(kSessionLogTarget, "refreshed the login");
        return fresh->token;
    }
    LK_INFO(kSessionLogTarget, "the server rejected the saved login, forgetting it");
    if (auto forgotten = forget_saved_login_if_unchanged(api, token); !forgotten)
        return fail(forgotten.error());
    return nullptr;
}

void session_clear(
    const Config& config, const platform::shell::WebViewHandle& webview, Answer answer)
{
    auto api = check_session_caller(config, webview);
    if (!api)
        return answer(fail(api.error()));
    // A read failure was logged by the store; the entry is deleted all the same.
    auto saved = read_saved_login(*api);
    auto deleted = delete_saved_login(*api);
    auto done = [deleted, answer = std::move(answer)]() mutable {
        if (!deleted)
            return answer(fail(deleted.error()));
        LK_INFO(kSessionLogTarget, "forgot the login");
        answer(nullptr);
    };
    if (!saved || !*saved)
        return done();
    revoke_refresh_token(config, *api, **saved, [done = std::move(done)](auto revoked) mutable {
        if (revoked)
            LK_INFO(kSessionLogTarget, "revoked the login");
        else
            LK_WARN(kSessionLogTarget, "{}", revoked.error());
        done();
    });
}

namespace {

// Each command reads its own arguments; an argument error comes before the caller check.
void run_store(const Config& config, const platform::shell::Invocation& call, Answer answer)
{
    auto token = platform::shell::argument<std::string>(call, "refreshToken");
    if (!token)
        return answer(fail(token.error()));
    answer(session_store(config, call.webview, *token));
}

void run_refresh(const Config& config, const platform::shell::Invocation& call, Answer answer)
{
    session_refresh(config, call.webview, std::move(answer));
}

void run_clear(const Config& config, const platform::shell::Invocation& call, Answer answer)
{
    session_clear(config, call.webview, std::move(answer));
}

struct SessionCommand {
    std::string_view name;
    void (*run)(const Config&, const platform::shell::Invocation&, Answer);
};

constexpr SessionCommand kSessionCommands[] = {
    { "session_store", run_store },
    { "session_refresh", run_refresh },
    { "session_clear", run_clear },
};

} // namespace

std::vector<std::pair<std::string, platform::shell::Command>> session_commands(const Config& config)
{
    auto shared = std::make_shared<const Config>(config);
    std::vector<std::pair<std::string, platform::shell::Command>> commands;
    for (const auto& command : kSessionCommands) {
        commands.emplace_back(std::string(command.name),
            [shared, run = command.run](
                platform::shell::Invocation call, platform::shell::Reply reply) {
                auto answer = std::make_shared<platform::shell::Reply>(std::move(reply));
                run(*shared, call, [answer](Result result) { (*answer)(std::move(result)); });
            });
    }
    return commands;
}

} // namespace ledgerkit::session
