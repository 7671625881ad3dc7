// write_minidump(): suspend every thread (ptrace seize + interrupt, released by Suspension's
// destructor) -> registers, names and the maps -> the memory to keep (stacks, code around the
// instruction pointer, memory around the faulting address), merged into disjoint blocks ->
// modules with their build ids read from the process's memory -> the file: header, a fixed
// directory, then each stream appended at an 8-byte boundary. Readers reject overlapping
// memory or module ranges and duplicate streams, so each is produced once and disjoint.
#include <cpuid.h>
#include <elf.h>
#include <fmt/core.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/uio.h>
#include <sys/user.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <ucontext.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <set>

#include "platform/minidump/format.hpp"
#include "platform/minidump/minidump.hpp"

namespace platform::minidump {

namespace {

namespace md = format;

// Memory::read() splits failed reads at multiples of this size, and build_id_from_memory() rounds
// segment addresses down to it.
constexpr std::uint64_t kPage = 4096;
// Upper bounds on the stack bytes kept per thread. stack_range() counts them from just below the
// stack pointer, so a thread near the base of its stack contributes less.
constexpr std::uint64_t kCrashingStack = 128 * 1024;
constexpr std::uint64_t kOtherStack = 32 * 1024;
// Total width of the window around() cuts, half of it before the address and half after.
constexpr std::uint64_t kAroundCrash = 256;
// The directory's size is fixed before any stream is known, because every offset handed out later
// lies behind it. write_minidump() fills 14 of these 16 slots; stream() drops what would not fit,
// so adding more than two streams means raising this.
constexpr std::size_t kDirectorySlots = 16;

// Reads until the stream ends instead of asking for the size first, since files under /proc report
// a size of 0. A file that cannot be opened gives an empty string, the same as an empty file, so
// callers cannot tell the two apart.
std::string read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// One line of /proc/PID/maps. The addresses are half-open: end is the first byte after the
// mapping.
struct Mapping {
    std::uint64_t start = 0, end = 0, offset = 0, inode = 0;
    bool readable = false, writable = false, executable = false, shared = false;
    std::string path;
};

// Expects digits without a 0x prefix, stops at the first character that is not a hex digit, and
// gives 0 when there is none.
std::uint64_t hex(std::string_view text)
{
    std::uint64_t value = 0;
    std::from_chars(text.data(), text.data() + text.size(), value, 16);
    return value;
}

// Keeps the kernel's order, which is ascending by address; find_modules() depends on it to see the
// mappings of one file next to each other. Lines that do not parse are left out.
std::vector<Mapping> parse_maps(std::string_view text)
{
    std::vector<Mapping> maps;
    while (!text.empty()) {
        auto end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        // start-end perms offset dev inode [path]
        std::vector<std::string_view> fields;
        std::size_t at = 0;
        // Only the first five fields are split at spaces, so a path that contains spaces stays
        // whole. Afterwards `at` points behind the space that follows the inode.
        while (fields.size() < 5 && at < line.size()) {
            auto space = line.find(' ', at);
            fields.push_back(line.substr(at, space - at));
            at = space == std::string_view::npos ? line.size() : space + 1;
        }
        // Guards the indexing below: four permission characters are read from fields[1], and
        // fields[4] must exist.
        if (fields.size() < 5 || fields[1].size() < 4)
            continue;
        Mapping map;
        auto dash = fields[0].find('-');
        map.start = hex(fields[0].substr(0, dash));
        map.end = hex(fields[0].substr(dash + 1));
        map.readable = fields[1][0] == 'r';
        map.writable = fields[1][1] == 'w';
        map.executable = fields[1][2] == 'x';
        map.shared = fields[1][3] == 's';
        map.offset = hex(fields[2]);
        std::from_chars(fields[4].data(), fields[4].data() + fields[4].size(), map.inode);
        // The path is preceded by a run of padding spaces. An anonymous mapping has nothing after
        // them and keeps an empty path, which find_modules() tests for.
        auto path_start = line.find_first_not_of(' ', at);
        if (path_start != std::string_view::npos)
            map.path = std::string(line.substr(path_start));
        maps.push_back(std::move(map));
    }
    return maps;
}

// The result points into `maps`, so it is valid only while that vector is left unchanged. Null
// means the address lies in no mapping.
const Mapping* find_mapping(const std::vector<Mapping>& maps, std::uint64_t address)
{
    for (const auto& map : maps) {
        if (address >= map.start && address < map.end)
            return &map;
    }
    return nullptr;
}

// Reads the target's memory; what cannot be read comes back as zeros.
class Memory {
public:
    explicit Memory(pid_t pid)
        : m_pid(pid)
    {
    }
    // True only when every byte was copied. On false the buffer is still fully written, with zeros
    // in the gaps, so the stack copy can ignore the result while the ELF parsing has to check it.
    bool read(std::uint64_t address, void* out, std::size_t size) const
    {
        if (read_once(address, out, size))
            return true;
        // Part of the range may be unmapped: page by page, zeros where it fails.
        bool all = true;
        auto* bytes = static_cast<std::uint8_t*>(out);
        std::size_t done = 0;
        while (done < size) {
            std::uint64_t here = address + done;
            // The first chunk ends at the next page boundary and later ones cover whole pages,
            // because readability changes only from page to page. For address 0x1ff0 and size 0x30
            // the chunks are 0x10 and then 0x20 bytes.
            std::size_t chunk = std::min<std::size_t>(size - done, kPage - here % kPage);
            if (!read_once(here, bytes + done, chunk)) {
                std::memset(bytes + done, 0, chunk);
                all = false;
            }
            done += chunk;
        }
        return all;
    }

private:
    bool read_once(std::uint64_t address, void* out, std::size_t size) const
    {
        iovec local { out, size };
        iovec remote { reinterpret_cast<void*>(address), size };
        // The call may copy less than was asked for and return that shorter count. This counts as
        // failure here, and read() then finds out which pages are missing.
        return ::process_vm_readv(m_pid, &local, 1, &remote, 1, 0) == static_cast<ssize_t>(size);
    }
    pid_t m_pid;
};

// Every thread of a process held in a ptrace stop; all are released when this goes.
class Suspension {
public:
    // ptrace ties a tracee to the thread that attached it, so this object must be created, used
    // and destroyed on one and the same thread. Threads that cannot be held are simply absent from
    // threads().
    explicit Suspension(pid_t pid)
    {
        // Threads may start while we attach: read the list again until nothing is new.
        std::set<pid_t> tried;
        for (int round = 0; round < 10; ++round) {
            bool found_new = false;
            for (pid_t tid : list_threads(pid)) {
                if (!tried.insert(tid).second)
                    continue;
                found_new = true;
                attach(tid);
            }
            if (!found_new)
                break;
        }
        // The main thread, whose id equals the pid, comes first and the others follow by ascending
        // id. With pid 500 the ids 502, 37, 500 become 500, 37, 502.
        std::sort(m_threads.begin(), m_threads.end(), [pid](const Attached& a, const Attached& b) {
            return (a.tid == pid) != (b.tid == pid) ? a.tid == pid : a.tid < b.tid;
        });
    }
    // A copy would detach the same threads a second time when it goes.
    Suspension(const Suspension&) = delete;
    Suspension& operator=(const Suspension&) = delete;
    ~Suspension()
    {
        // The last argument of PTRACE_DETACH is the signal to deliver as the thread continues; 0
        // delivers none.
        for (const auto& thread : m_threads)
            ::ptrace(PTRACE_DETACH, thread.tid, nullptr,
                reinterpret_cast<void*>(static_cast<long>(thread.resume_signal)));
    }

    struct Attached {
        pid_t tid = 0;
        int resume_signal = 0; // a signal that arrived during the stop, given back on release
    };
    const std::vector<Attached>& threads() const { return m_threads; }

private:
    // An empty result stands for a task directory that could not be opened, which happens when the
    // process is gone.
    static std::vector<pid_t> list_threads(pid_t pid)
    {
        std::vector<pid_t> tids;
        std::string path = fmt::format("/proc/{}/task", pid);
        DIR* dir = ::opendir(path.c_str());
        if (!dir)
            return tids;
        while (auto* entry = ::readdir(dir)) {
            pid_t tid = 0;
            std::string_view name(entry->d_name);
            auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), tid);
            // The whole name has to be a number, which filters out the "." and ".." entries.
            if (error == std::errc() && end == name.data() + name.size() && tid > 0)
                tids.push_back(tid);
        }
        ::closedir(dir);
        return tids;
    }

    // PTRACE_SEIZE only makes this process the tracer and does not stop the thread. The interrupt
    // requests the stop, and the wait is what confirms it; registers can be read only after that.
    void attach(pid_t tid)
    {
        if (::ptrace(PTRACE_SEIZE, tid, nullptr, nullptr) != 0)
            return; // gone already, or not ours to trace
        ::ptrace(PTRACE_INTERRUPT, tid, nullptr, nullptr);
        int status = 0;
        while (true) {
            // __WALL makes the wait cover threads made with clone(), whatever signal they report
            // their end with.
            pid_t got = ::waitpid(tid, &status, __WALL);
            if (got == tid)
                break;
            // Only an interrupted wait is repeated. Other errors mean there is no such thread to
            // wait for any more.
            if (got < 0 && errno != EINTR)
                return;
        }
        if (!WIFSTOPPED(status))
            return; // the thread ended meanwhile
        Attached attached { tid, 0 };
        // The stop asked for above carries PTRACE_EVENT_STOP in the bits over the 16-bit wait
        // status. If a signal got there first, those bits are 0: status 0x0b7f gives WSTOPSIG 11,
        // and that signal would be lost if the destructor did not pass it on.
        if ((status >> 16) != PTRACE_EVENT_STOP)
            attached.resume_signal = WSTOPSIG(status); // a signal stop: deliver it later
        m_threads.push_back(attached);
    }

    std::vector<Attached> m_threads;
};

// The file as it grows: every blob starts at an 8-byte boundary.
class Builder {
public:
    // Reserves the header and the directory as zeros. finish() fills them in once the positions of
    // all streams are known.
    Builder() { m_bytes.resize(sizeof(md::Header) + kDirectorySlots * sizeof(md::Directory)); }
    std::uint32_t append(const void* data, std::size_t size)
    {
        // Rounds up to a multiple of 8 and zero-fills the gap: at 13 bytes the next blob starts at
        // (13 + 7) & ~7 = 16. The returned offset counts from the start of the file and stays
        // valid as the file grows, which a pointer into m_bytes would not.
        m_bytes.resize((m_bytes.size() + 7) & ~std::size_t(7));
        auto rva = static_cast<std::uint32_t>(m_bytes.size());
        m_bytes.append(static_cast<const char*>(data), size);
        return rva;
    }
    // Copies the object's raw bytes, so T must be a plain struct laid out exactly as the file
    // format wants it.
    template <typename T>
    md::LocationDescriptor append_struct(const T& value)
    {
        return { sizeof(T), append(&value, sizeof(T)) };
    }
    // A 32-bit count with the entries right behind it. An empty vector still yields the 4-byte
    // count.
    template <typename T>
    md::LocationDescriptor append_list(const std::vector<T>& entries)
    {
        auto count = static_cast<std::uint32_t>(entries.size());
        auto rva = append(&count, sizeof(count));
        // Goes past append() on purpose: its alignment would put 4 bytes of padding between the
        // count and the first entry, and readers would find the entries shifted.
        m_bytes.append(reinterpret_cast<const char*>(entries.data()), entries.size() * sizeof(T));
        return { static_cast<std::uint32_t>(sizeof(count) + entries.size() * sizeof(T)), rva };
    }
    // A length-prefixed UTF-16 string; the length excludes the terminating zero.
    std::uint32_t append_string(std::string_view utf8)
    {
        std::u16string units;
        // The limit is tested before each character, so a surrogate pair that begins at unit 1023
        // still goes in whole and makes 1025 units.
        for (std::size_t i = 0; i < utf8.size() && units.size() < 1024;) {
            auto c = static_cast<unsigned char>(utf8[i]);
            // U+FFFD, the replacement character, stays in place for a byte that cannot start a
            // sequence and for a sequence cut off by the end of the text.
            char32_t point = 0xfffd;
            std::size_t length = c < 0x80 ? 1
                : (c >> 5) == 6           ? 2
                : (c >> 4) == 14          ? 3
                : (c >> 3) == 30          ? 4
                                          : 1;
            if (length == 1 && c < 0x80)
                point = c;
            else if (length > 1 && i + length <= utf8.size()) {
                // The mask strips the length bits from the lead byte, then each following byte
                // adds six bits. For C3 A9: 0xc3 & 0x1f = 3, and (3 << 6) | 0x29 = 0xe9, which is
                // U+00E9.
                point = c & (0x7f >> length);
                for (std::size_t k = 1; k < length; ++k)
                    point = (point << 6) | (static_cast<unsigned char>(utf8[i + k]) & 0x3f);
            }
            i += length;
            if (point >= 0x10000) {
                // Code points above the 16-bit range become a surrogate pair. U+1F600 leaves
                // 0xf600, whose upper bits give 0xd83d and whose lower ten bits give 0xde00.
                point -= 0x10000;
                units.push_back(static_cast<char16_t>(0xd800 + (point >> 10)));
                units.push_back(static_cast<char16_t>(0xdc00 + (point & 0x3ff)));
            } else {
                units.push_back(static_cast<char16_t>(point));
            }
        }
        // Counts bytes, not units, and is taken before the terminating zero is added.
        auto length = static_cast<std::uint32_t>(units.size() * 2);
        auto rva = append(&length, sizeof(length));
        units.push_back(0);
        // Appended directly so the text follows its length without an alignment gap.
        m_bytes.append(reinterpret_cast<const char*>(units.data()), units.size() * 2);
        return rva;
    }
    // Overwrites bytes that are already in the file, so the range from rva to rva + sizeof(T) must
    // have been appended or reserved before.
    template <typename T>
    void write_at(std::uint32_t rva, const T& value)
    {
        std::memcpy(m_bytes.data() + rva, &value, sizeof(T));
    }
    // Only notes where the stream lies; its data must have been appended already. Entries get
    // directory slots in the order of these calls.
    void stream(std::uint32_t type, md::LocationDescriptor location)
    {
        if (m_streams.size() < kDirectorySlots)
            m_streams.push_back({ type, location });
    }
    // Must be the last call on the builder, since it moves the bytes out. The header announces all
    // 16 slots, used or not.
    std::string finish()
    {
        md::Header header;
        header.stream_count = kDirectorySlots;
        header.stream_directory_rva = sizeof(md::Header);
        header.time_date_stamp = static_cast<std::uint32_t>(std::time(nullptr));
        write_at(0, header);
        for (std::size_t i = 0; i < kDirectorySlots; ++i) {
            md::Directory entry; // unused slots stay type 0 with no data
            if (i < m_streams.size())
                entry = m_streams[i];
            write_at(
                static_cast<std::uint32_t>(sizeof(md::Header) + i * sizeof(md::Directory)), entry);
        }
        return std::move(m_bytes);
    }

private:
    std::string m_bytes;
    std::vector<md::Directory> m_streams;
};

// Takes the registers from the copied signal frame. That frame has no ds or es, so these two keep
// their defaults.
md::ContextAmd64 context_from_crash(const CrashContext& crash)
{
    md::ContextAmd64 context;
    const auto* g = crash.gregs;
    context.context_flags = md::kContextControl | md::kContextInteger | md::kContextSegments
        | md::kContextFloatingPoint;
    context.r8 = g[REG_R8], context.r9 = g[REG_R9], context.r10 = g[REG_R10];
    context.r11 = g[REG_R11], context.r12 = g[REG_R12], context.r13 = g[REG_R13];
    context.r14 = g[REG_R14], context.r15 = g[REG_R15], context.rdi = g[REG_RDI];
    context.rsi = g[REG_RSI], context.rbp = g[REG_RBP], context.rbx = g[REG_RBX];
    context.rdx = g[REG_RDX], context.rax = g[REG_RAX], context.rcx = g[REG_RCX];
    context.rsp = g[REG_RSP], context.rip = g[REG_RIP];
    context.eflags = static_cast<std::uint32_t>(g[REG_EFL]);
    // One 64-bit slot packs four 16-bit selectors: cs lowest, then gs, fs and ss. The value
    // 0x002b000000000033 gives cs 0x33, gs 0, fs 0 and ss 0x2b.
    std::uint64_t segments = g[REG_CSGSFS];
    context.cs = static_cast<std::uint16_t>(segments);
    context.gs = static_cast<std::uint16_t>(segments >> 16);
    context.fs = static_cast<std::uint16_t>(segments >> 32);
    if (crash.uc_flags & 0x2) // UC_SIGCONTEXT_SS: the kernel saved ss there too
        context.ss = static_cast<std::uint16_t>(segments >> 48);
    if (crash.has_fpregs) {
        std::memcpy(context.flt_save, crash.fpregs, sizeof(context.flt_save));
        // The FXSAVE image holds MXCSR at byte 24. The context stores it a second time in a field
        // of its own, and both must agree.
        std::memcpy(&context.mx_csr, crash.fpregs + 24, sizeof(context.mx_csr));
    }
    return context;
}

// The thread must be in a stop held by Suspension, otherwise ptrace refuses. Without general
// registers there is no context at all; if only the floating-point set fails, those fields stay at
// their defaults.
std::optional<md::ContextAmd64> context_from_ptrace(pid_t tid)
{
    user_regs_struct regs {};
    iovec io { &regs, sizeof(regs) };
    if (::ptrace(PTRACE_GETREGSET, tid, reinterpret_cast<void*>(NT_PRSTATUS), &io) != 0)
        return std::nullopt;
    md::ContextAmd64 context;
    context.context_flags = md::kContextControl | md::kContextInteger | md::kContextSegments
        | md::kContextFloatingPoint;
    context.rax = regs.rax, context.rcx = regs.rcx, context.rdx = regs.rdx;
    context.rbx = regs.rbx, context.rsp = regs.rsp, context.rbp = regs.rbp;
    context.rsi = regs.rsi, context.rdi = regs.rdi, context.r8 = regs.r8;
    context.r9 = regs.r9, context.r10 = regs.r10, context.r11 = regs.r11;
    context.r12 = regs.r12, context.r13 = regs.r13, context.r14 = regs.r14;
    context.r15 = regs.r15, context.rip = regs.rip;
    context.eflags = static_cast<std::uint32_t>(regs.eflags);
    context.cs = static_cast<std::uint16_t>(regs.cs),
    context.ds = static_cast<std::uint16_t>(regs.ds);
    context.es = static_cast<std::uint16_t>(regs.es),
    context.fs = static_cast<std::uint16_t>(regs.fs);
    context.gs = static_cast<std::uint16_t>(regs.gs),
    context.ss = static_cast<std::uint16_t>(regs.ss);
    user_fpregs_struct fp {};
    iovec fp_io { &fp, sizeof(fp) };
    if (::ptrace(PTRACE_GETREGSET, tid, reinterpret_cast<void*>(NT_PRFPREG), &fp_io) == 0) {
        // The kernel's floating-point structure is the same FXSAVE image the dump stores, so it
        // can be copied as a block.
        static_assert(sizeof(fp) == sizeof(context.flt_save));
        std::memcpy(context.flt_save, &fp, sizeof(fp));
        context.mx_csr = fp.mxcsr;
    }
    return context;
}

// Half-open like Mapping. A range whose end is not above its start means "nothing", and request(),
// blank() and descriptor() all treat it that way.
struct Range {
    std::uint64_t start = 0, end = 0;
};

// The part of [rsp - red zone, ...) worth keeping: up to `cap` bytes, inside rsp's mapping.
Range stack_range(const std::vector<Mapping>& maps, std::uint64_t rsp, std::uint64_t cap)
{
    // A stack pointer outside any readable mapping, as a stack overflow can leave it, gives an
    // empty range. The thread is then listed without stack memory.
    const Mapping* map = find_mapping(maps, rsp);
    if (!map || !map->readable)
        return {};
    // The x86-64 ABI lets a function use the 128 bytes below rsp without moving it, so live data
    // may lie there. The start is also aligned down to 16: rsp 0x7ffd1238 gives 0x7ffd11b8 and
    // then 0x7ffd11b0.
    std::uint64_t start = std::max(map->start, (rsp - 128) & ~std::uint64_t(15));
    return { start, std::min(map->end, start + cap) };
}

// The window slides instead of shrinking when the address is close to the start of its mapping.
// With a mapping from 0x1000, address 0x1010 gives 0x1000 to 0x1100, while one deep inside, say
// 0x5000, gives 0x4f80 to 0x5080.
Range around(const std::vector<Mapping>& maps, std::uint64_t address)
{
    // A fault address that is not mapped, such as one near null, has no memory to show and gives
    // an empty range.
    const Mapping* map = find_mapping(maps, address);
    if (!map || !map->readable)
        return {};
    std::uint64_t start = address - std::min(address - map->start, kAroundCrash / 2);
    return { start, std::min(map->end, start + kAroundCrash) };
}

// Disjoint blocks of memory copied into the file; any requested range can be found in one.
// Blanked ranges are zeros in every block that reaches them.
class MemoryBlocks {
public:
    // Ranges may overlap and come in any order, but all have to be registered before write(), as
    // do those for blank().
    void request(Range range)
    {
        if (range.end > range.start)
            m_requested.push_back(range);
    }
    void blank(Range range)
    {
        if (range.end > range.start)
            m_blanked.push_back(range);
    }
    // Call once, before descriptor() and list(), which only know the blocks made here.
    void write(Builder& builder, const Memory& memory)
    {
        std::sort(m_requested.begin(), m_requested.end(),
            [](Range a, Range b) { return a.start < b.start; });
        for (auto range : m_requested) {
            // After sorting, only the last block can touch the next range. Adjacent ranges are
            // joined too: 0x1000-0x1100, 0x1080-0x1200 and 0x1200-0x1300 become one block
            // 0x1000-0x1300.
            if (!m_blocks.empty() && range.start <= m_blocks.back().range.end)
                m_blocks.back().range.end = std::max(m_blocks.back().range.end, range.end);
            else
                m_blocks.push_back({ range, 0 });
        }
        std::string bytes;
        for (auto& block : m_blocks) {
            bytes.assign(block.range.end - block.range.start, '\0');
            // The result is ignored because unreadable pages arrive as zeros. The block keeps its
            // full length, so addresses and file offsets continue to line up.
            memory.read(block.range.start, bytes.data(), bytes.size());
            for (auto hidden : m_blanked) {
                // Only the overlap is cleared. A hidden range 0x1f00-0x2100 in a block
                // 0x1000-0x2000 zeroes 0x100 bytes at offset 0xf00. This happens before the
                // append, so the hidden bytes never enter the file.
                std::uint64_t from = std::max(hidden.start, block.range.start);
                std::uint64_t to = std::min(hidden.end, block.range.end);
                if (from < to)
                    std::memset(bytes.data() + (from - block.range.start), 0, to - from);
            }
            block.rva = builder.append(bytes.data(), bytes.size());
        }
    }
    md::MemoryDescriptor descriptor(Range range) const
    {
        // Merging only widens ranges, so a requested range lies entirely within one block. With a
        // block at 0x1000 stored at offset 0x400, the range 0x1080-0x1100 gets offset 0x480 and
        // size 0x80. An empty range gets a descriptor without data.
        for (const auto& block : m_blocks) {
            if (range.end > range.start && range.start >= block.range.start
                && range.end <= block.range.end)
                return { range.start,
                    { static_cast<std::uint32_t>(range.end - range.start),
                        static_cast<std::uint32_t>(
                            block.rva + (range.start - block.range.start)) } };
        }
        return { range.start, {} };
    }
    std::vector<md::MemoryDescriptor> list() const
    {
        std::vector<md::MemoryDescriptor> all;
        for (const auto& block : m_blocks)
            all.push_back({ block.range.start,
                { static_cast<std::uint32_t>(block.range.end - block.range.start), block.rva } });
        return all;
    }

private:
    struct Block {
        Range range;
        std::uint32_t rva;
    };
    std::vector<Range> m_requested;
    std::vector<Range> m_blanked;
    std::vector<Block> m_blocks;
};

// Reads the mapped image rather than the file on disk, so it also works for the vdso, which has no
// file, and for a file replaced since it was loaded. An empty result means no build id was found.
std::vector<std::uint8_t> build_id_from_memory(const Memory& memory, std::uint64_t base)
{
    Elf64_Ehdr header {};
    // The limit on e_phnum bounds the allocation below, and e_phentsize must match because the
    // table is read straight into an array of Elf64_Phdr.
    if (!memory.read(base, &header, sizeof(header))
        || std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_phnum > 256
        || header.e_phentsize != sizeof(Elf64_Phdr))
        return {};
    std::vector<Elf64_Phdr> headers(header.e_phnum);
    if (!memory.read(base + header.e_phoff, headers.data(), headers.size() * sizeof(Elf64_Phdr)))
        return {};
    // The offset-0 mapping holds the first loadable segment.
    std::uint64_t first = UINT64_MAX;
    for (const auto& ph : headers) {
        if (ph.p_type == PT_LOAD)
            first = std::min(first, ph.p_vaddr & ~(kPage - 1));
    }
    if (first == UINT64_MAX)
        return {};
    // The distance between the addresses in the program headers and those in the process. A
    // position-independent file with first = 0 gets its base as bias; one linked at 0x400000 and
    // loaded there gets 0.
    std::uint64_t bias = base - first;
    for (const auto& ph : headers) {
        // Caps the buffer made for a note segment, whose size comes from the target's memory. One
        // that is larger is skipped and the search goes on.
        if (ph.p_type != PT_NOTE || ph.p_memsz > 64 * 1024)
            continue;
        std::string notes(ph.p_memsz, '\0');
        if (!memory.read(bias + ph.p_vaddr, notes.data(), notes.size()))
            continue;
        std::size_t at = 0;
        while (at + sizeof(Elf64_Nhdr) <= notes.size()) {
            Elf64_Nhdr note {};
            std::memcpy(&note, notes.data() + at, sizeof(note));
            std::size_t name_at = at + sizeof(note);
            // Name and descriptor are each padded to 4 bytes. For a 4-byte name and a 20-byte id
            // in a note at 0, the name is at 12, the descriptor at 16 and the next note at 36.
            std::size_t desc_at = name_at + ((note.n_namesz + 3) & ~3u);
            std::size_t next = desc_at + ((note.n_descsz + 3) & ~3u);
            // A note that claims to reach past the segment ends the walk before its name or
            // descriptor is touched.
            if (next > notes.size())
                break;
            // The name size of 4 counts the terminating zero, and the comparison covers that byte
            // as well.
            if (note.n_type == NT_GNU_BUILD_ID && note.n_namesz == 4
                && std::memcmp(notes.data() + name_at, "GNU", 4) == 0 && note.n_descsz > 0)
                return { notes.begin() + static_cast<std::ptrdiff_t>(desc_at),
                    notes.begin() + static_cast<std::ptrdiff_t>(desc_at + note.n_descsz) };
            at = next;
        }
    }
    return {};
}

// The kernel adds this suffix in the maps when the file was unlinked while mapped. Dropping it
// keeps the module's name equal to the path it was loaded from.
std::string_view without_deleted(std::string_view path)
{
    constexpr std::string_view kDeleted = " (deleted)";
    return path.ends_with(kDeleted) ? path.substr(0, path.size() - kDeleted.size()) : path;
}

// ELF files mapped with code: a module starts at a file's offset-0 mapping and takes the
// following mappings of the same file (and the unnamed padding between them).
std::vector<DumpedModule> find_modules(
    const std::vector<Mapping>& maps, const Memory& memory, std::uint64_t vdso, std::uint64_t entry)
{
    std::vector<DumpedModule> modules;
    for (std::size_t i = 0; i < maps.size(); ++i) {
        const auto& first = maps[i];
        // The vdso comes from the kernel and has no file path, so the test below would drop it. A
        // vdso of 0 means the auxiliary vector had no such entry.
        if (first.start == vdso && vdso != 0) {
            modules.push_back({ "linux-gate.so", first.start, first.end - first.start,
                build_id_from_memory(memory, first.start) });
            continue;
        }
        if (first.offset != 0 || !first.path.starts_with('/') || first.path.starts_with("/dev/"))
            continue;
        std::uint64_t end = first.end;
        bool code = first.executable;
        std::size_t j = i + 1;
        for (; j < maps.size(); ++j) {
            const auto& next = maps[j];
            bool same_file = next.path == first.path && next.inode == first.inode;
            // Inaccessible unnamed gaps between segments do not end the module. They do not move
            // `end` either, so padding behind the last segment is not counted in the size.
            bool padding
                = next.path.empty() && !next.readable && !next.writable && !next.executable;
            if (!same_file && !padding)
                break;
            if (same_file) {
                if (next.offset == 0)
                    break; // the same file mapped again
                end = next.end;
                code = code || next.executable;
            }
        }
        char magic[SELFMAG] {};
        // Data files, fonts or archives can be mapped from offset 0 too; executable pages and the
        // ELF magic tell a module apart. On rejection `i` is not advanced past the group, and its
        // later mappings are passed over by their nonzero offset.
        if (!code || end - first.start < kPage || !memory.read(first.start, magic, SELFMAG)
            || std::memcmp(magic, ELFMAG, SELFMAG) != 0)
            continue;
        modules.push_back({ std::string(without_deleted(first.path)), first.start,
            end - first.start, build_id_from_memory(memory, first.start) });
        // The loop's own increment then continues at j, the first mapping that is not part of this
        // module. This keeps module ranges disjoint.
        i = j - 1;
    }
    // Readers take the first module for the main executable.
    auto main = std::find_if(modules.begin(), modules.end(),
        [entry](const DumpedModule& m) { return entry >= m.base && entry < m.base + m.size; });
    // The rotation moves the module that holds the entry point to the front and keeps the order of
    // the others: a, b, main, c becomes main, a, b, c.
    if (main != modules.end())
        std::rotate(modules.begin(), main, main + 1);
    return modules;
}

// The vector is a run of 16-byte pairs of type and value. An incomplete pair at the end is
// ignored, and a repeated type keeps its last value.
std::map<std::uint64_t, std::uint64_t> parse_auxv(const std::string& bytes)
{
    std::map<std::uint64_t, std::uint64_t> values;
    for (std::size_t at = 0; at + 16 <= bytes.size(); at += 16) {
        std::uint64_t pair[2];
        std::memcpy(pair, bytes.data() + at, sizeof(pair));
        values[pair[0]] = pair[1];
    }
    return values;
}

std::string value_of(std::string_view text, std::string_view key)
{
    // "key<tabs>: value" lines, as in /proc/cpuinfo; the first match wins.
    std::size_t at = 0;
    while (at < text.size()) {
        auto end = text.find('\n', at);
        std::string_view line = text.substr(at, end - at);
        at = end == std::string_view::npos ? text.size() : end + 1;
        auto colon = line.find(':');
        if (colon == std::string_view::npos)
            continue;
        std::string_view name = line.substr(0, colon);
        while (!name.empty() && (name.back() == ' ' || name.back() == '\t'))
            name.remove_suffix(1);
        // The whole name must match, so "model" does not pick up the "model name" line.
        if (name != key)
            continue;
        std::string_view value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ')
            value.remove_prefix(1);
        return std::string(value);
    }
    return {};
}

// Gives 0 for text that does not start with a digit, including the empty string value_of() returns
// for an absent key.
unsigned number(std::string_view text)
{
    unsigned value = 0;
    std::from_chars(text.data(), text.data() + text.size(), value);
    return value;
}

// The cpuid instruction and uname() describe the machine this code runs on, which is the right one
// because the reporter runs on the same machine as the crashed process.
md::LocationDescriptor write_system_info(Builder& builder, const std::string& cpuinfo)
{
    md::SystemInfo info;
    info.processor_level = static_cast<std::uint16_t>(number(value_of(cpuinfo, "cpu family")));
    // Model in the high byte, stepping in the low one: model 158 and stepping 10 give 0x9e0a.
    info.processor_revision = static_cast<std::uint16_t>(
        (number(value_of(cpuinfo, "model")) << 8) | (number(value_of(cpuinfo, "stepping")) & 0xff));
    unsigned processors = 0;
    // The first search has no newline in front because the text begins with this key. The later
    // ones demand the start of a line, so the word inside another line is not counted.
    for (std::size_t at = cpuinfo.find("processor"); at != std::string::npos;
         at = cpuinfo.find("\nprocessor", at + 1))
        ++processors;
    // The field is a single byte, so larger machines are reported as 255.
    info.number_of_processors = static_cast<std::uint8_t>(std::min(processors, 255u));
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (__get_cpuid(0, &eax, &ebx, &ecx, &edx)) {
        // CPUID spells the vendor name in the order ebx, edx, ecx.
        info.vendor_id[0] = ebx, info.vendor_id[1] = edx, info.vendor_id[2] = ecx;
    }
    if (__get_cpuid(1, &eax, &ebx, &ecx, &edx)) {
        info.version_information = eax;
        info.feature_information = edx;
    }
    if (__get_cpuid(0x80000001, &eax, &ebx, &ecx, &edx))
        info.amd_extended_cpu_features = ebx;
    utsname names {};
    std::string csd;
    if (::uname(&names) == 0) {
        unsigned parts[3] {};
        const char* at = names.release;
        const char* end = at + std::strlen(at);
        // Reads up to three numbers separated by dots and stops at anything else:
        // "6.8.0-45-generic" gives 6, 8, 0, and "5.15" leaves the third at 0.
        for (int k = 0; k < 3 && at < end; ++k) {
            at = std::from_chars(at, end, parts[k]).ptr;
            if (at < end && *at == '.')
                ++at;
            else
                break;
        }
        info.major_version = parts[0], info.minor_version = parts[1], info.build_number = parts[2];
        csd = fmt::format(
            "{} {} {} {}", names.sysname, names.release, names.version, names.machine);
    }
    // The struct is appended first to fix its place, then written again there once the offset of
    // the version string is known.
    auto location = builder.append_struct(info);
    info.csd_version_rva = builder.append_string(csd);
    builder.write_at(location.rva, info);
    return location;
}

// Field `n` (counted from 1 as in proc(5)) of /proc/PID/stat, 0 when absent.
auto stat_fields(pid_t pid)
{
    std::string stat = read_file(fmt::format("/proc/{}/stat", pid));
    std::vector<std::uint64_t> values;
    // Field 2 is the program's name in parentheses and may itself contain spaces or parentheses,
    // so counting starts behind the last one. In "42 (a b) c) S 1" the rest is "S 1", which makes
    // values[0] field 3.
    auto close = stat.rfind(')');
    if (close != std::string::npos && close + 2 < stat.size()) {
        std::string_view rest = std::string_view(stat).substr(close + 2);
        while (!rest.empty()) {
            auto space = rest.find(' ');
            auto text = rest.substr(0, space);
            std::uint64_t value = 0;
            // Fields that are not unsigned numbers, such as the state letter or a negative value,
            // become 0 but still take their place, so the numbering holds.
            std::from_chars(text.data(), text.data() + text.size(), value);
            values.push_back(value);
            rest = space == std::string_view::npos ? std::string_view() : rest.substr(space + 1);
        }
    }
    // The closure owns the values, so it stays usable after this function returns and reflects the
    // moment the file was read.
    return [values = std::move(values)](int n) {
        auto at = static_cast<std::size_t>(n - 3);
        return n >= 3 && at < values.size() ? values[at] : std::uint64_t(0);
    };
}

// The process's environment strings and what the auxiliary vector points to (the executable's
// name, the platform strings, the random bytes that seed stack protection): never in a dump,
// though the main thread's stack block reaches them.
std::vector<Range> private_ranges(
    pid_t pid, const Memory& memory, std::map<std::uint64_t, std::uint64_t>& auxv)
{
    auto field = stat_fields(pid);
    // Both fields are 0 when the file could not be read, and blank() ignores the resulting empty
    // range.
    std::vector<Range> ranges { { field(50), field(51) } }; // env_start, env_end
    auto string_at = [&](std::uint64_t address) {
        if (address == 0)
            return;
        // Bounds the search for the end of the string. Unreadable parts come back as zeros, so
        // strnlen() stops there at the latest.
        char buffer[4096];
        memory.read(address, buffer, sizeof(buffer));
        ranges.push_back({ address, address + ::strnlen(buffer, sizeof(buffer)) });
    };
    // operator[] adds a 0 for a type the vector lacks, which is why the map is not const;
    // string_at() skips address 0.
    string_at(auxv[AT_EXECFN]);
    string_at(auxv[AT_PLATFORM]);
    string_at(auxv[AT_BASE_PLATFORM]);
    if (auxv[AT_RANDOM] != 0)
        ranges.push_back({ auxv[AT_RANDOM], auxv[AT_RANDOM] + 16 });
    return ranges;
}

md::LocationDescriptor write_misc_info(Builder& builder, pid_t pid)
{
    md::MiscInfo info;
    info.flags1 = md::kMiscProcessId;
    info.process_id = static_cast<std::uint32_t>(pid);
    // 14 utime, 15 stime, 22 starttime.
    auto field = stat_fields(pid);
    long ticks = ::sysconf(_SC_CLK_TCK);
    // A start time of 0 means the stat file gave nothing. The times are then left out and their
    // flag stays clear, so readers do not take zeros for real values.
    if (ticks > 0 && field(22) != 0) {
        std::uint64_t boot_time = 0;
        std::string all = read_file("/proc/stat");
        // "\nbtime " is 7 characters long, so the number starts at + 7.
        if (auto at = all.find("\nbtime "); at != std::string::npos)
            std::from_chars(all.data() + at + 7, all.data() + all.size(), boot_time);
        info.flags1 |= md::kMiscProcessTimes;
        info.process_user_time = static_cast<std::uint32_t>(field(14) / ticks);
        info.process_kernel_time = static_cast<std::uint32_t>(field(15) / ticks);
        // The start time is in clock ticks since boot. With a boot time of 1000000 s, 100 ticks
        // per second and field 22 at 12345, the result is 1000123.
        info.process_create_time
            = static_cast<std::uint32_t>(boot_time + field(22) / static_cast<std::uint64_t>(ticks));
    }
    return builder.append_struct(info);
}

// Lists every mapping, including those whose contents are not in the dump, so a reader can tell
// what an address belonged to.
md::LocationDescriptor write_memory_info(Builder& builder, const std::vector<Mapping>& maps)
{
    md::MemoryInfoListHeader header;
    header.number_of_entries = maps.size();
    std::vector<md::MemoryInfo> entries;
    for (const auto& map : maps) {
        md::MemoryInfo info;
        info.base_address = info.allocation_base = map.start;
        info.region_size = map.end - map.start;
        info.state = 0x1000; // committed
        std::uint32_t protection = 0x01; // no access
        // The executable flag is tested first, then writable, then readable: rwx gives 0x40, r-x
        // 0x20, rw- 0x04, r-- 0x02, and a mapping without permissions keeps 0x01.
        if (map.executable)
            protection = map.writable ? 0x40 : map.readable ? 0x20 : 0x10;
        else if (map.writable)
            protection = 0x04;
        else if (map.readable)
            protection = 0x02;
        info.protection = info.allocation_protection = protection;
        info.type = map.shared ? 0x40000 : 0x20000;
        entries.push_back(info);
    }
    auto rva = builder.append(&header, sizeof(header));
    // The descriptor covers header and entries as one run, so nothing may come between them.
    // append() adds no padding here as long as the header's size is a multiple of 8.
    builder.append(entries.data(), entries.size() * sizeof(md::MemoryInfo));
    return { static_cast<std::uint32_t>(sizeof(header) + entries.size() * sizeof(md::MemoryInfo)),
        rva };
}

// An empty input still gives a valid descriptor with size 0, so a file that could not be read
// shows up as an empty stream.
md::LocationDescriptor write_raw(Builder& builder, const std::string& bytes)
{
    return { static_cast<std::uint32_t>(bytes.size()), builder.append(bytes.data(), bytes.size()) };
}

} // namespace

// Work falls into two parts: what needs the threads to hold still happens inside the inner block,
// and the rest after they are released. File offsets exist only once a blob is appended, so each
// structure is written after whatever it points to.
std::expected<Dump, std::string> write_minidump(pid_t pid, const CrashContext& crash)
{
    Builder builder;
    Memory memory(pid);
    Dump dump;
    // Declared outside the block because the raw texts are stored as streams later. Those streams
    // then show the same snapshot the dump was computed from.
    std::string maps_text, auxv_bytes;
    {
        Suspension suspension(pid);
        if (suspension.threads().empty())
            return std::unexpected(
                fmt::format("could not suspend the crashed process: {}", std::strerror(errno)));
        // Read only after the threads are stopped, so that they cannot map or unmap memory between
        // this and the copying below.
        maps_text = read_file(fmt::format("/proc/{}/maps", pid));
        auxv_bytes = read_file(fmt::format("/proc/{}/auxv", pid));
        auto maps = parse_maps(maps_text);
        auto auxv = parse_auxv(auxv_bytes);

        struct ThreadState {
            pid_t tid;
            md::ContextAmd64 context;
            Range stack;
        };
        std::vector<ThreadState> threads;
        MemoryBlocks blocks;
        md::ContextAmd64 crash_context = context_from_crash(crash);
        for (const auto& attached : suspension.threads()) {
            ThreadState state { attached.tid, {}, {} };
            // The crashing thread's registers as the signal found it; ptrace would show
            // the handler waiting for us instead.
            if (attached.tid == crash.tid)
                state.context = crash_context;
            else if (auto context = context_from_ptrace(attached.tid))
                state.context = *context;
            else
                continue;
            state.stack = stack_range(
                maps, state.context.rsp, attached.tid == crash.tid ? kCrashingStack : kOtherStack);
            // The stacks are only requested here. Their offsets are not known until write() has
            // merged all ranges, so the thread entries are built in a second loop.
            blocks.request(state.stack);
            threads.push_back(state);
        }
        blocks.request(around(maps, crash_context.rip));
        if (crash.fault_address)
            blocks.request(around(maps, crash.fault_address));
        // Must come before write(), which applies the blanking while it copies.
        for (auto hidden : private_ranges(pid, memory, auxv))
            blocks.blank(hidden);
        blocks.write(builder, memory);

        std::vector<md::Thread> thread_list;
        std::vector<md::ThreadName> names;
        md::LocationDescriptor crash_location;
        for (const auto& state : threads) {
            md::Thread thread;
            thread.thread_id = static_cast<std::uint32_t>(state.tid);
            thread.stack = blocks.descriptor(state.stack);
            thread.thread_context = builder.append_struct(state.context);
            // The exception stream points at the same stored context as the crashing thread, so
            // the two cannot disagree.
            if (state.tid == crash.tid)
                crash_location = thread.thread_context;
            thread_list.push_back(thread);
            // Each thread has a name of its own under task/TID, and the kernel ends it with a
            // newline.
            std::string comm = read_file(fmt::format("/proc/{}/task/{}/comm", pid, state.tid));
            while (!comm.empty() && comm.back() == '\n')
                comm.pop_back();
            names.push_back({ thread.thread_id, builder.append_string(comm) });
        }
        // The size is still 0 only when no listed thread has the crashing id. The exception then
        // gets a separate copy, so the crash registers are kept even without a thread entry.
        if (crash_location.data_size == 0) // the crashing thread could not be held
            crash_location = builder.append_struct(crash_context);
        builder.stream(md::kThreadList, builder.append_list(thread_list));
        builder.stream(md::kThreadNames, builder.append_list(names));
        builder.stream(md::kMemoryList, builder.append_list(blocks.list()));

        // Still inside the block, because finding the modules reads ELF headers and notes from the
        // process's memory.
        dump.modules = find_modules(maps, memory, auxv[AT_SYSINFO_EHDR], auxv[AT_ENTRY]);
        std::vector<md::Module> modules;
        for (const auto& found : dump.modules) {
            md::Module module;
            module.base_of_image = found.base;
            module.size_of_image = static_cast<std::uint32_t>(found.size);
            module.module_name_rva = builder.append_string(found.path);
            // A module without a build id keeps an empty record and is still listed.
            if (!found.build_id.empty()) {
                // The record is the 4-byte signature followed directly by the id, so a 20-byte id
                // makes 24 bytes.
                std::string cv(4 + found.build_id.size(), '\0');
                std::memcpy(cv.data(), &md::kCvSignatureElf, 4);
                std::memcpy(cv.data() + 4, found.build_id.data(), found.build_id.size());
                module.cv_record = { static_cast<std::uint32_t>(cv.size()),
                    builder.append(cv.data(), cv.size()) };
            }
            modules.push_back(module);
        }
        builder.stream(md::kModuleList, builder.append_list(modules));

        md::ExceptionStream exception;
        exception.thread_id = static_cast<std::uint32_t>(crash.tid);
        // The signal number takes the place of the exception code, and si_code that of the flags.
        exception.exception_code = static_cast<std::uint32_t>(crash.signal);
        exception.exception_flags = static_cast<std::uint32_t>(crash.code);
        exception.exception_address = crash.fault_address;
        exception.thread_context = crash_location;
        builder.stream(md::kException, builder.append_struct(exception));
        builder.stream(md::kMemoryInfoList, write_memory_info(builder, maps));
        dump.threads = threads.size();
    } // every thread is released here

    // Nothing from here on needs stopped threads, but the process must still exist for its files
    // under /proc. It does while its handler waits, so the reporter's answer has to come after
    // this function returns.
    std::string cpuinfo = read_file("/proc/cpuinfo");
    builder.stream(md::kSystemInfo, write_system_info(builder, cpuinfo));
    builder.stream(md::kMiscInfo, write_misc_info(builder, pid));
    builder.stream(md::kLinuxCpuInfo, write_raw(builder, cpuinfo));
    builder.stream(
        md::kLinuxProcStatus, write_raw(builder, read_file(fmt::format("/proc/{}/status", pid))));
    // The fallback to os-release goes into the same stream, so a reader may find either file's
    // keys there.
    std::string release = read_file("/etc/lsb-release");
    builder.stream(md::kLinuxLsbRelease,
        write_raw(builder, release.empty() ? read_file("/etc/os-release") : release));
    builder.stream(
        md::kLinuxCmdLine, write_raw(builder, read_file(fmt::format("/proc/{}/cmdline", pid))));
    builder.stream(md::kLinuxAuxv, write_raw(builder, auxv_bytes));
    builder.stream(md::kLinuxMaps, write_raw(builder, maps_text));
    // Comes after the last stream() call, since the directory is written here and the builder is
    // empty afterwards.
    dump.bytes = builder.finish();
    return dump;
}

} // namespace platform::minidump
