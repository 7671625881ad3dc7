// The ELF modules loaded into this process and their identifiers, and stack traces of the
// calling thread, so that the service can symbolicate addresses with the matching files.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "platform/sentry/event.hpp"

namespace platform::sentry {

// Every loaded module with a file name (the main executable under its real path), in load
// order. Safe to call from any thread.
std::vector<DebugImage> loaded_modules();

// The debug id the service derives from a GNU build id: its first 16 bytes (zero-padded when
// shorter) as a little-endian GUID, e.g. "4247301c-14f1-5421-53a8-a777f6cdb3a2".
std::string debug_id_from_build_id(std::span<const std::uint8_t> build_id);

// The calling thread's return addresses, innermost first, starting at the frame that called
// the function which called this one (the capture itself is left out).
std::vector<std::uintptr_t> capture_return_addresses(std::size_t max_frames = 256);

} // namespace platform::sentry
