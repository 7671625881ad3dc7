// The client's pieces that need no network: DSN, module ids, envelopes (read back by the
// service's own JavaScript parser), rate limits, proxy choice, the scope and event shape.
#include <gtest/gtest.h>

#include <fmt/core.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <regex>

#include "platform/sentry/integrations.hpp"
#include "platform/sentry/modules.hpp"
#include "platform/sentry/rate_limits.hpp"
#include "platform/sentry/sentry.hpp"

namespace platform::sentry {
namespace {

using namespace std::chrono_literals;

// Runs a command and returns its standard output.
std::string output_of(const std::string& command)
{
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
    std::string out;
    char buffer[4096];
    while (pipe && std::fgets(buffer, sizeof(buffer), pipe.get()))
        out += buffer;
    return out;
}

TEST(Dsn, GivesTheEnvelopeEndpointAndAuthHeader)
{
    struct Case {
        const char* dsn;
        const char* endpoint;
    };
    const Case cases[] = {
        { "https://4f1c2b7e9d3a4e5f8a6b0c1d2e3f4a5b@errors.ledgerkit.example/17",
            "https://errors.ledgerkit.example/api/17/envelope/" },
        { "HTTPS://key:secret@o1.ingest.example:8443/1234567890123456",
            "https://o1.ingest.example:8443/api/1234567890123456/envelope/" },
        { "http://key@host/sub/path/42/", "http://host/sub/path/api/42/envelope/" },
        { "https://key@[::1]:9000/3", "https://[::1]:9000/api/3/envelope/" },
        { "https://k@host//0", "https://host/api/0/envelope/" },
        { "https://k@host/sub//7", "https://host/sub/api/7/envelope/" },
    };
    for (const auto& c : cases) {
        auto dsn = parse_dsn(c.dsn);
        ASSERT_TRUE(dsn) << c.dsn << ": " << dsn.error();
        EXPECT_EQ(dsn->envelope_url(), c.endpoint);
    }
    auto dsn = parse_dsn("https://key:secret@host/1");
    EXPECT_EQ(dsn->auth_header("client/1.0"),
        "Sentry sentry_version=7, sentry_client=client/1.0, sentry_key=key");
}

TEST(Dsn, RefusesMalformedTextsWithoutRepeatingThem)
{
    for (const char* text : { "", "not a dsn", "ftp://k3y@host/1", "https://host/1",
             "https://:pw@host/1", "https://k3y@/1", "https://k3y@host", "https://k3y@host/",
             "https://k3y@host/abc", "https://k3y@host:99999/1", "https://k3y@host:x/1",
             "https://k3y@[::1/1", "https://k3y@[::1\xaf]/1", "https://k3y\r\nX: 1@host/1" }) {
        auto dsn = parse_dsn(text);
        ASSERT_FALSE(dsn) << text;
        EXPECT_EQ(dsn.error().find("k3y"), std::string::npos) << dsn.error();
    }
}

TEST(Modules, DebugIdIsTheBuildIdAsLittleEndianGuid)
{
    auto bytes = [](std::string_view hex) {
        std::vector<std::uint8_t> out;
        for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
            out.push_back(
                static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
        return out;
    };
    const std::pair<const char*, const char*> cases[] = {
        { "1c304742f114215453a8a777f6cdb3a2b8505e11", "4247301c-14f1-5421-53a8-a777f6cdb3a2" },
        { "b4c24a6cc995c17fb18a65184a65863cfc01c673", "6c4ac2b4-95c9-7fc1-b18a-65184a65863c" },
        { "68220ae2c65d65c1b6aaa12fa6765a6ec2f5f434", "e20a2268-5dc6-c165-b6aa-a12fa6765a6e" },
        // Shorter than 16 bytes: padded with zeros at the end.
        { "0102030405060708", "04030201-0605-0807-0000-000000000000" },
    };
    for (const auto& [build_id, debug_id] : cases)
        EXPECT_EQ(debug_id_from_build_id(bytes(build_id)), debug_id) << build_id;
}

TEST(Modules, ListsTheExecutableFirstWithTheBuildIdReadelfSees)
{
    auto modules = loaded_modules();
    ASSERT_FALSE(modules.empty());
    auto exe = std::filesystem::read_symlink("/proc/self/exe").string();
    EXPECT_EQ(modules[0].code_file, exe);
    std::smatch found;
    std::string notes = output_of("readelf -n " + exe);
    ASSERT_TRUE(std::regex_search(notes, found, std::regex("Build ID: ([0-9a-f]+)"))) << notes;
    EXPECT_EQ(modules[0].code_id, found[1].str());
    // This function lies inside the executable's range, and libc is listed too.
    auto here = reinterpret_cast<std::uintptr_t>(&loaded_modules);
    EXPECT_GE(here, modules[0].image_addr);
    EXPECT_LT(here, modules[0].image_addr + modules[0].image_size);
    EXPECT_TRUE(std::ranges::any_of(modules, [](const DebugImage& image) {
        return image.code_file.find("libc.so") != std::string::npos && image.code_id;
    }));
    for (const auto& image : modules)
        EXPECT_TRUE(image.code_file.starts_with('/')) << image.code_file;
}

// The bytes checked strictly, then read back by the service's own parser.
nlohmann::json read_back(const std::string& bytes)
{
    auto path = std::filesystem::temp_directory_path() / fmt::format("envelope-{}.bin", getpid());
    std::ofstream(path, std::ios::binary) << bytes;
    std::string out = output_of(fmt::format("node {} {}", ENVELOPE_READER, path.string()));
    std::filesystem::remove(path);
    auto parsed = nlohmann::json::parse(out, nullptr, false);
    EXPECT_FALSE(parsed.is_discarded()) << "the envelope reader said: " << out;
    return parsed;
}

TEST(Modules, FramesAreTheProgramsOwnInTheExecutableAndInTheModulesNamed)
{
    const std::vector<DebugImage> images {
        { "/opt/app/bin/app", 0x1000, 0x1000, "", std::nullopt },
        { "/opt/app/lib/app/app-gui.so", 0x3000, 0x1000, "", std::nullopt },
        { "/opt/other/not-app-gui.so", 0x5000, 0x1000, "", std::nullopt },
        { "/usr/lib/libc.so.6", 0x7000, 0x1000, "", std::nullopt },
    };
    struct Case {
        std::uintptr_t address;
        std::optional<bool> in_app;
        const char* package;
    };
    const Case cases[] = {
        { 0x1000, true, "/opt/app/bin/app" },
        { 0x3fff, true, "/opt/app/lib/app/app-gui.so" },
        { 0x4000, std::nullopt, nullptr }, // between images
        { 0x5010, false, "/opt/other/not-app-gui.so" }, // a name that only ends alike
        { 0x7010, false, "/usr/lib/libc.so.6" },
    };
    Stacktrace stacktrace;
    for (const auto& c : cases)
        stacktrace.frames.push_back(Frame { .instruction_addr = c.address });
    annotate_frames(stacktrace, images, { "app-gui.so" });
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto& frame = stacktrace.frames[i];
        SCOPED_TRACE(fmt::format("{:#x}", cases[i].address));
        EXPECT_EQ(frame.in_app, cases[i].in_app);
        EXPECT_EQ(frame.package,
            cases[i].package ? std::optional<std::string>(cases[i].package) : std::nullopt);
    }
}

TEST(Envelope, EveryItemHasItsExactLengthAndTheServiceParserReadsIt)
{
    std::string dump("MDMP\n\0\xff\r\nrest", 13);
    nlohmann::json event = { { "event_id", "0123456789abcdef0123456789abcdef" },
        { "message", { { "formatted", "line one\nbad utf-8: \xc3(" } } },
        { "sdk", { { "name", "n" }, { "version", "1" } } } };
    auto envelope = make_event_envelope(event, { { "crash.dmp", dump, "event.minidump" } });
    std::string bytes = serialize(envelope, std::chrono::system_clock::now());

    // Header line, then per item a header line and exactly `length` bytes and a newline.
    std::size_t at = bytes.find('\n');
    auto header = nlohmann::json::parse(bytes.substr(0, at));
    EXPECT_EQ(header["event_id"], "0123456789abcdef0123456789abcdef");
    EXPECT_TRUE(header.contains("sent_at"));
    EXPECT_FALSE(header.contains("dsn")); // the key travels in the auth header only
    std::vector<std::string> payloads;
    while (at + 1 < bytes.size()) {
        std::size_t line_end = bytes.find('\n', at + 1);
        auto item = nlohmann::json::parse(bytes.substr(at + 1, line_end - at - 1));
        std::size_t length = item["length"];
        payloads.push_back(bytes.substr(line_end + 1, length));
        at = line_end + 1 + length;
        ASSERT_EQ(bytes.at(at), '\n');
    }
    ASSERT_EQ(payloads.size(), 2u);
    EXPECT_EQ(payloads[1], dump);

    auto parsed = read_back(bytes);
    ASSERT_EQ(parsed["items"].size(), 2u);
    EXPECT_EQ(parsed["header"]["event_id"], "0123456789abcdef0123456789abcdef");
    EXPECT_EQ(parsed["items"][0]["header"]["type"], "event");
    EXPECT_EQ(parsed["items"][0]["json"]["message"]["formatted"], "line one\nbad utf-8: \ufffd(");
    const auto& attachment = parsed["items"][1];
    EXPECT_EQ(attachment["header"]["type"], "attachment");
    EXPECT_EQ(attachment["header"]["attachment_type"], "event.minidump");
    EXPECT_EQ(attachment["header"]["filename"], "crash.dmp");
    EXPECT_EQ(attachment["base64"], "TURNUAoA/w0KcmVzdA==");
}

TEST(RateLimits, FollowsTheHeadersOfTheService)
{
    using Clock = RateLimits::Clock;
    const auto now = Clock::time_point(100h);
    struct Case {
        const char* name;
        long status;
        std::optional<std::string_view> limits;
        std::optional<std::string_view> retry_after;
        std::chrono::seconds error_for; // how long events are held back
        std::chrono::seconds attachment_for;
    };
    const Case cases[] = {
        { "all categories", 200, "60::organization", std::nullopt, 60s, 60s },
        { "errors only", 200, "60:error:key", std::nullopt, 60s, 0s },
        { "attachments only", 200, "30:attachment:key", std::nullopt, 0s, 30s },
        { "unknown category ignored", 200, "60:transaction;profile:key", std::nullopt, 0s, 0s },
        { "mixed list, longest wins", 429, "10:error:key, 90:error;transaction:org, 5::org", "1",
            90s, 5s },
        { "decimal rounded up", 200, " 2.5 : error : key : reason : ns ", std::nullopt, 3s, 0s },
        { "garbage ignored", 200, "soon:error, :error", std::nullopt, 0s, 0s },
        { "429 with Retry-After", 429, std::nullopt, "7", 7s, 7s },
        { "bare 429", 429, std::nullopt, std::nullopt, 60s, 60s },
        { "unreadable Retry-After", 429, std::nullopt, "later", 60s, 60s },
        { "Retry-After without 429", 503, std::nullopt, "7", 0s, 0s },
        { "header on a 413 too", 413, "4:error", std::nullopt, 4s, 0s },
    };
    for (const auto& c : cases) {
        RateLimits limits;
        limits.update(c.status, c.limits, c.retry_after, now);
        for (auto [category, duration] : { std::pair { Category::error, c.error_for },
                 { Category::attachment, c.attachment_for } }) {
            if (duration > 0s) {
                EXPECT_TRUE(limits.is_limited(category, now + duration - 1ms)) << c.name;
            }
            EXPECT_FALSE(limits.is_limited(category, now + duration)) << c.name;
        }
    }
}

TEST(RateLimits, AnEnvelopeLosesOnlyItsLimitedItemsButNeverKeepsOrphans)
{
    const auto now = RateLimits::Clock::time_point(1h);
    auto envelope = [] {
        return make_event_envelope({ { "event_id", "e" } }, { { "a.bin", "x" } });
    };
    RateLimits attachments;
    attachments.update(200, "60:attachment", std::nullopt, now);
    auto first = envelope();
    EXPECT_TRUE(attachments.filter(first, now));
    ASSERT_EQ(first.items.size(), 1u);
    EXPECT_EQ(first.items[0].header["type"], "event");

    RateLimits errors;
    errors.update(200, "60:error", std::nullopt, now);
    auto second = envelope();
    EXPECT_FALSE(errors.filter(second, now));
}

TEST(RetryAfter, ReadsSecondsAndHttpDates)
{
    auto now = std::chrono::system_clock::from_time_t(1700000000); // Tue, 14 Nov 2023 22:13:20
    EXPECT_EQ(parse_retry_after("120", now), 120s);
    EXPECT_EQ(parse_retry_after("Tue, 14 Nov 2023 22:14:20 GMT", now), 60s);
    EXPECT_EQ(parse_retry_after("Tue, 14 Nov 2023 22:00:00 GMT", now), 0s);
    EXPECT_EQ(parse_retry_after("-5", now), std::nullopt);
    EXPECT_EQ(parse_retry_after("", now), std::nullopt);
}

TEST(Proxy, HttpsUsesItsOwnProxyThenThePlainHttpOne)
{
    using Env = std::map<std::string, std::string>;
    struct Case {
        Env env;
        std::optional<std::string> https;
        std::optional<std::string> http;
    };
    const Case cases[] = {
        { {}, std::nullopt, std::nullopt },
        { { { "HTTPS_PROXY", "http://upper:1" }, { "https_proxy", "http://lower:1" } },
            "http://upper:1", std::nullopt },
        { { { "https_proxy", "http://lower:1" }, { "HTTP_PROXY", "http://plain:1" } },
            "http://lower:1", "http://plain:1" },
        { { { "HTTP_PROXY", "http://plain:1" }, { "http_proxy", "http://plainlower:1" } },
            "http://plain:1", "http://plain:1" },
        { { { "http_proxy", "http://plainlower:1" } }, "http://plainlower:1",
            "http://plainlower:1" },
        { { { "HTTPS_PROXY", "" }, { "ALL_PROXY", "http://all:1" } }, std::nullopt, std::nullopt },
    };
    for (const auto& c : cases) {
        auto lookup = [&](const char* name) -> std::optional<std::string> {
            auto found = c.env.find(name);
            return found == c.env.end() ? std::nullopt : std::optional(found->second);
        };
        auto https = proxy_for_service("https", lookup);
        auto http = proxy_for_service("http", lookup);
        EXPECT_EQ(https.proxy ? std::optional(https.proxy->url) : std::nullopt, c.https);
        EXPECT_EQ(http.proxy ? std::optional(http.proxy->url) : std::nullopt, c.http);
    }
    // The credential is split off the URL, and NO_PROXY still applies.
    auto split = proxy_for_service("https", [](const char* name) -> std::optional<std::string> {
        if (std::string_view(name) == "HTTP_PROXY")
            return "http://us%40er:pa%3Ass@proxy.example:3128";
        if (std::string_view(name) == "NO_PROXY")
            return "localhost";
        return std::nullopt;
    });
    ASSERT_TRUE(split.proxy);
    EXPECT_EQ(split.proxy->url, "http://proxy.example:3128");
    EXPECT_EQ(split.proxy->user, "us@er");
    EXPECT_EQ(split.proxy->password, "pa:ss");
    EXPECT_EQ(split.no_proxy, "localhost");
}

// Nothing listens on the discard port: whatever the client sends is refused at once.
constexpr const char* kRefusingDsn = "http://key@127.0.0.1:9/1";

TEST(Client, TakesEnvironmentVariablesOnlyForEmptySettings)
{
    auto env = [](const char* name) -> std::optional<std::string> {
        std::string_view wanted(name);
        if (wanted == "SENTRY_DSN")
            return "http://fromenv@127.0.0.1:9/2";
        if (wanted == "SENTRY_RELEASE")
            return "env-release";
        if (wanted == "SENTRY_ENVIRONMENT")
            return "staging";
        return std::nullopt;
    };
    auto given = Client::make(
        { .dsn = kRefusingDsn, .release = "r@1", .environment = "production", .env = env });
    ASSERT_TRUE(given);
    EXPECT_EQ((*given)->options().dsn, kRefusingDsn);
    EXPECT_EQ((*given)->options().release, "r@1");
    EXPECT_EQ((*given)->options().environment, "production");

    auto empty = Client::make({ .env = env });
    ASSERT_TRUE(empty);
    EXPECT_EQ((*empty)->options().dsn, "http://fromenv@127.0.0.1:9/2");
    EXPECT_EQ((*empty)->options().release, "env-release");
    EXPECT_EQ((*empty)->options().environment, "staging");

    auto none = Client::make({ .env = [](const char*) { return std::optional<std::string>(); } });
    ASSERT_TRUE(none);
    EXPECT_FALSE((*none)->enabled());
    EXPECT_EQ((*none)->options().environment, "production");
    EXPECT_FALSE((*none)->capture_event({}));

    auto bad = Client::make({ .dsn = "https://host/1" });
    EXPECT_FALSE(bad);
}

class NamedIntegration final : public Integration {
public:
    std::string_view name() const override { return "minidump"; }
};

TEST(Client, CompletesEventsWithScopeIntegrationsAndFilterInOrder)
{
    std::vector<Event> seen;
    Options options { .dsn = kRefusingDsn, .release = "app@1.2.3", .environment = "production" };
    options.before_send = [&](Event event) {
        seen.push_back(event);
        event.server_name.reset();
        return event;
    };
    options.before_breadcrumb = [](Breadcrumb crumb) -> std::optional<Breadcrumb> {
        if (crumb.message == "drop me")
            return std::nullopt;
        return crumb;
    };
    options.integrations.push_back(std::make_unique<NamedIntegration>());
    auto client = *Client::make(std::move(options));

    for (int i = 0; i < 105; ++i)
        client->add_breadcrumb({ .message = fmt::format("crumb {}", i) });
    client->add_breadcrumb({ .message = "drop me" });
    client->set_extra("event.process", "crash-reporter");
    client->set_extra("gone", 1);
    client->remove_extra("gone");
    auto id = client->capture_event({ .level = Level::fatal, .message = "boom" });
    ASSERT_TRUE(id);
    ASSERT_EQ(seen.size(), 1u);
    const Event& event = seen[0];
    EXPECT_EQ(event.event_id, *id);
    EXPECT_TRUE(std::regex_match(*id, std::regex("[0-9a-f]{12}4[0-9a-f]{3}[89ab][0-9a-f]{15}")));
    // The filter saw the server name; the newest 100 breadcrumbs, oldest first.
    EXPECT_TRUE(event.server_name);
    ASSERT_EQ(event.breadcrumbs.size(), 100u);
    EXPECT_EQ(event.breadcrumbs.front().message, "crumb 5");
    EXPECT_EQ(event.breadcrumbs.back().message, "crumb 104");

    auto json = to_json(event);
    EXPECT_EQ(json["platform"], "native");
    EXPECT_EQ(json["level"], "fatal");
    EXPECT_EQ(json["release"], "app@1.2.3");
    EXPECT_EQ(json["environment"], "production");
    EXPECT_EQ(json["extra"], (nlohmann::json { { "event.process", "crash-reporter" } }));
    EXPECT_EQ(json["sdk"]["integrations"],
        (nlohmann::json { "attach-stacktrace", "debug-images", "contexts", "panic",
            "process-stacktrace", "minidump" }));
    EXPECT_EQ(json["contexts"]["os"]["name"], "Linux");
    EXPECT_TRUE(json["contexts"]["device"].contains("arch"));
    EXPECT_TRUE(json["contexts"]["runtime"].contains("version"));
    EXPECT_FALSE(json["debug_meta"]["images"].empty());
    EXPECT_FALSE(json.contains("user"));
    EXPECT_TRUE(std::regex_match(json["timestamp"].get<std::string>(),
        std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z)")));
    // Let the sending thread finish its (refused) send: a send still running when the test
    // program exits would race the TLS library's exit-time clean-up.
    EXPECT_TRUE(client->flush(std::chrono::seconds(5)));
}

} // namespace
} // namespace platform::sentry
