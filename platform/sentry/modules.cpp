// Modules come from dl_iterate_phdr: the load bias, the PT_LOAD extents (the image's
// address range) and the PT_NOTE segments, already mapped, that hold the GNU build id. No
// file is read, so this also works for a binary that was replaced on disk since it started.
#include "platform/sentry/modules.hpp"

#include <elf.h>
#include <execinfo.h>
#include <fmt/core.h>
#include <link.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstring>
#include <optional>

namespace platform::sentry {

namespace {

std::string hex(std::span<const std::uint8_t> bytes)
{
    std::string out;
    out.reserve(bytes.size() * 2);
    for (auto byte : bytes)
        out += fmt::format("{:02x}", byte);
    return out;
}

std::size_t align4(std::size_t size)
{
    return (size + 3) & ~std::size_t(3);
}

std::optional<std::vector<std::uint8_t>> build_id_in_note(
    const std::uint8_t* data, std::size_t size)
{
    std::size_t offset = 0;
    while (offset + sizeof(ElfW(Nhdr)) <= size) {
        ElfW(Nhdr) header;
        std::memcpy(&header, data + offset, sizeof(header));
        std::size_t name_at = offset + sizeof(header);
        std::size_t desc_at = name_at + align4(header.n_namesz);
        std::size_t next = desc_at + align4(header.n_descsz);
        if (desc_at > size || desc_at + header.n_descsz > size)
            return std::nullopt;
        if (header.n_type == NT_GNU_BUILD_ID && header.n_namesz == 4
            && std::memcmp(data + name_at, "GNU", 4) == 0 && header.n_descsz > 0)
            return std::vector<std::uint8_t>(data + desc_at, data + desc_at + header.n_descsz);
        offset = next;
    }
    return std::nullopt;
}

std::string executable_path()
{
    std::array<char, PATH_MAX> buffer {};
    ssize_t length = readlink("/proc/self/exe", buffer.data(), buffer.size() - 1);
    return length > 0 ? std::string(buffer.data(), static_cast<std::size_t>(length))
                      : std::string();
}

int add_module(dl_phdr_info* info, std::size_t, void* data) noexcept
{
    auto* modules = static_cast<std::vector<DebugImage>*>(data);
    try {
        bool main_program = modules->empty(); // the first entry is always the executable
        std::string file = main_program ? executable_path()
                                        : std::string(info->dlpi_name ? info->dlpi_name : "");
        if (!file.starts_with('/'))
            return 0; // the vDSO has no file to symbolicate with
        std::uintptr_t low = UINTPTR_MAX, high = 0;
        std::optional<std::vector<std::uint8_t>> build_id;
        for (int i = 0; i < info->dlpi_phnum; ++i) {
            const auto& header = info->dlpi_phdr[i];
            std::uintptr_t start = info->dlpi_addr + header.p_vaddr;
            if (header.p_type == PT_LOAD) {
                low = std::min(low, start);
                high = std::max(high, start + header.p_memsz);
            } else if (header.p_type == PT_NOTE && !build_id) {
                build_id = build_id_in_note(
                    reinterpret_cast<const std::uint8_t*>(start), header.p_memsz);
            }
        }
        if (high <= low)
            return 0;
        DebugImage image { file, low, high - low, {}, {} };
        if (build_id) {
            image.code_id = hex(*build_id);
            image.debug_id = debug_id_from_build_id(*build_id);
        } else {
            // Without a build id the service cannot match a file; a nil id says so plainly.
            image.debug_id = "00000000-0000-0000-0000-000000000000";
        }
        modules->push_back(std::move(image));
    } catch (...) {
        return 1;
    }
    return 0;
}

} // namespace

std::string debug_id_from_build_id(std::span<const std::uint8_t> build_id)
{
    std::array<std::uint8_t, 16> id {};
    std::copy_n(build_id.begin(), std::min<std::size_t>(build_id.size(), 16), id.begin());
    std::reverse(id.begin(), id.begin() + 4);
    std::swap(id[4], id[5]);
    std::swap(id[6], id[7]);
    std::string text = hex(id);
    return fmt::format("{}-{}-{}-{}-{}", text.substr(0, 8), text.substr(8, 4), text.substr(12, 4),
        text.substr(16, 4), text.substr(20));
}

std::vector<DebugImage> loaded_modules()
{
    std::vector<DebugImage> modules;
    dl_iterate_phdr(add_module, &modules);
    return modules;
}

[[gnu::noinline]] std::vector<std::uintptr_t> capture_return_addresses(std::size_t max_frames)
{
    std::vector<void*> frames(max_frames + 2);
    int count = backtrace(frames.data(), static_cast<int>(frames.size()));
    std::vector<std::uintptr_t> addresses;
    // Frame 0 is inside this function, frame 1 in its caller, which wants to be left out too.
    for (int i = 2; i < count; ++i)
        addresses.push_back(reinterpret_cast<std::uintptr_t>(frames[static_cast<std::size_t>(i)]));
    return addresses;
}

} // namespace platform::sentry
