// The parts of the HTTP client that need no server: reason phrases, the proxy the environment
// selects, and requests refused before anything is sent.
#include <gtest/gtest.h>

#include <map>

#include "platform/http/http.hpp"

namespace platform::http {
namespace {

TEST(HttpStatus, DescribesCodesWithTheirStandardPhrase)
{
    const std::pair<long, std::string_view> cases[] = {
        { 200, "200 OK" },
        { 201, "201 Created" },
        { 204, "204 No Content" },
        { 401, "401 Unauthorized" },
        { 403, "403 Forbidden" },
        { 404, "404 Not Found" },
        { 418, "418 I'm a teapot" },
        { 429, "429 Too Many Requests" },
        { 500, "500 Internal Server Error" },
        { 503, "503 Service Unavailable" },
        { 299, "299 <unknown status code>" },
        { 599, "599 <unknown status code>" },
        { 0, "000 <unknown status code>" },
    };
    for (const auto& [status, text] : cases)
        EXPECT_EQ(describe_status(status), text);
}

TEST(HttpStatus, OnlyClientAndServerErrorsFailTheCheck)
{
    for (long status : { 100L, 200L, 204L, 301L, 399L, 600L })
        EXPECT_TRUE(check_status({ status, {} }, "https://api.example/x")) << status;
    auto failed = check_status({ 404, "body" }, "https://api.example/secret/path?q=1");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind, Error::Kind::status);
    // Scheme and host only: paths and queries may carry things that must not be logged.
    EXPECT_EQ(failed.error().description,
        "https://api.example answered with the error status 404 Not Found");
}

TEST(HttpTimeLimits, DefaultsToTwentySeconds)
{
    EXPECT_EQ(kDefaultTimeLimit, std::chrono::seconds(20));
    EXPECT_EQ(ClientOptions {}.time_limit, std::chrono::seconds(20));
    EXPECT_FALSE(ClientOptions {}.connect_limit);
}

struct ProxyCase {
    const char* what;
    std::string_view scheme;
    std::map<std::string, std::string> env;
    std::optional<Proxy> expected;
};

TEST(HttpProxy, PicksTheVariableForTheSchemeAndSplitsOffTheCredential)
{
    const ProxyCase cases[] = {
        { "upper-case https", "https", { { "HTTPS_PROXY", "http://p:1" } },
            Proxy { "http://p:1" } },
        { "lower case first", "https",
            { { "https_proxy", "http://low:1" }, { "HTTPS_PROXY", "http://up:1" } },
            Proxy { "http://low:1" } },
        { "empty is unset", "https", { { "https_proxy", "" }, { "HTTPS_PROXY", "http://up:1" } },
            Proxy { "http://up:1" } },
        { "http proxy is not for https", "https",
            { { "HTTP_PROXY", "http://p:1" }, { "http_proxy", "http://p:1" } }, std::nullopt },
        { "upper-case http", "http", { { "HTTP_PROXY", "http://p:1" } }, Proxy { "http://p:1" } },
        { "not under CGI", "http", { { "HTTP_PROXY", "http://p:1" }, { "REQUEST_METHOD", "GET" } },
            std::nullopt },
        { "all_proxy for https", "https", { { "ALL_PROXY", "socks5://p:1" } },
            Proxy { "socks5://p:1" } },
        { "scheme proxy before all_proxy", "http",
            { { "all_proxy", "http://all:1" }, { "http_proxy", "http://h:1" } },
            Proxy { "http://h:1" } },
        { "credential", "https", { { "HTTPS_PROXY", "http://us%40er:p%3Ass@proxy.example:3128/" } },
            Proxy { "http://proxy.example:3128/", "us@er", "p:ss" } },
        { "user without password", "https", { { "HTTPS_PROXY", "http://user@proxy.example" } },
            Proxy { "http://proxy.example", "user", std::nullopt } },
        { "no scheme", "https", { { "HTTPS_PROXY", "user:pw@proxy.example:8080" } },
            Proxy { "proxy.example:8080", "user", "pw" } },
        { "@ in the path is not user info", "https",
            { { "HTTPS_PROXY", "http://proxy.example/a@b" } },
            Proxy { "http://proxy.example/a@b" } },
        { "nothing set", "https", {}, std::nullopt },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto env = [&](const char* name) -> std::optional<std::string> {
            auto it = c.env.find(name);
            return it == c.env.end() ? std::nullopt : std::optional(it->second);
        };
        auto settings = proxy_from_environment(c.scheme, env);
        ASSERT_EQ(settings.proxy.has_value(), c.expected.has_value());
        if (c.expected) {
            EXPECT_EQ(settings.proxy->url, c.expected->url);
            EXPECT_EQ(settings.proxy->user, c.expected->user);
            EXPECT_EQ(settings.proxy->password, c.expected->password);
        }
    }
}

TEST(HttpProxy, NoProxyListIsPassedOn)
{
    std::map<std::string, std::string> env { { "NO_PROXY", "localhost,.example" },
        { "no_proxy", "" } };
    auto settings
        = proxy_from_environment("https", [&](const char* name) -> std::optional<std::string> {
              auto it = env.find(name);
              return it == env.end() ? std::nullopt : std::optional(it->second);
          });
    EXPECT_EQ(settings.no_proxy, "localhost,.example");
}

TEST(HttpProxy, EnvironmentFirstThenTheDesktopForThatUrl)
{
    // The desktop as GLib's resolver would answer for each host.
    std::vector<std::string> asked;
    DesktopProxies desktop
        = [&](const std::string& url) -> std::expected<std::vector<std::string>, std::string> {
        asked.push_back(url);
        if (url.find("ignored.example") != std::string::npos)
            return std::vector<std::string> { "direct://" };
        if (url.find("pac-down.example") != std::string::npos)
            return std::unexpected("could not download the PAC file");
        if (url.find("socks.example") != std::string::npos)
            return std::vector<std::string> { "ftp://f:21", "socks://s:1080" };
        if (url.find("ftp-only.example") != std::string::npos)
            return std::vector<std::string> { "ftp://us:s3cret@f:21" };
        return std::vector<std::string> { "http://desk%40user:s3cret@desk:3128" };
    };
    struct Case {
        const char* what;
        std::map<std::string, std::string> env;
        std::string url;
        std::optional<std::string> proxy; // nullopt: direct
        bool desktop_asked;
        std::optional<std::string> error = std::nullopt;
    };
    const Case cases[] = {
        { "nothing set: the desktop", {}, "https://api.example/x", "http://desk:3128", true },
        { "https variable wins", { { "HTTPS_PROXY", "http://env:1" } }, "https://api.example/x",
            "http://env:1", false },
        { "variable wins over an ignored host", { { "https_proxy", "http://env:1" } },
            "https://ignored.example/", "http://env:1", false },
        { "all_proxy wins", { { "ALL_PROXY", "socks5://all:1" } }, "https://api.example/",
            "socks5://all:1", false },
        { "http variable is not for https", { { "HTTP_PROXY", "http://env:1" } },
            "https://api.example/", "http://desk:3128", true },
        { "http variable for http", { { "HTTP_PROXY", "http://env:1" } }, "http://api.example/",
            "http://env:1", false },
        { "ignored host goes direct", {}, "https://ignored.example/feed", std::nullopt, true },
        { "no_proxy alone still asks", { { "NO_PROXY", "other.example" } }, "https://api.example/",
            "http://desk:3128", true },
        { "socks after an unusable kind", {}, "https://socks.example/", "socks5h://s:1080", true },
        { "unusable kind only", {}, "https://ftp-only.example/", std::nullopt, true,
            "the desktop's proxy is of a kind this client cannot use (ftp)" },
        { "resolver failure", {}, "https://pac-down.example/", std::nullopt, true,
            "could not find the desktop's proxy: could not download the PAC file" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        asked.clear();
        auto env = [&](const char* name) -> std::optional<std::string> {
            auto it = c.env.find(name);
            return it == c.env.end() ? std::nullopt : std::optional(it->second);
        };
        auto chosen = choose_proxy(
            c.url, proxy_from_environment(c.url.substr(0, c.url.find(':')), env), desktop);
        EXPECT_EQ(asked.size(), c.desktop_asked ? 1u : 0u);
        if (c.error) {
            ASSERT_FALSE(chosen);
            EXPECT_EQ(chosen.error(), *c.error);
            continue;
        }
        ASSERT_TRUE(chosen) << chosen.error();
        EXPECT_EQ(chosen->proxy ? std::optional(chosen->proxy->url) : std::nullopt, c.proxy);
        EXPECT_EQ(chosen->no_proxy, env("NO_PROXY"));
    }
    // The desktop's credential is split off like the environment's.
    auto credential = choose_proxy("https://api.example/", {}, desktop);
    ASSERT_TRUE(credential && credential->proxy);
    EXPECT_EQ(credential->proxy->user, "desk@user");
    EXPECT_EQ(credential->proxy->password, "s3cret");
}

TEST(HttpClient, RefusesMalformedRequestsWithoutSendingAndWithoutTheirSecrets)
{
    auto client = Client::make({ .user_agent = "test/1" });
    ASSERT_TRUE(client) << client.error().description;
    struct Case {
        const char* what;
        Request request;
    };
    const Case cases[] = {
        { "not http", { .url = "ftp://127.0.0.1/secret-path" } },
        { "not a URL", { .url = "no url at all" } },
        { "line break in a value",
            { .url = "https://127.0.0.1/",
                .headers = { { "Authorization", "Bearer s3cret\r\nX-Evil: 1", true } } } },
        { "bad name", { .url = "https://127.0.0.1/", .headers = { { "Bad Name", "s3cret" } } } },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto response = client->send(c.request);
        ASSERT_FALSE(response);
        EXPECT_EQ(response.error().kind, Error::Kind::client);
        EXPECT_EQ(response.error().description.find("s3cret"), std::string::npos)
            << response.error().description;
        EXPECT_EQ(response.error().description.find("secret-path"), std::string::npos)
            << response.error().description;
    }
}

} // namespace
} // namespace platform::http
