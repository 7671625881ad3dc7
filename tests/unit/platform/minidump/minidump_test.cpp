// The crash handler, the channel and the writer, with this test process as the reporter of a
// small target that crashes on request (crash_target.cpp). The dumps are read by tools we did
// not write: Breakpad's minidump_stackwalk and minidump_dump (with symbols from its
// dump_syms) and lldb.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <fmt/core.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "platform/minidump/minidump.hpp"
#include "platform/minidump/wire.hpp"

namespace {

namespace fs = std::filesystem;
namespace minidump = platform::minidump;
using namespace std::chrono_literals;

const std::string kReaders = READERS_DIR;

struct Ran {
    int status = -1;
    std::string out;
};

// Runs a shell command line made only of paths this test chose.
Ran run(const std::string& command)
{
    Ran ran;
    FILE* pipe = ::popen((command + " 2>/dev/null").c_str(), "r");
    if (!pipe)
        return ran;
    std::array<char, 4096> buffer;
    while (auto n = std::fread(buffer.data(), 1, buffer.size(), pipe))
        ran.out.append(buffer.data(), n);
    int status = ::pclose(pipe);
    ran.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return ran;
}

class TempDir {
public:
    TempDir()
    {
        std::string pattern = (fs::temp_directory_path() / "minidump-test-XXXXXX").string();
        m_path = ::mkdtemp(pattern.data());
    }
    ~TempDir() { fs::remove_all(m_path); }
    const fs::path& path() const { return m_path; }

private:
    fs::path m_path;
};

// The target process; killed and reaped if the test has not waited for it.
class Target {
public:
    Target(const std::string& socket_name, pid_t reporter, const std::string& mode, int threads)
    {
        int out[2];
        EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        std::vector<std::string> args { CRASH_TARGET, socket_name, std::to_string(reporter), mode,
            std::to_string(threads) };
        std::vector<char*> argv;
        for (auto& arg : args)
            argv.push_back(arg.data());
        argv.push_back(nullptr);
        EXPECT_EQ(posix_spawn(&m_pid, CRASH_TARGET, &actions, nullptr, argv.data(), environ), 0);
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        m_out = out[0];
    }
    ~Target()
    {
        if (m_status == kRunning) {
            ::kill(m_pid, SIGKILL);
            wait();
        }
        ::close(m_out);
    }
    pid_t pid() const { return m_pid; }
    std::string first_line()
    {
        std::string line;
        char c;
        while (::read(m_out, &c, 1) == 1 && c != '\n')
            line += c;
        return line;
    }
    // The signal that ended it, or -1.
    int wait()
    {
        if (m_status == kRunning)
            ::waitpid(m_pid, &m_status, 0);
        return WIFSIGNALED(m_status) ? WTERMSIG(m_status) : -1;
    }

private:
    static constexpr int kRunning = -12345;
    pid_t m_pid = 0;
    int m_out = -1;
    int m_status = kRunning;
};

struct Crash {
    fs::path dump;
    int ended_by = -1;
    std::string said;
    std::vector<std::string> scope;
    std::size_t threads = 0;
};

// Serves one target as its reporter and writes the dump of its crash to `dir`/crash.dmp.
Crash crash_and_dump(const TempDir& dir, const std::string& mode, int threads)
{
    Crash crash;
    auto name = minidump::random_socket_name();
    auto server = minidump::Server::listen({ minidump::SocketAddress::Kind::abstract, name });
    if (!server) {
        ADD_FAILURE() << server.error();
        return crash;
    }
    Target target(name, ::getpid(), mode, threads);
    auto accepted = server->accept(target.pid(), 5s);
    EXPECT_EQ(
        accepted.value_or(minidump::Server::Accepted::timed_out), minidump::Server::Accepted::peer);
    crash.said = target.first_line();
    while (true) {
        auto message = server->receive(5s);
        if (!message || message->kind != minidump::Server::Message::Kind::scope) {
            EXPECT_TRUE(message && message->kind == minidump::Server::Message::Kind::crash)
                << (message ? message->text : message.error());
            if (!message || message->kind != minidump::Server::Message::Kind::crash)
                break;
            auto dump = minidump::write_minidump(target.pid(), message->crash);
            EXPECT_TRUE(dump) << (dump ? "" : dump.error());
            if (dump) {
                crash.dump = dir.path() / "crash.dmp";
                std::ofstream(crash.dump, std::ios::binary) << dump->bytes;
                crash.threads = dump->threads;
            }
            server->answer_crash();
            break;
        }
        crash.scope.push_back(message->text);
    }
    crash.ended_by = target.wait();
    return crash;
}

std::string build_id(const std::string& file)
{
    std::smatch found;
    std::string notes = run("readelf -n " + file).out;
    return std::regex_search(notes, found, std::regex("Build ID: ([0-9a-f]+)")) ? found[1].str()
                                                                                : std::string();
}

// Breakpad symbols of the target, laid out as minidump_stackwalk looks for them.
const fs::path& symbols()
{
    static TempDir dir;
    static fs::path root = [] {
        auto sym = run(kReaders + "/dump_syms " + CRASH_TARGET).out;
        std::smatch module;
        std::regex_search(sym, module, std::regex("^MODULE Linux x86_64 ([0-9A-F]+) (\\S+)"));
        auto place = dir.path() / "syms" / module[2].str() / module[1].str();
        fs::create_directories(place);
        std::ofstream(place / (module[2].str() + ".sym")) << sym;
        return dir.path() / "syms";
    }();
    return root;
}

int count(const std::string& text, const std::regex& pattern)
{
    return static_cast<int>(std::distance(
        std::sregex_iterator(text.begin(), text.end(), pattern), std::sregex_iterator()));
}

TEST(MinidumpTest, ASegmentationFaultIsDumpedAndReadByBreakpadAndLldb)
{
    TempDir dir;
    auto crash = crash_and_dump(dir, "segv", 5);
    EXPECT_EQ(crash.said, "armed");
    EXPECT_EQ(crash.ended_by, SIGSEGV) << "the process still ends with its signal";
    // Scope changes made before the channel was up arrive first, in order.
    EXPECT_EQ(crash.scope, (std::vector<std::string> { "scope-1", "scope-2" }));
    // The main thread, the capture thread and five workers.
    EXPECT_EQ(crash.threads, 7u);
    ASSERT_FALSE(crash.dump.empty());

    auto walked = run(fmt::format(
        "{}/minidump_stackwalk {} {}", kReaders, crash.dump.string(), symbols().string()));
    EXPECT_EQ(walked.status, 0);
    EXPECT_NE(walked.out.find("Crash reason:  SIGSEGV /SEGV_MAPERR\nCrash address: 0x0\n"),
        std::string::npos)
        << walked.out;
    // The crashing frame is named from the symbols, and found from the handler's context
    // (qualified from the symbol table, or plain from the debug information's line records).
    EXPECT_TRUE(std::regex_search(walked.out,
        std::regex("Thread 0 \\(crashed\\)\n 0  crash_target!(\\(anonymous "
                   "namespace\\)::)?crash_here[( ]")))
        << walked.out;
    EXPECT_EQ(count(walked.out, std::regex("\nThread \\d+")), 7);

    auto id = build_id(CRASH_TARGET);
    ASSERT_EQ(id.size(), 40u);
    auto dumped = run(fmt::format("{}/minidump_dump {}", kReaders, crash.dump.string()));
    EXPECT_EQ(dumped.status, 0) << "every stream it expects is there and readable";
    EXPECT_NE(dumped.out.find(fmt::format("(code_identifier)               = \"{}\"", id)),
        std::string::npos);
    EXPECT_NE(dumped.out.find("worker-5"), std::string::npos) << "thread names";
    EXPECT_NE(dumped.out.find("MD_LINUX_MAPS"), std::string::npos);
    EXPECT_NE(dumped.out.find("MD_LINUX_AUXV"), std::string::npos);
    EXPECT_EQ(dumped.out.find("0x47670007"), std::string::npos) << "no environment stream";
    EXPECT_EQ(dumped.out.find("MD_LINUX_ENVIRON"), std::string::npos);

    auto lldb = run(
        fmt::format("lldb --batch -c {} -o 'thread list' -o 'image list'", crash.dump.string()));
    EXPECT_NE(lldb.out.find("stop reason = signal SIGSEGV"), std::string::npos) << lldb.out;
    EXPECT_EQ(count(lldb.out, std::regex("thread #\\d+:")), 7) << lldb.out;
    std::string uuid = id;
    std::transform(uuid.begin(), uuid.end(), uuid.begin(), ::toupper);
    for (std::size_t at : { 8, 13, 18, 23, 36 })
        uuid.insert(at, "-");
    EXPECT_TRUE(std::regex_search(lldb.out, std::regex(uuid + " 0x[0-9a-f]+ .*crash_target")))
        << "the module's whole build id: " << uuid << "\n"
        << lldb.out;
}

TEST(MinidumpTest, EveryCaughtSignalIsDumpedAndStillEndsTheProcess)
{
    struct Case {
        const char* mode;
        int signal;
        const char* reason;
    };
    for (auto [mode, signal, reason] :
        { Case { "abort", SIGABRT, "SIGABRT" }, Case { "divide", SIGFPE, "SIGFPE / FPE_INTDIV" },
            Case { "illegal", SIGILL, "SIGILL" }, Case { "trap", SIGTRAP, "SIGTRAP" },
            Case { "bus", SIGBUS, "SIGBUS" }, Case { "sys", SIGSYS, "SIGSYS" } }) {
        SCOPED_TRACE(mode);
        TempDir dir;
        auto crash = crash_and_dump(dir, mode, 0);
        EXPECT_EQ(crash.ended_by, signal);
        ASSERT_FALSE(crash.dump.empty());
        auto walked = run(fmt::format(
            "{}/minidump_stackwalk {} {}", kReaders, crash.dump.string(), symbols().string()));
        EXPECT_NE(walked.out.find(fmt::format("Crash reason:  {}", reason)), std::string::npos)
            << walked.out;
        EXPECT_TRUE(std::regex_search(walked.out, std::regex("\\(crashed\\)\n 0  ")));
    }
}

TEST(MinidumpTest, EachSideAcceptsOnlyItsOwnPeerAndCrashesEndPromptlyWithoutOne)
{
    // The reporter refuses a connection from any process but the one it expects.
    {
        auto name = minidump::random_socket_name();
        auto server = minidump::Server::listen({ minidump::SocketAddress::Kind::abstract, name });
        ASSERT_TRUE(server);
        Target target(name, ::getpid(), "segv", 0);
        // pid 1 exists and is not the target.
        auto accepted = server->accept(1, 1s);
        EXPECT_EQ(accepted.value_or(minidump::Server::Accepted::peer),
            minidump::Server::Accepted::timed_out);
        target.first_line();
        EXPECT_EQ(target.wait(), SIGSEGV);
    }
    // The crashing side refuses a listener that is not its reporter, and then dumps nothing.
    {
        auto name = minidump::random_socket_name();
        auto server = minidump::Server::listen({ minidump::SocketAddress::Kind::abstract, name });
        ASSERT_TRUE(server);
        Target target(name, ::getpid() + 100000, "segv", 0);
        EXPECT_EQ(target.first_line(), "not armed");
        EXPECT_EQ(target.wait(), SIGSEGV);
    }
    // A reporter that goes away without answering does not hold the crashed process.
    {
        auto name = minidump::random_socket_name();
        Target* crashed = nullptr;
        {
            auto server
                = minidump::Server::listen({ minidump::SocketAddress::Kind::abstract, name });
            ASSERT_TRUE(server);
            static std::optional<Target> target;
            target.emplace(name, ::getpid(), "segv", 0);
            crashed = &*target;
            ASSERT_EQ(
                server->accept(crashed->pid(), 5s).value_or(minidump::Server::Accepted::timed_out),
                minidump::Server::Accepted::peer);
            minidump::Server::Message message;
            do
                message = server->receive(5s).value_or(minidump::Server::Message {});
            while (message.kind == minidump::Server::Message::Kind::scope);
            EXPECT_EQ(message.kind, minidump::Server::Message::Kind::crash);
        }
        EXPECT_EQ(crashed->wait(), SIGSEGV);
    }
}

TEST(MinidumpTest, MalformedMessagesAreReportedAndServingGoesOn)
{
    TempDir dir;
    auto path = (dir.path() / "reporter.sock").string();
    auto server = minidump::Server::listen({ minidump::SocketAddress::Kind::path, path });
    ASSERT_TRUE(server) << server.error();
    EXPECT_TRUE(fs::exists(path));

    using minidump::wire::Header;
    using minidump::wire::Type;
    auto message = [](Header header, std::size_t extra) {
        std::string bytes(reinterpret_cast<const char*>(&header), sizeof(header));
        return bytes + std::string(extra, 'x');
    };
    std::vector<std::string> sent { "xy", message({ 0x12345678, Type::keep_alive }, 0),
        message({ minidump::wire::kMagic, static_cast<Type>(9) }, 0),
        message({ minidump::wire::kMagic, Type::crash }, 10),
        message({ minidump::wire::kMagic, Type::scope }, minidump::kMaxScopeMessage + 100),
        message({ minidump::wire::kMagic, Type::keep_alive }, 0) };
    int client = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    std::thread connector([&] {
        sockaddr_un address {};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof(address.sun_path), "%s", path.c_str());
        ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
        for (const auto& bytes : sent)
            ::send(client, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    });
    ASSERT_EQ(server->accept(::getpid(), 5s).value_or(minidump::Server::Accepted::timed_out),
        minidump::Server::Accepted::peer);
    connector.join();
    EXPECT_FALSE(fs::exists(path)) << "the socket file goes once the peer is in";

    for (std::size_t i = 0; i + 1 < sent.size(); ++i) {
        auto received = server->receive(2s);
        ASSERT_TRUE(received);
        EXPECT_EQ(received->kind, minidump::Server::Message::Kind::malformed) << i;
        EXPECT_FALSE(received->text.empty());
    }
    auto ping = server->receive(2s);
    ASSERT_TRUE(ping);
    EXPECT_EQ(ping->kind, minidump::Server::Message::Kind::keep_alive);
    EXPECT_TRUE(server->answer_keep_alive());
    Header answer;
    EXPECT_EQ(::recv(client, &answer, sizeof(answer), 0), static_cast<ssize_t>(sizeof(answer)));
    EXPECT_EQ(answer.type, Type::keep_alive_answer);
    EXPECT_EQ(server->receive(100ms)->kind, minidump::Server::Message::Kind::silence);
    ::close(client);
    EXPECT_EQ(server->receive(2s)->kind, minidump::Server::Message::Kind::disconnected);
}

TEST(MinidumpTest, SocketAddressesAndNames)
{
    struct Case {
        std::string value;
        bool valid;
    };
    for (const auto& [value, valid] :
        { Case { "abstract:temp-socket-1", true }, Case { "path:/run/user/1000/reporter", true },
            Case { "bogus", false }, Case { "Abstract:x", false }, Case { "abstract:", false },
            Case { "path:", false }, Case { "abstract:" + std::string(108, 'a'), false },
            Case { "abstract:" + std::string(107, 'a'), true } }) {
        auto parsed = minidump::parse_socket_address(value);
        EXPECT_EQ(parsed.has_value(), valid) << value;
        if (parsed)
            EXPECT_EQ(parsed->to_string(), value);
        else
            EXPECT_FALSE(parsed.error().empty());
    }
    EXPECT_TRUE(std::regex_match(
        minidump::random_socket_name(), std::regex("temp-socket-[0-9a-f]{12}4[0-9a-f]{19}")));
    EXPECT_TRUE(std::regex_match(minidump::random_uuid(),
        std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
    EXPECT_NE(minidump::random_uuid(), minidump::random_uuid());
}

} // namespace
