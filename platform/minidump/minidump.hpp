// platform/minidump: native crash capture for a process and its companion reporter process:
// the crash handler and keep-alive of the crashing side, the local channel between the two,
// and the ptrace minidump writer of the reporter side. Linux x86-64 only.
// The handler runs on the crashing thread inside a signal handler; everything else runs on
// ordinary threads. Depends on platform/base and fmt.
//
// Crashing side: prepare_signal_stack() (main thread) -> spawn_reporter() -> start_capture()
// (a thread of its own connects, lets the reporter trace this process, arms the handler and
// pings) -> forward() scope changes. Reporter side: Server::listen() -> accept() -> receive()
// in a loop -> on a crash request write_minidump() and answer_crash().
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace platform::minidump {

// Where the reporter listens: "abstract:NAME" (the abstract Unix-socket namespace) or
// "path:PATH" (a socket file).
struct SocketAddress {
    enum class Kind { abstract, path };
    Kind kind = Kind::abstract;
    std::string name;
    // "abstract:NAME" or "path:PATH".
    std::string to_string() const;
};

// Reads "abstract:NAME" or "path:PATH"; a value with neither prefix, an empty name or one too
// long for a socket address fails with a readable reason.
std::expected<SocketAddress, std::string> parse_socket_address(std::string_view value);

// "temp-socket-" and the 32 hex digits of a random (version 4) UUID.
std::string random_socket_name();

// A random (version 4) UUID in its hyphenated lower-case form (36 characters).
std::string random_uuid();

// What the crash handler tells the reporter: the signal and the crashing thread's registers as
// the kernel saved them, copied so the reporter can use them in its own address space.
struct CrashContext {
    std::uint32_t magic = 0;
    std::int32_t pid = 0;
    std::int32_t tid = 0;
    std::int32_t signal = 0;
    std::int32_t code = 0; // si_code
    std::int32_t has_fpregs = 0;
    std::uint64_t fault_address = 0; // 0 unless the kernel reported one (si_code > 0)
    std::uint64_t uc_flags = 0;
    std::uint64_t gregs[23] {}; // in the order of the kernel's signal frame (REG_R8 ... REG_CR2)
    std::uint8_t fpregs[512] {}; // the FXSAVE image
};

// Names the signals the handler catches report with, e.g. "SIGSEGV"; "signal N" otherwise.
std::string signal_name(int signal);

// ---- Crashing side ----

// Gives the calling thread an alternate signal stack, so a stack overflow still reaches the
// handler. Call on the main thread; other threads run the handler on their own stacks.
void prepare_signal_stack();

// Starts `executable` as the reporter: argv[0] is `program_name`, then `arguments`; the
// environment is this process's plus `variable`=`value`. Fails with "Failed to spawn process".
std::expected<pid_t, std::string> spawn_reporter(const std::string& executable,
    const std::string& program_name, const std::vector<std::string>& arguments,
    const std::string& variable, const std::string& value);

// This process's arguments after the program name, from /proc/self/cmdline.
std::vector<std::string> own_arguments();

struct CaptureOptions {
    SocketAddress address;
    pid_t reporter = 0; // the only process this side accepts as the listening peer
    std::chrono::milliseconds connect_timeout = std::chrono::seconds(3);
    std::chrono::milliseconds connect_interval = std::chrono::milliseconds(50);
    std::chrono::milliseconds keep_alive_interval = std::chrono::milliseconds(2500);
    // How long the handler waits for the reporter's answer before the process ends anyway.
    std::chrono::milliseconds answer_timeout = std::chrono::seconds(10);
};

// Once per process. Starts a detached thread that connects (trying every connect_interval
// for connect_timeout), checks that the listener is `reporter` run by this user, lets it trace
// this process (PR_SET_PTRACER), installs the crash handler for SIGSEGV, SIGBUS, SIGILL,
// SIGFPE, SIGABRT, SIGTRAP and SIGSYS, and then pings every keep_alive_interval. Any failure
// leaves the process without crash capture and says nothing; the reporter is reaped then (and
// ended when it has not ended by itself within 10 s), so no zombie stays behind.
void start_capture(CaptureOptions options);

// Whether the handler is installed and will ask the reporter for a dump.
bool capture_armed();

// From now on the handler lets fatal signals end the process without a dump (the failure has
// been reported another way). Async-signal-safe.
void disarm_capture() noexcept;

// Sends a scope change (any bytes, at most kMaxScopeMessage) to the reporter without waiting;
// kept until the channel is up (at most 100 of them), dropped when the reporter is gone.
inline constexpr std::size_t kMaxScopeMessage = 60 * 1024;
void forward(std::string_view scope_change);

// ---- Reporter side ----

class Server {
public:
    // Binds and listens. A "path:" socket file is removed again when the server goes.
    static std::expected<Server, std::string> listen(const SocketAddress& address);
    Server(Server&& other) noexcept;
    Server& operator=(Server&&) = delete;
    ~Server();

    enum class Accepted { peer, timed_out };
    // Waits at most `timeout` for a connection from process `peer` of this user; connections
    // from any other process are closed at once. The listening socket is closed once the peer
    // is in, so nobody else can connect afterwards.
    std::expected<Accepted, std::string> accept(pid_t peer, std::chrono::milliseconds timeout);

    struct Message {
        enum class Kind { keep_alive, scope, crash, malformed, silence, disconnected };
        Kind kind = Kind::silence;
        std::string text; // the scope change, or what was wrong with a malformed message
        CrashContext crash;
    };
    // The next message, waiting at most `timeout` (Kind::silence after it). Fails when the
    // channel breaks.
    std::expected<Message, std::string> receive(std::chrono::milliseconds timeout);

    std::expected<void, std::string> answer_keep_alive();
    // Lets the crashed process go on to end.
    void answer_crash();

private:
    Server() = default;
    int m_listener = -1;
    int m_peer = -1;
    int m_done = -1; // the crashing side's answer pipe
    std::string m_socket_file;
};

// ---- The writer ----

struct DumpedModule {
    std::string path;
    std::uint64_t base = 0;
    std::uint64_t size = 0;
    std::vector<std::uint8_t> build_id;
};

struct Dump {
    std::string bytes;
    std::vector<DumpedModule> modules;
    std::size_t threads = 0;
};

// A minidump of process `pid`, which must be stopped in its crash handler with `crash` sent:
// every thread (suspended with ptrace and released again before this returns) with its
// registers and stack, the crashing thread's context and the exception from `crash`, the
// modules with their build ids, the memory around the crash, system information and the
// process's maps, status, command line and auxiliary vector. Never its environment.
std::expected<Dump, std::string> write_minidump(pid_t pid, const CrashContext& crash);

} // namespace platform::minidump
