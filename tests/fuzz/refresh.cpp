// The saved login's two outside inputs. The first line is a refresh token the page hands
// over: the form check accepts exactly three non-empty "."-separated parts of A-Z a-z 0-9 - _
// within 4,096 bytes. The rest is the API's answer body to a refresh: a token comes only from
// a JSON object's "token" string, and a refusal is one fixed text (never the body, which may
// hold a token). The body goes through fuzz::expand_nesting, so it can nest far deeper than the
// input is long; one nested deeper than platform::json::kMaxDepth holds no token.
#include <nlohmann/json.hpp>

#include "platform/json/json.hpp"
#include "src/session/session.hpp"
#include "tests/fuzz/fuzz.hpp"

namespace {

bool reference_form(std::string_view token)
{
    if (token.size() > 4096)
        return false;
    int parts = 1;
    bool empty_part = true;
    for (char c : token) {
        if (c == '.') {
            if (empty_part)
                return false;
            ++parts;
            empty_part = true;
        } else if (std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_') {
            empty_part = false;
        } else {
            return false;
        }
    }
    return parts == 3 && !empty_part;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    auto input = fuzz::pieces(fuzz::text(data, size), '\n', 2);
    fuzz::require(ledgerkit::session::is_refresh_token_form(input[0]) == reference_form(input[0]),
        "the form check accepts exactly three parts of the token alphabet");
    if (input.size() < 2)
        return 0;

    platform::http::Response response;
    response.status = 200;
    response.body = fuzz::expand_nesting(input[1]);
    auto answer = ledgerkit::session::read_refresh_answer(response);
    auto body = nlohmann::json::parse(response.body, nullptr, false);
    bool has_token = platform::json::check_depth(response.body) && !body.is_discarded()
        && body.is_object() && body.contains("token") && body["token"].is_string();
    fuzz::require(answer.has_value() == has_token, "a token exactly when the body has one");
    if (answer) {
        auto* token = std::get_if<ledgerkit::session::NewToken>(&*answer);
        fuzz::require(
            token && token->token == body["token"].get<std::string>(), "the token is the body's");
    } else {
        fuzz::require(answer.error() == "refreshing the login returned no token",
            "a refusal is the fixed text");
    }
    return 0;
}
