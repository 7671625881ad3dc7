// The crash-reporter integration ("minidump"). In the main process its set-up starts the
// reporter (a second copy of this executable) and hands the rest to platform/minidump's
// capture thread, so start-up never waits for the child. In a process started with the role
// variable it serves instead: listen -> accept the parent -> answer keep-alives and mirror
// the scope -> on a crash, dump the parent, send one fatal event with the dump, delete it,
// and exit. It never returns to start-up there.
#include <fcntl.h>
#include <fmt/core.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "platform/base/file.hpp"
#include "platform/minidump/minidump.hpp"
#include "platform/sentry/modules.hpp"
#include "src/crash_reporting/crash_reporting.hpp"

namespace ledgerkit {

namespace {

using namespace std::chrono_literals;
namespace minidump = platform::minidump;
namespace sentry = platform::sentry;

constexpr auto kStaleTimeout = 5s;
constexpr auto kFlushTimeout = 5s;
constexpr std::string_view kProcessExtra = "event.process";

using FileDescriptor = platform::base::UniqueFd;
using platform::base::write_all;

// `path` open as a directory when it is this user's own, 0700 and not a link; else -1.
int open_private_directory(const std::string& path)
{
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat st { };
    if (fd >= 0 && (::fstat(fd, &st) != 0 || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

sentry::Event crash_event(const minidump::CrashContext& crash, const minidump::Dump& dump)
{
    sentry::Event event;
    event.level = sentry::Level::fatal;
    sentry::Exception exception;
    exception.type = minidump::signal_name(crash.signal);
    exception.value = crash.fault_address ? fmt::format("Fatal signal {} at address {}",
                          exception.type, sentry::format_address(crash.fault_address))
                                          : fmt::format("Fatal signal {}", exception.type);
    exception.mechanism = sentry::Mechanism { "minidump", false };
    exception.thread_id = static_cast<std::uint64_t>(crash.tid);
    event.exceptions.push_back(std::move(exception));
    // The crashed process's modules, not the reporter's own.
    for (const auto& module : dump.modules) {
        sentry::DebugImage image;
        image.code_file = module.path;
        image.image_addr = module.base;
        image.image_size = module.size;
        image.debug_id = sentry::debug_id_from_build_id(module.build_id);
        if (!module.build_id.empty()) {
            std::string code_id;
            for (auto byte : module.build_id)
                code_id += fmt::format("{:02x}", byte);
            image.code_id = std::move(code_id);
        }
        event.debug_images.push_back(std::move(image));
    }
    return event;
}

// Dumps the parent, answers it, and sends the dump. The parent may end once answered.
std::expected<void, std::string> handle_crash(sentry::Client& client, minidump::Server& server,
    pid_t parent, const minidump::CrashContext& crash)
{
    // The process whose credentials were checked, not a pid from the message.
    auto dump = minidump::write_minidump(parent, crash);
    if (!dump) {
        server.answer_crash();
        return std::unexpected(fmt::format("could not write a minidump: {}", dump.error()));
    }
    auto file = save_minidump(dump->bytes, std::getenv("TMPDIR"));
    server.answer_crash();
    if (!file) {
        // The dump is in memory: it goes all the same.
        sentry::Breadcrumb note;
        note.type = "error";
        note.category = "crash-reporter";
        note.level = sentry::Level::error;
        note.message = fmt::format("could not keep the minidump in a file: {}", file.error());
        client.add_breadcrumb(std::move(note));
    }

    sentry::Attachment attachment;
    attachment.filename = file ? file->name : "minidump.dmp";
    attachment.bytes = std::move(dump->bytes);
    attachment.attachment_type = "event.minidump";
    // The event is about the main process: it goes without the reporter's own marker.
    client.remove_extra(std::string(kProcessExtra));
    client.capture_event(crash_event(crash, *dump), { std::move(attachment) });
    client.set_extra(std::string(kProcessExtra), "crash-reporter");
    client.flush(kFlushTimeout);
    if (file)
        remove_minidump(*file);
    return {};
}

// Whether `pid` runs this same executable: the main process that started us. A main process
// that has ended already left us to some other process, and then there is nobody to serve.
bool runs_this_executable(pid_t pid)
{
    struct stat own {
    }, theirs {};
    return ::stat("/proc/self/exe", &own) == 0
        && ::stat(fmt::format("/proc/{}/exe", pid).c_str(), &theirs) == 0
        && own.st_dev == theirs.st_dev && own.st_ino == theirs.st_ino;
}

std::expected<void, std::string> serve(sentry::Client& client, std::string_view role_value)
{
    auto address = minidump::parse_socket_address(role_value);
    if (!address)
        return std::unexpected(address.error());
    auto server = minidump::Server::listen(*address);
    if (!server)
        return std::unexpected(server.error());
    pid_t parent = ::getppid();
    if (!runs_this_executable(parent))
        return {};
    // Only the process that started us, run by the same user.
    auto accepted = server->accept(parent, kStaleTimeout);
    if (!accepted)
        return std::unexpected(accepted.error());
    if (*accepted == minidump::Server::Accepted::timed_out)
        return {};
    while (true) {
        auto message = server->receive(kStaleTimeout);
        if (!message)
            return std::unexpected(message.error());
        using Kind = minidump::Server::Message::Kind;
        switch (message->kind) {
        case Kind::silence:
        case Kind::disconnected:
            return {};
        case Kind::keep_alive:
            if (auto answered = server->answer_keep_alive(); !answered)
                return std::unexpected(answered.error());
            break;
        case Kind::scope: {
            auto change = sentry::decode_scope_change(message->text);
            if (change)
                client.apply(*change);
            else
                message->text = change.error();
            if (change)
                break;
            [[fallthrough]];
        }
        case Kind::malformed: {
            // Kept as a breadcrumb: it shows in a crash report, and serving goes on.
            sentry::Breadcrumb note;
            note.type = "error";
            note.category = "crash-reporter";
            note.level = sentry::Level::error;
            note.message
                = fmt::format("ignored a message from the main process: {}", message->text);
            client.add_breadcrumb(std::move(note));
            break;
        }
        case Kind::crash:
            return handle_crash(client, *server, parent, message->crash);
        }
    }
}

[[noreturn]] void serve_and_exit(sentry::Client& client, std::string_view role_value)
{
    client.set_extra(std::string(kProcessExtra), "crash-reporter");
    std::expected<void, std::string> served;
    try {
        served = serve(client, role_value);
    } catch (const std::exception& failure) {
        served = std::unexpected(std::string(failure.what()));
    }
    if (served)
        std::_Exit(EXIT_SUCCESS);
    sentry::Event event;
    event.level = sentry::Level::error;
    event.exceptions.push_back(sentry::Exception {
        "crash reporter failure", served.error(), std::nullopt, std::nullopt, std::nullopt, {} });
    client.capture_event(std::move(event));
    client.flush(kFlushTimeout);
    std::_Exit(EXIT_FAILURE);
}

class CrashReporterIntegration final : public sentry::Integration {
public:
    std::string_view name() const override { return "minidump"; }

    void setup(sentry::Client& client) override
    {
        if (const char* role = std::getenv(kCrashReporterVariable))
            serve_and_exit(client, role);
        start_reporter();
    }

    void scope_changed(const sentry::ScopeChange& change) override
    {
        if (m_started)
            minidump::forward(sentry::encode_scope_change(change));
    }

    // The failure has its event already; a dump of the abort that follows would be a second.
    void fatal_captured() override { minidump::disarm_capture(); }

private:
    void start_reporter()
    {
        minidump::SocketAddress address { minidump::SocketAddress::Kind::abstract,
            minidump::random_socket_name() };
        minidump::prepare_signal_stack();
        auto child = minidump::spawn_reporter("/proc/self/exe", std::string(kCrashReporterName),
            minidump::own_arguments(), kCrashReporterVariable, address.to_string());
        if (!child)
            return; // no crash capture for this process; nothing is shown
        minidump::start_capture(minidump::CaptureOptions { address, *child });
        m_started = true;
    }

    std::atomic<bool> m_started { false };
};

} // namespace

std::string crash_directory(const char* tmpdir)
{
    std::string base = tmpdir && *tmpdir ? tmpdir : "/tmp";
    while (base.size() > 1 && base.back() == '/')
        base.pop_back();
    return base + "/Crashes";
}

std::expected<SavedMinidump, std::string> save_minidump(std::string_view bytes, const char* tmpdir)
{
    SavedMinidump saved;
    std::string directory = crash_directory(tmpdir);
    (void)::mkdir(directory.c_str(), 0700); // or it is there already: checked when opened
    FileDescriptor shared(open_private_directory(directory));
    std::optional<FileDescriptor> fresh;
    if (shared.get() < 0) {
        // Not ours, not private or a link: a directory of our own beside it, used once.
        std::string pattern = directory + "-XXXXXX";
        if (!::mkdtemp(pattern.data()))
            return std::unexpected(
                fmt::format("could not create a minidump directory: {}", std::strerror(errno)));
        directory = saved.made_directory = pattern;
        fresh.emplace(open_private_directory(directory));
    }
    int dir = fresh ? fresh->get() : shared.get();
    auto fail = [&](std::string reason) {
        if (!saved.made_directory.empty())
            ::rmdir(saved.made_directory.c_str());
        return std::unexpected(std::move(reason));
    };
    if (dir < 0)
        return fail(fmt::format("could not open the minidump directory: {}", std::strerror(errno)));
    saved.name = minidump::random_uuid() + ".dmp";
    saved.path = directory + "/" + saved.name;
    FileDescriptor out(::openat(
        dir, saved.name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (out.get() < 0)
        return fail(fmt::format("could not create the minidump file: {}", std::strerror(errno)));
    if (auto written = write_all(out.get(), bytes); !written) {
        ::unlinkat(dir, saved.name.c_str(), 0);
        return fail(fmt::format("could not write the minidump: {}", written.error()));
    }
    return saved;
}

void remove_minidump(const SavedMinidump& saved)
{
    ::unlink(saved.path.c_str());
    if (!saved.made_directory.empty())
        ::rmdir(saved.made_directory.c_str());
}

std::unique_ptr<sentry::Integration> crash_reporter_integration()
{
    return std::make_unique<CrashReporterIntegration>();
}

} // namespace ledgerkit
