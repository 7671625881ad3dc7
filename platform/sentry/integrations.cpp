// The default integrations. "panic" is the failure capture: it installs the terminate
// handler, and report_fatal() (client.cpp) builds its events.
#include "platform/sentry/integrations.hpp"

#include <cxxabi.h>
#include <fmt/core.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <exception>
#include <fstream>
#include <map>
#include <memory>

#include "platform/sentry/modules.hpp"

namespace platform::sentry {

namespace {

// Gives a plain message event the stack of the thread that captured it. Events that already have
// an exception or a thread entry are left alone, so a fatal report does not get a second stack.
class AttachStacktrace final : public Integration {
public:
    explicit AttachStacktrace(bool enabled)
        : m_enabled(enabled)
    {
    }
    std::string_view name() const override { return "attach-stacktrace"; }
    void process(Event& event) override
    {
        if (!m_enabled || !event.message || !event.exceptions.empty() || !event.threads.empty())
            return;
        Stacktrace stacktrace;
        // Inserting at the front reverses the capture, which starts at the innermost call: a, b, c
        // is stored as c, b, a.
        for (auto address : capture_return_addresses())
            stacktrace.frames.insert(stacktrace.frames.begin(), Frame { address });
        stacktrace.instruction_addr_adjustment = "all";
        event.threads.push_back(Thread { static_cast<std::uint64_t>(gettid()), std::nullopt, false,
            true, gettid() == getpid(), std::move(stacktrace) });
    }

private:
    bool m_enabled;
};

// Fills in the module list that process-stacktrace reads later in the same pass.
class DebugImages final : public Integration {
public:
    std::string_view name() const override { return "debug-images"; }
    // Modules may be loaded at any time, so the list is taken per event. An event about
    // another process (a crash dump) brings that process's list.
    void process(Event& event) override
    {
        if (event.debug_images.empty())
            event.debug_images = loaded_modules();
    }
};

std::map<std::string, std::string> read_os_release()
{
    std::map<std::string, std::string> fields;
    std::ifstream in("/etc/os-release");
    // A successful open() clears the stream's failed state. If neither file opens, the loop below
    // ends at once and the map is empty.
    if (!in)
        in.open("/usr/lib/os-release");
    for (std::string line; std::getline(in, line);) {
        auto eq = line.find('=');
        if (eq == std::string::npos || line.starts_with('#'))
            continue;
        std::string value = line.substr(eq + 1);
        // Strips one pair of matching quotes, so "12" in quotes becomes 12. The size test keeps a
        // lone quote character from counting as both ends.
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'')
            && value.back() == value.front())
            value = value.substr(1, value.size() - 2);
        fields[line.substr(0, eq)] = value;
    }
    return fields;
}

// Collects facts about the system, machine and compiler once, when the client is made, and copies
// them into each event. This keeps file reads and system calls out of process().
class Contexts final : public Integration {
public:
    Contexts()
    {
        utsname names {};
        nlohmann::json os { { "name", "Linux" } };
        nlohmann::json device = nlohmann::json::object();
        // If uname() fails, the name stays "Linux" and the version and architecture are left out.
        if (uname(&names) == 0) {
            os["name"] = names.sysname;
            os["version"] = names.release;
            device["arch"] = names.machine;
        }
        auto release = read_os_release();
        for (const auto& [field, key] :
            { std::pair { "ID", "distribution_name" }, { "VERSION_ID", "distribution_version" },
                { "PRETTY_NAME", "distribution_pretty_name" } }) {
            if (auto found = release.find(field); found != release.end())
                os[key] = found->second;
        }
        device["family"] = "Desktop";
        if (long cpus = sysconf(_SC_NPROCESSORS_ONLN); cpus > 0)
            device["processor_count"] = cpus;
        long pages = sysconf(_SC_PHYS_PAGES), page_size = sysconf(_SC_PAGESIZE);
        // sysconf() returns -1 for a value it cannot give. Both factors are widened before the
        // multiplication, so the product is not computed in a narrower long.
        if (pages > 0 && page_size > 0)
            device["memory_size"]
                = static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page_size);
        nlohmann::json runtime { { "name", "g++" },
            { "version", fmt::format("{}.{}.{}", __GNUC__, __GNUC_MINOR__, __GNUC_PATCHLEVEL__) } };
        m_contexts = { { "os", std::move(os) }, { "device", std::move(device) },
            { "runtime", std::move(runtime) } };
    }
    std::string_view name() const override { return "contexts"; }
    void process(Event& event) override
    {
        for (const auto& [key, value] : m_contexts.items()) {
            // A context the event already has is kept whole; the two are not merged field by
            // field.
            if (!event.contexts.contains(key))
                event.contexts[key] = value;
        }
    }

private:
    nlohmann::json m_contexts;
};

// Set once by Panic::setup(), and called by on_terminate() after the report.
std::terminate_handler g_previous_terminate = nullptr;

std::string demangle(const char* name)
{
    int status = 0;
    // The demangler allocates its result with malloc(), hence std::free as the deleter. If it
    // fails, the mangled name is returned.
    std::unique_ptr<char, decltype(&std::free)> readable(
        abi::__cxa_demangle(name, nullptr, nullptr, &status), &std::free);
    return status == 0 && readable ? std::string(readable.get()) : std::string(name);
}

// Reports, then lets the handler that was there before print its usual message and abort.
[[noreturn]] void on_terminate()
{
    // These texts stand when terminate was called with no exception in flight, for example by
    // destroying a joinable thread.
    std::string type = "std::terminate";
    std::string message = "terminate called without an active exception";
    try {
        if (auto error = std::current_exception()) {
            if (auto* info = abi::__cxa_current_exception_type())
                type = demangle(info->name());
            try {
                // Rethrowing is the way to reach the exception's value. A thrown int has no
                // what(), so the type becomes "int" and the message names that type.
                std::rethrow_exception(error);
            } catch (const std::exception& failure) {
                message = failure.what();
            } catch (...) {
                message = fmt::format("terminate called after throwing an instance of '{}'", type);
            }
        }
        // Inside the try because an exception leaving a terminate handler would skip the previous
        // handler.
        report_fatal(type, message);
    } catch (...) {
    }
    if (g_previous_terminate)
        g_previous_terminate();
    // Reached if there was no previous handler or if it returned, since a terminate handler must
    // not return.
    std::abort();
}

// Does its work in setup() and leaves events alone. The client passed in is not kept: the handler
// gets the current one through report_fatal().
class Panic final : public Integration {
public:
    std::string_view name() const override { return "panic"; }
    void setup(Client&) override
    {
        static std::once_flag once;
        // Once per process, not per client. A second installation would get on_terminate() back as
        // the previous handler, which would then call itself without end.
        std::call_once(once, [] {
            // The first stack trace loads the unwinder; do it now rather than while failing.
            (void)capture_return_addresses(4);
            g_previous_terminate = std::set_terminate(on_terminate);
        });
    }
};

// Assigns each frame of the event to a module. It needs the frames and the module list in place,
// so it must come after the integrations that add them.
class ProcessStacktrace final : public Integration {
public:
    explicit ProcessStacktrace(std::vector<std::string> in_app_modules)
        : m_in_app_modules(std::move(in_app_modules))
    {
    }
    std::string_view name() const override { return "process-stacktrace"; }
    void process(Event& event) override
    {
        for (auto& exception : event.exceptions) {
            if (exception.stacktrace)
                annotate_frames(*exception.stacktrace, event.debug_images, m_in_app_modules);
        }
        for (auto& thread : event.threads) {
            if (thread.stacktrace)
                annotate_frames(*thread.stacktrace, event.debug_images, m_in_app_modules);
        }
    }

private:
    std::vector<std::string> m_in_app_modules;
};

} // namespace

// Frames that lie in none of the images stay as they were. The order of the images matters, since
// index 0 is taken for the executable.
void annotate_frames(Stacktrace& stacktrace, const std::vector<DebugImage>& images,
    const std::vector<std::string>& in_app_modules)
{
    // The first module is the executable: its frames are the program's own.
    auto own = [&](std::size_t i) {
        if (i == 0)
            return true;
        std::string_view file = images[i].code_file;
        auto slash = file.rfind('/');
        // Only the file name is compared, and it must match exactly: "/opt/app/libfoo.so" matches
        // the entry "libfoo.so" but not "libfoo".
        auto name = slash == std::string_view::npos ? file : file.substr(slash + 1);
        return std::ranges::find(in_app_modules, name) != in_app_modules.end();
    };
    for (auto& frame : stacktrace.frames) {
        for (std::size_t i = 0; i < images.size(); ++i) {
            const auto& image = images[i];
            // The end is exclusive: an image at 0x1000 of size 0x200 holds 0x11ff but not 0x1200.
            // Comparing first keeps the subtraction from wrapping, and subtracting avoids an
            // overflow in address plus size.
            if (frame.instruction_addr >= image.image_addr
                && frame.instruction_addr - image.image_addr < image.image_size) {
                frame.image_addr = image.image_addr;
                frame.package = image.code_file;
                frame.in_app = own(i);
                break;
            }
        }
    }
}

// The order is the order of processing: attach-stacktrace adds frames, debug-images adds modules,
// and process-stacktrace comes last because it needs both.
std::vector<std::unique_ptr<Integration>> default_integrations(const Options& options)
{
    std::vector<std::unique_ptr<Integration>> list;
    list.push_back(std::make_unique<AttachStacktrace>(options.attach_stacktrace));
    list.push_back(std::make_unique<DebugImages>());
    list.push_back(std::make_unique<Contexts>());
    list.push_back(std::make_unique<Panic>());
    list.push_back(std::make_unique<ProcessStacktrace>(options.in_app_modules));
    return list;
}

std::vector<std::string> default_integration_names()
{
    std::vector<std::string> names;
    // Builds a throwaway list just to read the names. setup() is not called, so no terminate
    // handler is installed by this.
    for (const auto& integration : default_integrations(Options {}))
        names.emplace_back(integration->name());
    return names;
}

} // namespace platform::sentry
