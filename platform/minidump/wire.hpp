// The messages between the crashing side and the reporter: one SOCK_SEQPACKET message each,
// a fixed header and the payload. Both ends are the same program, so the layout is ours.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "platform/minidump/minidump.hpp"

namespace platform::minidump::wire {

inline constexpr std::uint32_t kMagic = 0x4c4b4352;
inline constexpr std::uint32_t kCrashMagic = 0x43525348;

enum class Type : std::uint32_t {
    hello = 1, // carries the write end of the crashing side's answer pipe (SCM_RIGHTS)
    keep_alive = 2,
    keep_alive_answer = 3,
    scope = 4, // payload: a scope change
    crash = 5, // payload: CrashContext
};

struct Header {
    std::uint32_t magic = kMagic;
    Type type = Type::keep_alive;
};

struct SocketAddressBytes {
    sockaddr_un address {};
    socklen_t length = 0;
};

std::expected<SocketAddressBytes, std::string> to_sockaddr(const SocketAddress& address);

// What the reporter makes of one message (any but the hello, which carries a descriptor):
// its bytes as received, and whether the socket cut it short.
Server::Message read_message(std::string_view bytes, bool truncated);

} // namespace platform::minidump::wire
