// The crashing side. start_capture() runs a detached thread: connect -> check the listener's
// credentials -> hand over the answer pipe -> PR_SET_PTRACER -> install the handler -> ping.
// The handler itself (on_signal) only uses what that thread set up before arming it: the
// connected socket, the answer pipe and static storage for the crash context; it calls only
// async-signal-safe functions, sends the context, waits for the answer (bounded), then
// restores the default action and re-raises, so the process ends as the signal demands.
#include <fcntl.h>
#include <fmt/core.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/auxv.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <thread>

#include "platform/base/base.hpp"
#include "platform/minidump/minidump.hpp"
#include "platform/minidump/wire.hpp"

extern char** environ;

namespace platform::minidump {

namespace {

constexpr int kSignals[] = { SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGTRAP, SIGSYS };
constexpr std::size_t kMaxPending = 100;

std::atomic<int> g_socket { -1 };
std::atomic<int> g_answer { -1 };
std::atomic<bool> g_armed { false };
std::atomic<bool> g_disarmed { false }; // for good, even if the capture thread arms later
std::atomic<bool> g_started { false };
std::atomic<pid_t> g_handling { 0 };
std::atomic<bool> g_handled { false };
std::atomic<long> g_answer_timeout_ms { 10000 };
CrashContext g_crash; // written only by the one thread that wins g_handling

// Scope changes made before the channel is up, sent once it is.
struct Pending {
    std::mutex mutex;
    std::vector<std::string> messages;
    bool connected = false;
    bool gone = false;
};
platform::base::NoDestructor<Pending> g_pending;

pid_t current_tid() noexcept
{
    return static_cast<pid_t>(::syscall(SYS_gettid));
}

long monotonic_ms() noexcept
{
    timespec now {};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec * 1000 + now.tv_nsec / 1000000;
}

bool has_fault_address(int signal, int code) noexcept
{
    return code > 0
        && (signal == SIGSEGV || signal == SIGBUS || signal == SIGILL || signal == SIGFPE
            || signal == SIGTRAP);
}

[[gnu::always_inline]] inline void copy_bytes(void* to, const void* from, std::size_t size) noexcept
{
    __builtin_memcpy(to, from, size);
}

bool send_message(int fd, wire::Type type, const void* payload, std::size_t size, int flags)
{
    wire::Header header { wire::kMagic, type };
    iovec parts[2] { { &header, sizeof(header) }, { const_cast<void*>(payload), size } };
    msghdr message {};
    message.msg_iov = parts;
    message.msg_iovlen = size ? 2 : 1;
    ssize_t sent;
    do
        sent = ::sendmsg(fd, &message, flags | MSG_NOSIGNAL);
    while (sent < 0 && errno == EINTR);
    return sent == static_cast<ssize_t>(sizeof(header) + size);
}

// Sends the context and waits for the reporter to be done with this process.
void ask_for_dump(int signal, siginfo_t* info, void* context, pid_t tid) noexcept
{
    int fd = g_socket.load();
    int answer = g_answer.load();
    if (fd < 0 || answer < 0)
        return;
    auto* uc = static_cast<ucontext_t*>(context);
    g_crash.magic = wire::kCrashMagic;
    g_crash.pid = ::getpid();
    g_crash.tid = tid;
    g_crash.signal = signal;
    g_crash.code = info ? info->si_code : 0;
    g_crash.fault_address = info && has_fault_address(signal, info->si_code)
        ? reinterpret_cast<std::uint64_t>(info->si_addr)
        : 0;
    if (uc) {
        g_crash.uc_flags = uc->uc_flags;
        static_assert(sizeof(g_crash.gregs) == sizeof(uc->uc_mcontext.gregs));
        copy_bytes(g_crash.gregs, uc->uc_mcontext.gregs, sizeof(g_crash.gregs));
        if (uc->uc_mcontext.fpregs) {
            copy_bytes(g_crash.fpregs, uc->uc_mcontext.fpregs, sizeof(g_crash.fpregs));
            g_crash.has_fpregs = 1;
        }
    }
    if (!send_message(fd, wire::Type::crash, &g_crash, sizeof(g_crash), 0))
        return;
    long deadline = monotonic_ms() + g_answer_timeout_ms.load();
    while (true) {
        long left = deadline - monotonic_ms();
        if (left <= 0)
            return;
        pollfd waiting { answer, POLLIN, 0 };
        int ready = ::poll(&waiting, 1, static_cast<int>(left));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready > 0) {
            char done;
            while (::read(answer, &done, 1) < 0 && errno == EINTR) { }
        }
        return;
    }
}

void end_with(int signal, pid_t tid) noexcept
{
    struct sigaction fallback { };
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    ::sigaction(signal, &fallback, nullptr);
    // Pending until the handler returns, then fatal; a fault would also repeat by itself.
    ::syscall(SYS_tgkill, ::getpid(), tid, signal);
}

void on_signal(int signal, siginfo_t* info, void* context) noexcept
{
    int saved_errno = errno;
    pid_t tid = current_tid();
    pid_t nobody = 0;
    if (g_handling.compare_exchange_strong(nobody, tid)) {
        if (g_armed.load() && !g_disarmed.load())
            ask_for_dump(signal, info, context, tid);
        g_handled = true;
    } else {
        // Another thread is being reported: hold this one until that is done, so the
        // process ends with the first failure.
        long deadline = monotonic_ms() + g_answer_timeout_ms.load() + 1000;
        while (!g_handled.load() && monotonic_ms() < deadline) {
            timespec pause { 0, 1000000 };
            ::nanosleep(&pause, nullptr);
        }
    }
    end_with(signal, tid);
    errno = saved_errno;
}

bool install_handler()
{
    struct sigaction action { };
    action.sa_sigaction = on_signal;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    // A second fatal signal on the reporting thread ends the process rather than nesting.
    for (int signal : kSignals)
        sigaddset(&action.sa_mask, signal);
    for (int signal : kSignals) {
        if (::sigaction(signal, &action, nullptr) != 0)
            return false;
    }
    return true;
}

// A connected socket whose listener is `options.reporter` run by this user, or -1.
int connect_to_reporter(const CaptureOptions& options)
{
    auto address = wire::to_sockaddr(options.address);
    if (!address)
        return -1;
    auto deadline = std::chrono::steady_clock::now() + options.connect_timeout;
    while (true) {
        int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        if (fd < 0)
            return -1;
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&address->address), address->length)
            == 0) {
            ucred credentials {};
            socklen_t length = sizeof(credentials);
            if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) == 0
                && credentials.pid == options.reporter && credentials.uid == ::getuid())
                return fd;
            ::close(fd); // not our reporter
            return -1;
        }
        ::close(fd);
        if (std::chrono::steady_clock::now() + options.connect_interval > deadline)
            return -1;
        std::this_thread::sleep_for(options.connect_interval);
    }
}

void give_up()
{
    g_armed = false;
    ::prctl(PR_SET_PTRACER, 0, 0, 0, 0);
    std::lock_guard lock(g_pending->mutex);
    g_pending->gone = true;
    g_pending->messages.clear();
}

// True while the reporter is there: drains its answers and reaps it once it has ended.
bool reporter_alive(int fd, pid_t reporter)
{
    wire::Header answer;
    while (true) {
        ssize_t got = ::recv(fd, &answer, sizeof(answer), MSG_DONTWAIT);
        if (got == 0)
            return false;
        if (got < 0) {
            if (errno == EINTR)
                continue;
            if (errno != EAGAIN)
                return false;
            break;
        }
    }
    int status = 0;
    return ::waitpid(reporter, &status, WNOHANG) == 0;
}

// Longer than the reporter waits for a silent or absent peer before it ends.
constexpr std::chrono::milliseconds kReapPatience { 10'000 };

// Gives up on the reporter and reaps it, so no zombie is left. Once we stop talking it ends by
// itself (its channel broke, or its wait for us runs out); one that does not is ended.
void give_up_on(pid_t reporter, std::chrono::milliseconds patience)
{
    give_up();
    if (reporter <= 0)
        return;
    auto deadline = std::chrono::steady_clock::now() + patience;
    int status = 0;
    while (true) {
        pid_t got = ::waitpid(reporter, &status, WNOHANG);
        if (got == reporter || (got < 0 && errno != EINTR))
            return; // reaped, or not ours to reap
        if (std::chrono::steady_clock::now() >= deadline)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ::kill(reporter, SIGKILL); // still our unreaped child: the pid cannot be someone else's
    while (::waitpid(reporter, &status, 0) < 0 && errno == EINTR) { }
}

void capture_thread(CaptureOptions options) noexcept
{
    ::pthread_setname_np(::pthread_self(), "lk-crash-ping");
    int fd = connect_to_reporter(options);
    int pipe_ends[2] { -1, -1 };
    if (fd < 0 || ::pipe2(pipe_ends, O_CLOEXEC) != 0) {
        if (fd >= 0)
            ::close(fd);
        return give_up_on(options.reporter, kReapPatience);
    }
    // The reporter answers a crash on this pipe, so the handler never competes with this
    // thread for messages on the socket.
    wire::Header hello { wire::kMagic, wire::Type::hello };
    iovec part { &hello, sizeof(hello) };
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] {};
    msghdr message {};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof(control);
    auto* rights = CMSG_FIRSTHDR(&message);
    rights->cmsg_level = SOL_SOCKET;
    rights->cmsg_type = SCM_RIGHTS;
    rights->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(rights), &pipe_ends[1], sizeof(int));
    bool handed = ::sendmsg(fd, &message, MSG_NOSIGNAL) == sizeof(hello);
    ::close(pipe_ends[1]);
    if (!handed) {
        ::close(pipe_ends[0]);
        ::close(fd);
        return give_up_on(options.reporter, kReapPatience);
    }
    // The handler's one blocking send must not hang on a reporter that stopped reading.
    timeval limit { static_cast<time_t>(options.answer_timeout.count() / 1000),
        static_cast<suseconds_t>(options.answer_timeout.count() % 1000 * 1000) };
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit));
    // Only this reporter may trace us (matters where Yama restricts ptrace to ancestors);
    // without Yama the call fails and the usual same-user rule applies.
    ::prctl(PR_SET_PTRACER, options.reporter, 0, 0, 0);
    // From here on the two descriptors stay open for the process's life: the handler may
    // use them at any moment, so they are never closed and their numbers never reused.
    g_socket = fd;
    g_answer = pipe_ends[0];
    g_answer_timeout_ms = static_cast<long>(options.answer_timeout.count());
    if (!install_handler())
        return give_up_on(options.reporter, kReapPatience);
    g_armed = true;
    {
        std::lock_guard lock(g_pending->mutex);
        for (const auto& pending : g_pending->messages)
            send_message(fd, wire::Type::scope, pending.data(), pending.size(), MSG_DONTWAIT);
        g_pending->messages.clear();
        g_pending->connected = true;
    }
    while (true) {
        std::this_thread::sleep_for(options.keep_alive_interval);
        bool sent = send_message(fd, wire::Type::keep_alive, nullptr, 0, MSG_DONTWAIT);
        if ((!sent && errno != EAGAIN) || !reporter_alive(fd, options.reporter))
            return give_up_on(options.reporter, kReapPatience);
    }
}

} // namespace

void prepare_signal_stack()
{
    stack_t current {};
    if (::sigaltstack(nullptr, &current) == 0 && !(current.ss_flags & SS_DISABLE))
        return;
    // Held for the life of the process: the kernel may switch to it at any moment.
    struct SignalStack {
        SignalStack()
        {
            std::size_t minimum = ::getauxval(AT_MINSIGSTKSZ);
            size = std::max<std::size_t>(64 * 1024, minimum * 4);
            void* memory = ::mmap(nullptr, size, PROT_READ | PROT_WRITE,
                MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
            base = memory == MAP_FAILED ? nullptr : memory;
        }
        void* base = nullptr;
        std::size_t size = 0;
    };
    static platform::base::NoDestructor<SignalStack> stack;
    if (!stack->base)
        return;
    stack_t alternate {};
    alternate.ss_sp = stack->base;
    alternate.ss_size = stack->size;
    ::sigaltstack(&alternate, nullptr);
}

std::expected<pid_t, std::string> spawn_reporter(const std::string& executable,
    const std::string& program_name, const std::vector<std::string>& arguments,
    const std::string& variable, const std::string& value)
{
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program_name.c_str()));
    for (const auto& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);

    std::string assignment = variable + "=" + value;
    std::string prefix = variable + "=";
    std::vector<char*> envp;
    for (char** entry = environ; entry && *entry; ++entry) {
        if (!std::string_view(*entry).starts_with(prefix))
            envp.push_back(*entry);
    }
    envp.push_back(assignment.data());
    envp.push_back(nullptr);

    // The reporter starts with default signal actions and nothing blocked, whatever this
    // process has set up by now.
    posix_spawnattr_t attributes;
    if (posix_spawnattr_init(&attributes) != 0)
        return std::unexpected(std::string("Failed to spawn process"));
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t child = 0;
    int failed
        = posix_spawn(&child, executable.c_str(), nullptr, &attributes, argv.data(), envp.data());
    posix_spawnattr_destroy(&attributes);
    if (failed != 0)
        return std::unexpected(std::string("Failed to spawn process"));
    return child;
}

std::vector<std::string> own_arguments()
{
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> arguments;
    std::size_t start = 0;
    while (start < all.size()) {
        auto end = all.find('\0', start);
        if (end == std::string::npos)
            end = all.size();
        arguments.push_back(all.substr(start, end - start));
        start = end + 1;
    }
    if (!arguments.empty())
        arguments.erase(arguments.begin());
    return arguments;
}

void start_capture(CaptureOptions options)
{
    if (g_started.exchange(true))
        return;
    try {
        std::thread(capture_thread, std::move(options)).detach();
    } catch (...) {
        give_up();
    }
}

bool capture_armed()
{
    return g_armed.load() && !g_disarmed.load();
}

void disarm_capture() noexcept
{
    g_disarmed = true;
}

void forward(std::string_view scope_change)
{
    if (scope_change.size() > kMaxScopeMessage)
        return;
    {
        std::lock_guard lock(g_pending->mutex);
        if (g_pending->gone)
            return;
        if (!g_pending->connected) {
            if (g_pending->messages.size() < kMaxPending)
                g_pending->messages.emplace_back(scope_change);
            return;
        }
    }
    send_message(
        g_socket.load(), wire::Type::scope, scope_change.data(), scope_change.size(), MSG_DONTWAIT);
}

} // namespace platform::minidump
