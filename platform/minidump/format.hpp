// The minidump file format for Linux x86-64 as readers expect it: packed structures, stream
// types and the flag values the writer uses. Layouts are checked by static_assert.
#pragma once

#include <cstdint>

namespace platform::minidump::format {

// Describes the on-disk records of a minidump as plain structs that can be written byte for byte.
// Header leads to an array of Directory entries, and each entry gives a stream's type and
// location; records inside the streams point on to further data by file offset. Members default to
// zero or to their fixed value, so a field the writer leaves alone has a defined content. Field
// order, widths and the 4-byte packing are the file format itself and cannot be changed freely.
inline constexpr std::uint32_t kSignature = 0x504d444d; // "MDMP"
inline constexpr std::uint32_t kVersion = 0xa793;

// The fixed 32-bit underlying type matches Directory::stream_type, and being unscoped the values
// convert to it without a cast. Values from 0x47670003 up are the Linux additions to the format.
enum StreamType : std::uint32_t {
    kThreadList = 3,
    kModuleList = 4,
    kMemoryList = 5,
    kException = 6,
    kSystemInfo = 7,
    kMiscInfo = 15,
    kMemoryInfoList = 16,
    kThreadNames = 24,
    kLinuxCpuInfo = 0x47670003,
    kLinuxProcStatus = 0x47670004,
    kLinuxLsbRelease = 0x47670005,
    kLinuxCmdLine = 0x47670006,
    // 0x47670007 would be the environment: never written, it may hold credentials.
    kLinuxAuxv = 0x47670008,
    kLinuxMaps = 0x47670009,
};

inline constexpr std::uint32_t kContextAmd64 = 0x00100000;
// Each flag repeats the architecture bit, so they can be combined with OR in any number: all four
// give 0x0010000f.
inline constexpr std::uint32_t kContextControl = kContextAmd64 | 0x1;
inline constexpr std::uint32_t kContextInteger = kContextAmd64 | 0x2;
inline constexpr std::uint32_t kContextSegments = kContextAmd64 | 0x4;
inline constexpr std::uint32_t kContextFloatingPoint = kContextAmd64 | 0x8;

inline constexpr std::uint16_t kArchitectureAmd64 = 9;
inline constexpr std::uint32_t kPlatformLinux = 0x8201;
// The comment reads the value from its high byte down; on little-endian x86-64 the file holds 4c
// 45 70 42.
inline constexpr std::uint32_t kCvSignatureElf = 0x4270454c; // "BpEL"
// Bits for MiscInfo::flags1: the first marks process_id as valid, the second the three time
// fields.
inline constexpr std::uint32_t kMiscProcessId = 0x1;
inline constexpr std::uint32_t kMiscProcessTimes = 0x2;

#pragma pack(push, 4)

// Points at data_size bytes that start rva bytes from the beginning of the file, not at a memory
// address. Being 32 bits wide, it can only reach data starting in the first 4 GiB.
struct LocationDescriptor {
    std::uint32_t data_size = 0;
    std::uint32_t rva = 0;
};

// Pairs an address in the dumped process with the place in the file where the bytes from that
// address are stored.
struct MemoryDescriptor {
    std::uint64_t start_of_memory_range = 0;
    LocationDescriptor memory;
};

struct Header {
    std::uint32_t signature = kSignature;
    std::uint32_t version = kVersion;
    std::uint32_t stream_count = 0;
    std::uint32_t stream_directory_rva = 0;
    std::uint32_t checksum = 0;
    std::uint32_t time_date_stamp = 0;
    std::uint64_t flags = 0;
};

struct Directory {
    std::uint32_t stream_type = 0;
    LocationDescriptor location;
};

struct Thread {
    std::uint32_t thread_id = 0;
    std::uint32_t suspend_count = 0;
    std::uint32_t priority_class = 0;
    std::uint32_t priority = 0;
    std::uint64_t teb = 0;
    MemoryDescriptor stack;
    LocationDescriptor thread_context;
};

// The order and widths are fixed by offset: the fields up to rip take 256 bytes, flt_save 512, the
// vector registers 26 * 16 = 416 and the last six fields 48, together 1232.
struct ContextAmd64 {
    std::uint64_t home[6] {};
    std::uint32_t context_flags = 0;
    std::uint32_t mx_csr = 0;
    std::uint16_t cs = 0, ds = 0, es = 0, fs = 0, gs = 0, ss = 0;
    std::uint32_t eflags = 0;
    std::uint64_t dr0 = 0, dr1 = 0, dr2 = 0, dr3 = 0, dr6 = 0, dr7 = 0;
    std::uint64_t rax = 0, rcx = 0, rdx = 0, rbx = 0, rsp = 0, rbp = 0, rsi = 0, rdi = 0;
    std::uint64_t r8 = 0, r9 = 0, r10 = 0, r11 = 0, r12 = 0, r13 = 0, r14 = 0, r15 = 0;
    std::uint64_t rip = 0;
    std::uint8_t flt_save[512] {}; // the FXSAVE image
    std::uint8_t vector_register[26 * 16] {};
    std::uint64_t vector_control = 0;
    std::uint64_t debug_control = 0;
    std::uint64_t last_branch_to_rip = 0;
    std::uint64_t last_branch_from_rip = 0;
    std::uint64_t last_exception_to_rip = 0;
    std::uint64_t last_exception_from_rip = 0;
};

// Packing matters here: the fields add up to 108 bytes, while natural alignment of the 64-bit base
// would pad each entry to 112 and shift later modules in the list.
struct Module {
    std::uint64_t base_of_image = 0;
    std::uint32_t size_of_image = 0;
    std::uint32_t checksum = 0;
    std::uint32_t time_date_stamp = 0;
    std::uint32_t module_name_rva = 0;
    std::uint32_t version_info[13] {};
    LocationDescriptor cv_record;
    LocationDescriptor misc_record;
    std::uint32_t reserved0[2] {};
    std::uint32_t reserved1[2] {};
};

struct ExceptionStream {
    std::uint32_t thread_id = 0;
    // Explicit padding, written as zero, which keeps the 64-bit fields further down on multiples
    // of 8.
    std::uint32_t align = 0;
    std::uint32_t exception_code = 0;
    std::uint32_t exception_flags = 0;
    std::uint64_t exception_record = 0;
    std::uint64_t exception_address = 0;
    std::uint32_t number_parameters = 0;
    std::uint32_t align2 = 0;
    std::uint64_t exception_information[15] {};
    LocationDescriptor thread_context;
};

struct SystemInfo {
    std::uint16_t processor_architecture = kArchitectureAmd64;
    std::uint16_t processor_level = 0;
    std::uint16_t processor_revision = 0;
    std::uint8_t number_of_processors = 0;
    std::uint8_t product_type = 0;
    std::uint32_t major_version = 0;
    std::uint32_t minor_version = 0;
    std::uint32_t build_number = 0;
    std::uint32_t platform_id = kPlatformLinux;
    std::uint32_t csd_version_rva = 0;
    std::uint16_t suite_mask = 0;
    std::uint16_t reserved2 = 0;
    std::uint32_t vendor_id[3] {};
    std::uint32_t version_information = 0;
    std::uint32_t feature_information = 0;
    std::uint32_t amd_extended_cpu_features = 0;
};

struct MiscInfo {
    // Holds the size of this structure, so it must change together with the fields; the assertion
    // on MiscInfo below guards the 24.
    std::uint32_t size_of_info = 24;
    std::uint32_t flags1 = 0;
    std::uint32_t process_id = 0;
    std::uint32_t process_create_time = 0;
    std::uint32_t process_user_time = 0;
    std::uint32_t process_kernel_time = 0;
};

// Readers step through the list by these sizes, so they have to equal sizeof(MemoryInfoListHeader)
// and sizeof(MemoryInfo), which the assertions below pin to 16 and 48.
struct MemoryInfoListHeader {
    std::uint32_t size_of_header = 16;
    std::uint32_t size_of_entry = 48;
    std::uint64_t number_of_entries = 0;
};

struct MemoryInfo {
    std::uint64_t base_address = 0;
    std::uint64_t allocation_base = 0;
    std::uint32_t allocation_protection = 0;
    std::uint32_t align1 = 0;
    std::uint64_t region_size = 0;
    std::uint32_t state = 0;
    std::uint32_t protection = 0;
    std::uint32_t type = 0;
    std::uint32_t align2 = 0;
};

struct ThreadName {
    std::uint32_t thread_id = 0;
    // Unlike the other offsets this one is 64 bits wide, and packing puts it at offset 4. Without
    // packing it would move to 8 and the entry would grow from 12 to 16 bytes.
    std::uint64_t thread_name_rva = 0;
};

#pragma pack(pop)

// Stops the build when a field or the packing changes a record's size. Only sizes are compared, so
// the order of equally wide fields has to be kept by hand.
static_assert(sizeof(LocationDescriptor) == 8);
static_assert(sizeof(MemoryDescriptor) == 16);
static_assert(sizeof(Header) == 32);
static_assert(sizeof(Directory) == 12);
static_assert(sizeof(Thread) == 48);
static_assert(sizeof(ContextAmd64) == 1232);
static_assert(sizeof(Module) == 108);
static_assert(sizeof(ExceptionStream) == 168);
static_assert(sizeof(SystemInfo) == 56);
static_assert(sizeof(MiscInfo) == 24);
static_assert(sizeof(MemoryInfoListHeader) == 16);
static_assert(sizeof(MemoryInfo) == 48);
static_assert(sizeof(ThreadName) == 12);

} // namespace platform::minidump::format
