// The reporter's end of the channel, and the names both ends agree on. The reporter takes
// exactly one connection, from the process that started it and run by the same user (the
// kernel's SO_PEERCRED, not anything the peer says), since abstract socket names can be seen
// and reached by every local user. After that the listener is closed.
#include <fcntl.h>
#include <fmt/core.h>
#include <poll.h>
#include <signal.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <utility>

#include "platform/minidump/minidump.hpp"
#include "platform/minidump/wire.hpp"

namespace platform::minidump {

namespace {

// Turns a textual socket address into a listening Unix socket, then feeds the reporter one message
// at a time from the process it watches. Server::listen() binds, accept() fills m_peer and retires
// the listener, and receive() has to come after that because it polls m_peer. receive() keeps the
// pipe end from the hello message in m_done for answer_crash() and passes other messages to
// wire::read_message(). System call failures travel as text in std::expected, while bad input from
// the peer becomes a malformed message. Server owns its descriptors and socket file, and its
// destructor releases whatever is left.
constexpr std::string_view kAbstractPrefix = "abstract:";
constexpr std::string_view kPathPrefix = "path:";
// One byte of sun_path is set aside: the leading NUL of an abstract name or the terminating NUL of
// a path. Linux has 108 bytes there, which leaves 107 for the name.
constexpr std::size_t kMaxName = sizeof(sockaddr_un::sun_path) - 1;

std::string errno_text(int error)
{
    return std::strerror(error);
}

std::array<std::uint8_t, 16> random_uuid_bytes()
{
    std::array<std::uint8_t, 16> bytes {};
    std::size_t got = 0;
    while (got < bytes.size()) {
        // A signal may interrupt getrandom() or it may deliver less than asked, so the loop
        // carries on after the bytes it already has.
        ssize_t n = getrandom(bytes.data() + got, bytes.size() - got, 0);
        if (n > 0)
            got += static_cast<std::size_t>(n);
        else if (errno != EINTR)
            break;
    }
    // Stamps the version and variant of a random (version 4) UUID: 0xff in byte 6 becomes 0x4f,
    // and 0xff in byte 8 becomes 0xbf.
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0f) | 0x40);
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3f) | 0x80);
    return bytes;
}

// Leaves -1 in the caller's variable, so a second call does nothing instead of closing a number
// the process may have reused since.
void close_fd(int& fd)
{
    if (fd >= 0)
        ::close(fd);
    fd = -1;
}

// Remaining milliseconds until `deadline`, for poll().
int remaining(std::chrono::steady_clock::time_point deadline)
{
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // The cast above drops fractions, so 0.4 ms left gives 0 and poll() returns at once. A
    // deadline in the past must also give 0, because a negative timeout makes poll() wait without
    // limit.
    return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

} // namespace

std::string SocketAddress::to_string() const
{
    return fmt::format("{}{}", kind == Kind::abstract ? kAbstractPrefix : kPathPrefix, name);
}

// Reverses to_string(): "path:/tmp/x" gives kind path and name "/tmp/x". The prefix is required,
// so a bare name is an error and not a default kind.
std::expected<SocketAddress, std::string> parse_socket_address(std::string_view value)
{
    SocketAddress address;
    if (value.starts_with(kAbstractPrefix)) {
        address.kind = SocketAddress::Kind::abstract;
        address.name = std::string(value.substr(kAbstractPrefix.size()));
    } else if (value.starts_with(kPathPrefix)) {
        address.kind = SocketAddress::Kind::path;
        address.name = std::string(value.substr(kPathPrefix.size()));
    } else {
        return std::unexpected(
            std::string("the crash reporter's socket has neither the \"abstract:\" nor the "
                        "\"path:\" prefix"));
    }
    if (address.name.empty())
        return std::unexpected(std::string("the crash reporter's socket has no name"));
    // The limit applies to the name without its prefix. A NUL inside a path would end it early for
    // the kernel and for unlink(), so a different file would be meant than the one given.
    if (address.name.size() > kMaxName || address.name.find('\0') != std::string::npos)
        return std::unexpected(std::string("the crash reporter's socket name is not usable"));
    return address;
}

std::string random_socket_name()
{
    // 12 characters here plus 32 hex digits make 44, which fits within kMaxName.
    std::string name = "temp-socket-";
    for (auto byte : random_uuid_bytes())
        name += fmt::format("{:02x}", byte);
    return name;
}

std::string random_uuid()
{
    auto bytes = random_uuid_bytes();
    std::string text;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // Dashes before bytes 4, 6, 8 and 10 give the usual 8-4-4-4-12 grouping, 36 characters in
        // total.
        if (i == 4 || i == 6 || i == 8 || i == 10)
            text += '-';
        text += fmt::format("{:02x}", bytes[i]);
    }
    return text;
}

std::string signal_name(int signal)
{
    switch (signal) {
    case SIGSEGV:
        return "SIGSEGV";
    case SIGBUS:
        return "SIGBUS";
    case SIGILL:
        return "SIGILL";
    case SIGFPE:
        return "SIGFPE";
    case SIGABRT:
        return "SIGABRT";
    case SIGTRAP:
        return "SIGTRAP";
    case SIGSYS:
        return "SIGSYS";
    default:
        return fmt::format("signal {}", signal);
    }
}

namespace wire {

std::expected<SocketAddressBytes, std::string> to_sockaddr(const SocketAddress& address)
{
    // Checked here as well because a SocketAddress can be filled in without
    // parse_socket_address(), and the copies below rely on this bound to stay inside sun_path.
    if (address.name.empty() || address.name.size() > kMaxName)
        return std::unexpected(std::string("the crash reporter's socket name is not usable"));
    SocketAddressBytes bytes;
    bytes.address.sun_family = AF_UNIX;
    auto* path = bytes.address.sun_path;
    if (address.kind == SocketAddress::Kind::abstract) {
        path[0] = '\0';
        std::memcpy(path + 1, address.name.data(), address.name.size());
        // An abstract name ends where the length says, and NUL bytes count as part of it. "abc"
        // gives 2 + 1 + 3 = 6; passing the size of the whole structure would name a different
        // socket.
        bytes.length
            = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + address.name.size());
    } else {
        std::memcpy(path, address.name.data(), address.name.size());
        bytes.length
            = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address.name.size() + 1);
    }
    return bytes;
}

} // namespace wire

// Sorts one received message by its header and exact size. Truncation is tested first, since a cut
// message could otherwise look complete, and the size test comes before head.magic so that a short
// message is not judged by a header it never carried.
Server::Message wire::read_message(std::string_view bytes, bool truncated)
{
    Server::Message message;
    using Kind = Server::Message::Kind;
    wire::Header head;
    std::size_t size = bytes.size();
    if (size >= sizeof(head))
        std::memcpy(&head, bytes.data(), sizeof(head));
    if (truncated) {
        message.kind = Kind::malformed;
        message.text = "a message from the main process was too long";
    } else if (size < sizeof(head) || head.magic != wire::kMagic) {
        message.kind = Kind::malformed;
        message.text = "a message from the main process had no valid header";
    } else if (head.type == wire::Type::keep_alive && size == sizeof(head)) {
        message.kind = Kind::keep_alive;
    } else if (head.type == wire::Type::scope) {
        // The text is whatever follows the header, so a bare scope header yields an empty string.
        message.kind = Kind::scope;
        message.text = std::string(bytes.substr(sizeof(head)));
    } else if (head.type == wire::Type::crash && size == sizeof(head) + sizeof(CrashContext)) {
        // Copied out and not cast in place, because the bytes after the header need not be aligned
        // for CrashContext. The second magic must match too before the kind becomes crash.
        std::memcpy(&message.crash, bytes.data() + sizeof(head), sizeof(CrashContext));
        if (message.crash.magic == wire::kCrashMagic) {
            message.kind = Kind::crash;
        } else {
            message.kind = Kind::malformed;
            message.text = "a crash message from the main process was not valid";
        }
    } else {
        message.kind = Kind::malformed;
        message.text = fmt::format("a message of unknown type {} and size {} from the main "
                                   "process",
            static_cast<std::uint32_t>(head.type), size);
    }
    return message;
}

std::expected<Server, std::string> Server::listen(const SocketAddress& address)
{
    auto bytes = wire::to_sockaddr(address);
    if (!bytes)
        return std::unexpected(bytes.error());
    // Owns the descriptor from here on, so each early return below closes it through the
    // destructor.
    Server server;
    server.m_listener = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (server.m_listener < 0)
        return std::unexpected(
            fmt::format("could not make the crash reporter's socket: {}", errno_text(errno)));
    if (::bind(server.m_listener, reinterpret_cast<const sockaddr*>(&bytes->address), bytes->length)
        != 0)
        return std::unexpected(
            fmt::format("could not bind the crash reporter's socket: {}", errno_text(errno)));
    // Recorded only after bind() has succeeded; otherwise a failed bind would make the destructor
    // unlink a file that this server did not create. Abstract sockets leave no file.
    if (address.kind == SocketAddress::Kind::path)
        server.m_socket_file = address.name;
    if (::listen(server.m_listener, 4) != 0)
        return std::unexpected(
            fmt::format("could not listen on the crash reporter's socket: {}", errno_text(errno)));
    return server;
}

// Leaves -1 and an empty path in the source, so its destructor closes nothing and does not unlink
// the file that now belongs to the new object.
Server::Server(Server&& other) noexcept
    : m_listener(std::exchange(other.m_listener, -1))
    , m_peer(std::exchange(other.m_peer, -1))
    , m_done(std::exchange(other.m_done, -1))
    , m_socket_file(std::exchange(other.m_socket_file, std::string()))
{
}

Server::~Server()
{
    close_fd(m_listener);
    close_fd(m_peer);
    close_fd(m_done);
    if (!m_socket_file.empty())
        ::unlink(m_socket_file.c_str());
}

std::expected<Server::Accepted, std::string> Server::accept(
    pid_t peer, std::chrono::milliseconds timeout)
{
    auto deadline = std::chrono::steady_clock::now() + timeout;
    // When the peer is the parent, its end shows as a changed getppid(), even while its pid still
    // exists as a zombie and kill() succeeds. For another peer only the kill() test applies.
    bool parent = ::getppid() == peer;
    while (m_peer < 0) {
        // A peer that has ended will not connect: no need to sit out the whole wait.
        if ((parent && ::getppid() != peer) || (::kill(peer, 0) != 0 && errno == ESRCH))
            return Accepted::timed_out;
        pollfd waiting { m_listener, POLLIN, 0 };
        // Waits at most 100 ms at a time so the check for an ended peer runs again; a wait of 5 s
        // is cut into about 50 slices. An empty slice is therefore no timeout until the clock
        // passes the deadline.
        int ready = ::poll(&waiting, 1, std::min(remaining(deadline), 100));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready < 0)
            return std::unexpected(fmt::format(
                "could not wait on the crash reporter's socket: {}", errno_text(errno)));
        if (ready == 0) {
            if (std::chrono::steady_clock::now() >= deadline)
                return Accepted::timed_out;
            continue;
        }
        int fd = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED || errno == EAGAIN)
                continue;
            return std::unexpected(fmt::format(
                "could not accept on the crash reporter's socket: {}", errno_text(errno)));
        }
        ucred credentials {};
        socklen_t length = sizeof(credentials);
        // A refused connection leaves m_peer at -1, so the loop goes on waiting for the right
        // process.
        if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) == 0
            && credentials.pid == peer && credentials.uid == ::getuid()) {
            m_peer = fd;
        } else {
            ::close(fd); // someone else: refused
        }
    }
    close_fd(m_listener);
    if (!m_socket_file.empty()) {
        ::unlink(m_socket_file.c_str());
        // Cleared so the destructor does not unlink the path again, when another socket may have
        // taken it.
        m_socket_file.clear();
    }
    return Accepted::peer;
}

std::expected<Server::Message, std::string> Server::receive(std::chrono::milliseconds timeout)
{
    // Fixed once for the whole call: interrupted waits and the hello message do not extend it.
    auto deadline = std::chrono::steady_clock::now() + timeout;
    std::string buffer(sizeof(wire::Header) + kMaxScopeMessage + 1, '\0');
    while (true) {
        pollfd waiting { m_peer, POLLIN, 0 };
        int ready = ::poll(&waiting, 1, remaining(deadline));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready < 0)
            return std::unexpected(
                fmt::format("could not wait for the main process: {}", errno_text(errno)));
        if (ready == 0)
            return Message { Message::Kind::silence };

        iovec io { buffer.data(), buffer.size() };
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 4)];
        msghdr header {};
        header.msg_iov = &io;
        header.msg_iovlen = 1;
        header.msg_control = control;
        header.msg_controllen = sizeof(control);
        // SOCK_SEQPACKET keeps message boundaries, so one call takes one message; what does not
        // fit is dropped and flagged MSG_TRUNC. Received descriptors are close-on-exec from the
        // start.
        ssize_t got = ::recvmsg(m_peer, &header, MSG_CMSG_CLOEXEC);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0 && errno == ECONNRESET)
            return Message { Message::Kind::disconnected };
        if (got < 0)
            return std::unexpected(
                fmt::format("could not read from the main process: {}", errno_text(errno)));
        if (got == 0)
            return Message { Message::Kind::disconnected };

        // Descriptors that arrive are already open in this process, so they are collected whatever
        // the message type: one may become m_done, the others are closed below.
        std::vector<int> fds;
        for (auto* c = CMSG_FIRSTHDR(&header); c; c = CMSG_NXTHDR(&header, c)) {
            if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS)
                continue;
            std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
            for (std::size_t i = 0; i < count; ++i) {
                int fd = -1;
                std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof(int));
                fds.push_back(fd);
            }
        }
        wire::Header head;
        auto size = static_cast<std::size_t>(got);
        if (size >= sizeof(head))
            std::memcpy(&head, buffer.data(), sizeof(head));
        // Accepted only while m_done is empty and with exactly one descriptor. A second hello
        // falls through, has its descriptors closed and is reported as malformed, since
        // read_message() has no case for that type.
        if (head.type == wire::Type::hello && head.magic == wire::kMagic && fds.size() == 1
            && m_done < 0 && size == sizeof(head)) {
            m_done = fds[0];
            continue;
        }
        for (int fd : fds)
            ::close(fd);

        return wire::read_message(
            std::string_view(buffer.data(), size), header.msg_flags & (MSG_TRUNC | MSG_CTRUNC));
    }
}

std::expected<void, std::string> Server::answer_keep_alive()
{
    wire::Header answer { wire::kMagic, wire::Type::keep_alive_answer };
    // Does not block: with a full socket buffer the answer is dropped and still counts as success.
    // MSG_NOSIGNAL turns a vanished peer into an error return instead of SIGPIPE.
    if (::send(m_peer, &answer, sizeof(answer), MSG_NOSIGNAL | MSG_DONTWAIT) < 0 && errno != EAGAIN
        && errno != EINTR)
        return std::unexpected(
            fmt::format("could not answer the main process: {}", errno_text(errno)));
    return {};
}

// Releases the crashed process, whose signal handler polls the other end of this pipe. Call it
// once the process is no longer needed, because it then goes on to die. Without a hello there is
// no pipe and nothing happens.
void Server::answer_crash()
{
    if (m_done < 0)
        return;
    char done = 1;
    while (::write(m_done, &done, 1) < 0 && errno == EINTR) { }
    // The crashing side closed its own copy of the write end, so this close also wakes its poll()
    // if the byte could not be written.
    close_fd(m_done);
}

} // namespace platform::minidump
