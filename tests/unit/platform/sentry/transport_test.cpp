// The client against the sandbox's ingest server (errors.ledgerkit.example, HTTPS behind the
// test CA): what goes on the wire, and how the service's answers are obeyed.
#include <gtest/gtest.h>

#include <fmt/core.h>

#include <chrono>
#include <thread>

#include "platform/sentry/sentry.hpp"
#include "tests/support/envelopes.hpp"

namespace platform::sentry {
namespace {

using namespace std::chrono_literals;
using test_support::received_envelopes;
using test_support::requests;
using test_support::script;

// The first test searches a whole dumped request for this value, so it must be a string that
// cannot turn up there by chance.
constexpr const char* kKey = "0123456789abcdef0123456789abcdef";
// The 42 after the host comes back in the request path as /api/42/envelope/, so this and kEndpoint
// must change together.
const std::string kDsn = fmt::format("https://{}@errors.ledgerkit.example/42", kKey);
// Host, method and path of the one request the client makes; answers are scripted under this
// string.
constexpr const char* kEndpoint = "errors.ledgerkit.example POST /api/42/envelope/";

// An environment with nothing set. Without it a proxy variable on the machine running the tests
// could change the route the client takes.
std::optional<std::string> no_env(const char*)
{
    return std::nullopt;
}

// Each test gets a client of its own, but the ingest server's records are shared, and the tests
// compare absolute numbers of requests.
class TransportTest : public ::testing::Test {
protected:
    // A request left over from an earlier test would upset checks such as "exactly one request",
    // so the records go before every test.
    void SetUp() override { test_support::clear_records(); }

    // Fills in only what the test left out: an empty dsn becomes kDsn and an unset env becomes
    // no_env. The proxy test can therefore pass its own lookup and the shutdown test its own
    // address.
    static std::shared_ptr<Client> client(Options options = {})
    {
        if (options.dsn.empty())
            options.dsn = kDsn;
        if (!options.env)
            options.env = no_env;
        auto made = Client::make(std::move(options));
        EXPECT_TRUE(made);
        return *made;
    }
    // Sends one event and waits up to 10 s until the client is done with it, so that records and
    // counts can be read straight afterwards. The flush must succeed for events the client drops
    // or the service refuses too, since the limit tests pass through here.
    static void capture(Client& client, std::vector<Attachment> attachments = {})
    {
        client.capture_event({ .message = "something failed" }, std::move(attachments));
        ASSERT_TRUE(client.flush(10s));
    }
};

TEST_F(TransportTest, PostsTheEnvelopeWithTheKeyInTheAuthHeaderOnly)
{
    auto sender = client({ .release = "app@1.0" });
    // The length is needed because the data holds a NUL: without it the string would end after
    // four bytes. The newline and the byte that is not valid UTF-8 check that an attachment
    // travels as raw bytes.
    std::string dump("MDMP\0\n\x01\xfe", 8);
    capture(*sender, { { "4c9f.dmp", dump, "event.minidump" } });

    auto seen = received_envelopes();
    ASSERT_EQ(seen.size(), 1u);
    const auto& request = seen[0].request;
    EXPECT_EQ(request["method"], "POST");
    EXPECT_EQ(request["path"], "/api/42/envelope/");
    EXPECT_EQ(test_support::header_values(request, "Content-Type"),
        std::vector<std::string> { "application/x-sentry-envelope" });
    auto auth = test_support::header_values(request, "X-Sentry-Auth");
    ASSERT_EQ(auth.size(), 1u);
    EXPECT_EQ(auth[0],
        fmt::format("Sentry sentry_version=7, sentry_client={}/{}, sentry_key={}", kSdkName,
            kSdkVersion, kKey));
    // The key appears nowhere else in the request.
    std::string rest = request.dump();
    // Takes out the one permitted occurrence before searching for others. If the header were not
    // in the dump, find would give npos and erase would throw.
    rest.erase(rest.find(auth[0]), auth[0].size());
    EXPECT_EQ(rest.find(kKey), std::string::npos);

    const auto& envelope = seen[0].envelope;
    // The envelope's header and the event inside it must carry the same id.
    EXPECT_EQ(envelope["header"]["event_id"], seen[0].event()["event_id"]);
    EXPECT_EQ(seen[0].event()["release"], "app@1.0");
    ASSERT_EQ(envelope["items"].size(), 2u);
    EXPECT_EQ(envelope["items"][1]["header"]["attachment_type"], "event.minidump");
    // All eight bytes of the dump: eight bytes make twelve base64 characters, the last one
    // padding. The attachment is item 1 because the event comes first.
    EXPECT_EQ(envelope["items"][1]["base64"], "TURNUAAKAf4=");
    EXPECT_EQ(sender->counts().sent, 1u);
}

TEST_F(TransportTest, ARateLimitHoldsBackItsCategoryUntilItPasses)
{
    // The limit reads as one second, for errors, and it comes with a 200: the client must look at
    // the header on a successful answer too.
    script(kEndpoint,
        { { { "status", 200 }, { "headers", { { "X-Sentry-Rate-Limits", "1:error:key" } } } },
            { { "status", 200 } } });
    auto sender = client();
    capture(*sender);
    capture(*sender);
    // The second capture never reached the wire; it shows up in dropped_limited instead.
    EXPECT_EQ(requests(test_support::kErrorsHost).size(), 1u);
    EXPECT_EQ(sender->counts().dropped_limited, 1u);
    // Slightly longer than the one-second limit, so the next event must go out.
    std::this_thread::sleep_for(1100ms);
    capture(*sender);
    EXPECT_EQ(requests(test_support::kErrorsHost).size(), 2u);
}

TEST_F(TransportTest, AnAttachmentLimitKeepsTheEventAndDropsTheAttachment)
{
    // Sixty seconds outlast the test, so the limit is still in force at the second capture.
    script(kEndpoint,
        { { "status", 200 }, { "headers", { { "X-Sentry-Rate-Limits", "60:attachment:key" } } } });
    auto sender = client();
    capture(*sender, { { "a.txt", "first" } });
    capture(*sender, { { "b.txt", "second" } });
    auto seen = received_envelopes();
    ASSERT_EQ(seen.size(), 2u);
    // The limit arrives only with the answer to this envelope, so its attachment still went along:
    // event plus attachment makes two items.
    EXPECT_EQ(seen[0].envelope["items"].size(), 2u);
    ASSERT_EQ(seen[1].envelope["items"].size(), 1u);
    EXPECT_EQ(seen[1].envelope["items"][0]["header"]["type"], "event");
}

TEST_F(TransportTest, TooManyRequestsHoldsEverythingBackForRetryAfter)
{
    // A 429 with Retry-After names no category, so the pause covers events and attachments alike.
    script(kEndpoint,
        { { { "status", 429 }, { "headers", { { "Retry-After", "1" } } } },
            { { "status", 200 } } });
    auto sender = client();
    capture(*sender);
    // Has an attachment as well, to show that neither part gets through during the pause.
    capture(*sender, { { "a.txt", "x" } });
    EXPECT_EQ(requests(test_support::kErrorsHost).size(), 1u);
    std::this_thread::sleep_for(1100ms);
    capture(*sender);
    EXPECT_EQ(requests(test_support::kErrorsHost).size(), 2u);

    // Without a Retry-After the pause is a minute.
    test_support::clear_records();
    // The test does not wait the minute out; it shows only that the capture right after the
    // refusal is held back.
    script(kEndpoint, { { "status", 429 } });
    // A new client, with no pause in force and its counts at zero.
    auto other = client();
    capture(*other);
    capture(*other);
    EXPECT_EQ(requests(test_support::kErrorsHost).size(), 1u);
    EXPECT_EQ(other->counts().dropped_limited, 2u); // the refused one and the one held back
}

TEST_F(TransportTest, ATooLargeEnvelopeIsDroppedAndTheNextOneGoesOut)
{
    // The answers are used in order: the refused envelope counts as failed and is not tried again.
    // A second try would make three requests instead of two.
    script(kEndpoint, { { { "status", 413 } }, { { "status", 200 } } });
    auto sender = client();
    capture(*sender);
    capture(*sender);
    EXPECT_EQ(requests(test_support::kErrorsHost).size(), 2u);
    EXPECT_EQ(sender->counts().failed, 1u);
    EXPECT_EQ(sender->counts().sent, 1u);
}

TEST_F(TransportTest, HttpsGoesThroughThePlainHttpProxyWhenItHasNoneOfItsOwn)
{
    test_support::TempDir dir;
    auto log = dir.path() / "proxy.jsonl";
    auto proxy = test_support::start_peer(TEST_PEERS_SCRIPT, "proxy", { log.string() }, dir.path());
    std::string proxy_url = fmt::format("http://127.0.0.1:{}", proxy.port);
    // Answers for HTTP_PROXY alone; a lookup of any HTTPS proxy variable finds nothing, which is
    // what brings the fallback into play. The lambda holds proxy_url by reference, so the string
    // has to outlive the client's lookups.
    auto sender = client({ .env = [&](const char* name) -> std::optional<std::string> {
        if (std::string_view(name) == "HTTP_PROXY")
            return proxy_url;
        return std::nullopt;
    } });
    capture(*sender);
    std::ifstream in(log);
    std::string line;
    ASSERT_TRUE(std::getline(in, line)) << "the proxy saw nothing";
    auto head = nlohmann::json::parse(line);
    // HTTPS through a plain HTTP proxy is a tunnel: the proxy is told only the host and port, here
    // the default 443, and the request itself still arrives at the ingest server.
    EXPECT_EQ(head["method"], "CONNECT");
    EXPECT_EQ(head["target"], "errors.ledgerkit.example:443");
    EXPECT_EQ(requests(test_support::kErrorsHost).size(), 1u);
}

// Each of these would hold a send for much longer than the shutdown timeout.
TEST_F(TransportTest, AHangingOrUnreachableServiceCostsAtMostTheShutdownTimeout)
{
    script(kEndpoint, { { "hang", true } });
    // Two ways to get stuck: a server that accepts the request and never answers, and an address
    // from a range reserved for documentation, where no connection comes about.
    for (const std::string& dsn : { kDsn, fmt::format("https://{}@192.0.2.99/42", kKey) }) {
        auto sender = client({ .dsn = dsn, .queue_capacity = 2 });
        auto before = std::chrono::steady_clock::now();
        for (int i = 0; i < 6; ++i)
            sender->capture_event({ .message = "queued" });
        EXPECT_LT(std::chrono::steady_clock::now() - before, 1s) << "capturing waited";
        // Of six events at most three find room, two in the queue and one already taken out for
        // sending, so at least three are dropped. If the sender has not taken one yet it is four,
        // hence the lower bound.
        EXPECT_GE(sender->counts().dropped_full, 3u) << dsn;

        before = std::chrono::steady_clock::now();
        // False because events were still unsent when the client gave up on them.
        EXPECT_FALSE(sender->close());
        auto took = std::chrono::steady_clock::now() - before;
        EXPECT_LE(took, 2500ms) << dsn;
        EXPECT_EQ(sender->counts().sent, 0u);
        // Once closed, the client turns new events down instead of queueing them.
        EXPECT_FALSE(sender->capture_event({ .message = "after close" }));
    }
    // The abandoned exchanges end on their own within about a second.
    std::this_thread::sleep_for(1500ms);
}

} // namespace
} // namespace platform::sentry
