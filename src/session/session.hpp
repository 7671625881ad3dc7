// src/session: the saved login - the three session commands the web app calls, the caller
// check that guards them, the credential-store entry that holds the refresh token, and the
// exchanges with the maker's API.
//
// The commands start on task-pool threads (the bridge calls them there): the caller check
// asks the GUI thread for the web view's address, credential-store operations run on the
// credential worker, HTTP exchanges wait on the network thread. No command hands a saved token to
// the page, and no log line or failure text carries a token. Depends on src/ (configuration,
// logging), platform/shell, platform/http, platform/async and libsecret.
#pragma once

#include <nlohmann/json.hpp>

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/shell/shell.hpp"
#include "src/session/credential_store.hpp"
#include "src/session/exchange.hpp"

namespace ledgerkit {
class Config;
}

namespace ledgerkit::session {

inline constexpr std::string_view kCallerRefused = "this page can't use the saved login";
inline constexpr std::string_view kNotARefreshToken = "expected a refresh token";
inline constexpr std::size_t kMaxRefreshTokenBytes = 4096;

// "session_store", "session_refresh" and "session_clear", to register with the bridge. They
// share one copy of `config`.
std::vector<std::pair<std::string, platform::shell::Command>> session_commands(
    const Config& config);

// How a command answers: once, from whichever thread its last step ran on.
using Answer = std::function<void(std::expected<nlohmann::json, std::string>)>;

// The API base URL when the web view labelled "main" shows a page of the web app origin now,
// else a failure text. Waits for the GUI thread: never call it there.
std::expected<std::string, std::string> check_session_caller(
    const Config& config, const platform::shell::WebViewHandle& webview);

// The decision of check_session_caller once the address is known (nullopt: the web view is gone).
std::expected<std::string, std::string> judge_session_caller(std::string_view web_app_origin,
    std::string_view api_base_url, std::string_view webview_label,
    const std::optional<std::string>& address);

// At most 4,096 bytes; exactly three non-empty "."-separated parts of A-Z a-z 0-9 - _.
bool is_refresh_token_form(std::string_view token);

// The commands, after the bridge has read their arguments. Results are JSON (`null`, or the
// new access token as a string); failures are texts for the page.
std::expected<nlohmann::json, std::string> session_store(const Config& config,
    const platform::shell::WebViewHandle& webview, std::string_view refresh_token);
void session_refresh(
    const Config& config, const platform::shell::WebViewHandle& webview, Answer answer);
void session_clear(
    const Config& config, const platform::shell::WebViewHandle& webview, Answer answer);
// What a refresh answers once its exchange has ended (forgets a rejected login).
std::expected<nlohmann::json, std::string> finish_refresh(
    std::string_view api, std::string_view token, std::expected<Exchange, std::string> exchange);

} // namespace ledgerkit::session
