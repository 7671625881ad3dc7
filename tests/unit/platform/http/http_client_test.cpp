// The HTTP client against real peers in the sandbox: its local HTTPS servers behind the test
// CA, a forward proxy and a server whose certificate nobody trusts (tests/support/peers.py).
#include <gtest/gtest.h>

#include <fmt/core.h>

#include <cstdlib>
#include <fstream>

#include "platform/http/http.hpp"
#include "tests/support/sandbox_support.hpp"

namespace platform::http {
namespace {

using namespace std::chrono_literals;
using test_support::header_values;
using test_support::requests;
using test_support::script;

constexpr const char* kApp = "app.ledgerkit.example";
constexpr const char* kApi = "api.ledgerkit.example";

class HttpClientTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        test_support::clear_records();
        for (const char* name : { "http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY",
                 "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY" })
            unsetenv(name);
    }
    void TearDown() override { SetUp(); }

    static Client client(ClientOptions options = { .user_agent = "unit-test/1.0" })
    {
        auto made = Client::make(std::move(options));
        EXPECT_TRUE(made);
        return std::move(*made);
    }
};

TEST_F(HttpClientTest, SendsWhatItIsAskedAndNothingMore)
{
    script("api.ledgerkit.example POST /echo", { { "status", 201 }, { "body", "made" } });
    Request request { .method = Method::post,
        .url = "https://api.ledgerkit.example/echo",
        .headers = { { "Authorization", "Bearer abc.def.ghi", true }, { "X-Plain", "visible" } } };
    auto response = client().send(request);
    ASSERT_TRUE(response) << response.error().description;
    EXPECT_EQ(response->status, 201);
    EXPECT_EQ(response->body, "made");

    auto seen = requests(kApi);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0]["method"], "POST");
    EXPECT_EQ(seen[0]["body"], "");
    EXPECT_EQ(header_values(seen[0], "User-Agent"), std::vector<std::string> { "unit-test/1.0" });
    EXPECT_EQ(
        header_values(seen[0], "Authorization"), std::vector<std::string> { "Bearer abc.def.ghi" });
    EXPECT_EQ(header_values(seen[0], "Accept"), std::vector<std::string> { "*/*" });
    // An empty POST says so, and does not claim to be a form.
    EXPECT_EQ(header_values(seen[0], "Content-Length"), std::vector<std::string> { "0" });
    EXPECT_TRUE(header_values(seen[0], "Content-Type").empty());
}

TEST_F(HttpClientTest, TraceMasksSensitiveHeaders)
{
    std::vector<std::string> trace;
    auto traced = client({ .user_agent = "unit-test/1.0",
        .trace = [&](std::string_view line) { trace.emplace_back(line); } });
    Request request { .url = "https://app.ledgerkit.example/",
        .headers = { { "Authorization", "Bearer abc.def.ghi", true }, { "X-Plain", "visible" } } };
    ASSERT_TRUE(traced.send(request));
    std::string all;
    for (const auto& line : trace)
        all += line + "\n";
    EXPECT_NE(all.find("> Authorization: [redacted]"), std::string::npos) << all;
    EXPECT_NE(all.find("> X-Plain: visible"), std::string::npos) << all;
    EXPECT_EQ(all.find("abc.def.ghi"), std::string::npos) << all;
}

TEST_F(HttpClientTest, TimeLimitEndsAHangingExchange)
{
    script("api.ledgerkit.example GET /hang", { { "hang", true } });
    Request request { .url = "https://api.ledgerkit.example/hang?token=abc", .time_limit = 300ms };
    auto response = client().send(request);
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error().kind, Error::Kind::timeout);
    EXPECT_NE(
        response.error().description.find("https://api.ledgerkit.example: "), std::string::npos)
        << response.error().description;
    EXPECT_NE(response.error().description.find("timed out"), std::string::npos)
        << response.error().description;
    EXPECT_EQ(response.error().description.find("/hang"), std::string::npos)
        << response.error().description;
}

TEST_F(HttpClientTest, SkippedBodyEndsTheExchangeAtTheStatusLine)
{
    // The body never comes; only the status matters to this request.
    script("api.ledgerkit.example GET /status-only",
        { { "status", 500 }, { "headers", { { "Content-Length", "100" } } }, { "body", "short" } });
    Request request { .url = "https://api.ledgerkit.example/status-only",
        .time_limit = 2s,
        .read_body = ReadBody::if_success };
    auto response = client().send(request);
    ASSERT_TRUE(response) << response.error().description;
    EXPECT_EQ(response->status, 500);
    EXPECT_EQ(response->body, "");

    // Read, the same answer runs out of time waiting for the promised bytes.
    request.read_body = ReadBody::always;
    request.time_limit = 300ms;
    auto read = client().send(request);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().kind, Error::Kind::timeout);
    EXPECT_NE(read.error().description.find("error reading the response"), std::string::npos);
}

TEST_F(HttpClientTest, ResponseHeadersAndABodySink)
{
    const std::string body(300'000, 'b');
    script("api.ledgerkit.example GET /big",
        { { "headers", { { "X-One", "  spaced\tvalue  " }, { "X-Two", "" } } }, { "body", body } });
    Request request { .url = "https://api.ledgerkit.example/big" };
    auto collected = client().send(request);
    ASSERT_TRUE(collected) << collected.error().description;
    EXPECT_EQ(collected->header("x-one"), "spaced\tvalue");
    EXPECT_EQ(collected->header("X-TWO"), "");
    EXPECT_EQ(collected->header("Content-Length"), "300000");
    EXPECT_EQ(collected->header("X-Three"), std::nullopt);

    // The sink gets every piece, in order, with the status and headers; the body stays empty.
    std::string received;
    int pieces = 0;
    request.on_body = [&](const Response& head, std::string_view piece) {
        EXPECT_EQ(head.status, 200);
        EXPECT_EQ(head.header("X-One"), "spaced\tvalue");
        received.append(piece);
        ++pieces;
        return true;
    };
    auto sunk = client().send(request);
    ASSERT_TRUE(sunk) << sunk.error().description;
    EXPECT_TRUE(received == body);
    EXPECT_GT(pieces, 1);
    EXPECT_EQ(sunk->body, "");
    EXPECT_EQ(sunk->header("x-one"), "spaced\tvalue");

    // A sink that says no ends the exchange.
    request.on_body = [](const Response&, std::string_view) { return false; };
    auto stopped = client().send(request);
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error().kind, Error::Kind::body);
}

TEST_F(HttpClientTest, NoTimeLimitAndALowSpeedLimit)
{
    // No time limit at all: a slow answer still arrives.
    script("api.ledgerkit.example GET /slow", { { "delay", 1.2 }, { "body", "late" } });
    Request request { .url = "https://api.ledgerkit.example/slow", .time_limit = kNoTimeLimit };
    auto slow = client({ .user_agent = "unit-test/1.0", .time_limit = 300ms }).send(request);
    ASSERT_TRUE(slow) << slow.error().description;
    EXPECT_EQ(slow->body, "late");

    // A peer that sends nothing is dropped by the low-speed limit.
    script("api.ledgerkit.example GET /hang", { { "hang", true } });
    request = { .url = "https://api.ledgerkit.example/hang",
        .time_limit = kNoTimeLimit,
        .low_speed = LowSpeed { .bytes_per_second = 1, .period = 1s } };
    auto start = std::chrono::steady_clock::now();
    auto hung = client().send(request);
    ASSERT_FALSE(hung);
    EXPECT_EQ(hung.error().kind, Error::Kind::timeout) << hung.error().description;
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

TEST_F(HttpClientTest, RefusesAServerWhoseCertificateIsNotTrusted)
{
    test_support::TempDir dir;
    auto peer = test_support::start_peer(
        TEST_PEERS_SCRIPT, "untrusted-tls", { dir.path().string() }, dir.path());
    auto response = client().send({ .url = fmt::format("https://127.0.0.1:{}/", peer.port) });
    ASSERT_FALSE(response) << "got " << response->status << " " << response->body;
    EXPECT_EQ(response.error().kind, Error::Kind::send);
    EXPECT_NE(response.error().description.find("certificate"), std::string::npos)
        << response.error().description;
}

class ProxyTest : public HttpClientTest {
protected:
    std::vector<nlohmann::json> proxy_log() const
    {
        std::vector<nlohmann::json> lines;
        std::ifstream in(m_log);
        for (std::string line; std::getline(in, line);)
            lines.push_back(nlohmann::json::parse(line));
        return lines;
    }

    test_support::TempDir m_dir;
    std::string m_log = (m_dir.path() / "proxy.jsonl").string();
    // The proxy expects exactly this credential; the environment spells it percent-encoded.
    test_support::Peer m_proxy = test_support::start_peer(
        TEST_PEERS_SCRIPT, "proxy", { m_log, "prox@user:s3cr:t" }, m_dir.path());
    std::string m_credential = "prox%40user:s3cr%3At";
};

TEST_F(ProxyTest, HttpsGoesThroughTheProxyWithItsCredential)
{
    setenv("HTTPS_PROXY", fmt::format("http://{}@127.0.0.1:{}", m_credential, m_proxy.port).c_str(),
        1);
    auto response = client().send({ .url = "https://app.ledgerkit.example/" });
    ASSERT_TRUE(response) << response.error().description;
    EXPECT_EQ(response->status, 200);
    auto log = proxy_log();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0]["method"], "CONNECT");
    EXPECT_EQ(log[0]["target"], "app.ledgerkit.example:443");

    setenv("NO_PROXY", "app.ledgerkit.example", 1);
    ASSERT_TRUE(client().send({ .url = "https://app.ledgerkit.example/" }));
    EXPECT_EQ(proxy_log().size(), 1u) << "NO_PROXY was not honoured";
}

TEST_F(ProxyTest, UpperCaseHttpProxyServesPlainHttp)
{
    setenv(
        "HTTP_PROXY", fmt::format("http://{}@127.0.0.1:{}", m_credential, m_proxy.port).c_str(), 1);
    auto response = client().send({ .url = "http://app.ledgerkit.example/" });
    ASSERT_TRUE(response) << response.error().description;
    EXPECT_EQ(response->status, 200);
    auto log = proxy_log();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0]["method"], "GET");
    EXPECT_EQ(log[0]["target"], "http://app.ledgerkit.example/");
}

TEST_F(ProxyTest, ProxyCredentialNeverReachesAnErrorText)
{
    struct Case {
        const char* what;
        std::string proxy;
    };
    const Case cases[] = {
        { "wrong password",
            fmt::format("http://prox%40user:wr0ng%3Apass@127.0.0.1:{}", m_proxy.port) },
        { "nobody listening", "http://prox%40user:wr0ng%3Apass@127.0.0.1:1" },
        { "unknown proxy host", "http://prox%40user:wr0ng%3Apass@proxy.invalid:3128" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        setenv("HTTPS_PROXY", c.proxy.c_str(), 1);
        std::vector<std::string> trace;
        auto traced = client({ .user_agent = "t",
            .trace = [&](std::string_view line) { trace.emplace_back(line); } });
        auto response = traced.send({ .url = "https://app.ledgerkit.example/" });
        ASSERT_FALSE(response);
        trace.push_back(response.error().description);
        for (const auto& text : trace) {
            for (const char* secret :
                { "prox@user", "prox%40user", "wr0ng", "cHJveEB1c2VyOndyMG5nOnBhc3M" })
                EXPECT_EQ(text.find(secret), std::string::npos) << text;
        }
    }
}

TEST_F(HttpClientTest, FollowsHttpsRedirectsOnlyAndKeepsCredentialsWithTheirOrigin)
{
    auto redirect = [](int status, const std::string& to) {
        return nlohmann::json { { "status", status }, { "headers", { { "Location", to } } } };
    };
    script("app.ledgerkit.example GET /same", redirect(302, "/moved"));
    script("app.ledgerkit.example GET /moved", redirect(307, "https://other.example/final"));
    script("other.example GET /final", { { "body", "arrived" } });
    script("app.ledgerkit.example GET /plain", redirect(302, "http://app.ledgerkit.example/x"));
    script("app.ledgerkit.example GET /loop-a", redirect(301, "/loop-b"));
    script(
        "app.ledgerkit.example GET /loop-b", redirect(308, "https://app.ledgerkit.example/loop-a"));
    script("app.ledgerkit.example GET /long", redirect(302, "/same"));
    script("app.ledgerkit.example GET /bare", { { "status", 302 } });

    Request request { .url = "https://app.ledgerkit.example/same",
        .headers = { { "Authorization", "Bearer s3cret", true }, { "X-Plain", "kept" } },
        .max_redirects = 10 };
    auto followed = client().send(request);
    ASSERT_TRUE(followed) << followed.error().description;
    EXPECT_EQ(followed->status, 200);
    EXPECT_EQ(followed->body, "arrived");
    // The credential went to its own origin on both hops, never to the other host.
    for (const auto& seen : requests(kApp))
        EXPECT_EQ(
            header_values(seen, "Authorization"), std::vector<std::string> { "Bearer s3cret" });
    auto other = requests("other.example");
    ASSERT_EQ(other.size(), 1u);
    EXPECT_TRUE(header_values(other[0], "Authorization").empty());
    EXPECT_EQ(header_values(other[0], "X-Plain"), std::vector<std::string> { "kept" });

    struct Case {
        const char* path;
        int max_redirects;
        std::string error;
    };
    const Case refused[] = {
        { "/plain", 10,
            "refused the redirect from https://app.ledgerkit.example to "
            "http://app.ledgerkit.example: only https addresses are followed" },
        { "/loop-a", 10,
            "the redirects from https://app.ledgerkit.example run in a loop (back to "
            "https://app.ledgerkit.example)" },
        { "/long", 2, "https://app.ledgerkit.example redirected more than 2 times" },
        { "/bare", 10,
            "https://app.ledgerkit.example answered with a redirect without a Location" },
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.path);
        auto response
            = client().send({ .url = std::string("https://app.ledgerkit.example") + c.path,
                .max_redirects = c.max_redirects });
        ASSERT_FALSE(response);
        EXPECT_EQ(response.error().description, c.error);
    }
    for (const auto& seen : requests(kApp))
        EXPECT_EQ(seen["scheme"], "https") << seen["path"];

    // Without max_redirects a redirect is the answer, as the login exchange needs.
    auto unfollowed = client().send({ .url = "https://app.ledgerkit.example/same" });
    ASSERT_TRUE(unfollowed);
    EXPECT_EQ(unfollowed->status, 302);
    EXPECT_EQ(unfollowed->header("Location"), "/moved");
}

} // namespace
} // namespace platform::http
