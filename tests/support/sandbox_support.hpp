// Helpers for unit tests that run inside tests/sandbox/run: the local servers' scripted
// answers and request records, child processes, and a log output that keeps every line.
#pragma once

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cctype>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/async/async.hpp"
#include "platform/glib/glib.hpp"
#include "platform/log/log.hpp"

namespace test_support {

inline std::filesystem::path sandbox_state()
{
    const char* state = std::getenv("SANDBOX_STATE");
    if (!state) {
        ADD_FAILURE()
            << "this test runs inside the sandbox: tests/sandbox/run -- <test executable>";
        return {};
    }
    return state;
}

// Scripts the local servers: `key` is "HOST METHOD PATH", `responses` one response object or
// a list (see tests/sandbox/servers.py). Every list starts again from its first response.
inline void script(const std::string& key, const nlohmann::json& responses)
{
    auto state = sandbox_state();
    auto file = state / "responses.json";
    nlohmann::json table = nlohmann::json::object();
    if (std::ifstream in(file); in)
        table = nlohmann::json::parse(in, nullptr, false);
    if (!table.is_object())
        table = nlohmann::json::object();
    table[key] = responses;
    auto tmp = state / "responses.unit.tmp";
    std::ofstream(tmp) << table.dump();
    std::filesystem::rename(tmp, file);
    std::filesystem::remove(state / "responses.used.json");
}

inline void clear_records()
{
    auto state = sandbox_state();
    std::filesystem::remove(state / "requests.jsonl");
    std::filesystem::remove(state / "responses.json");
    std::filesystem::remove(state / "responses.used.json");
}

// The requests the servers recorded for `host`, oldest first.
inline std::vector<nlohmann::json> requests(const std::string& host)
{
    std::vector<nlohmann::json> found;
    std::ifstream in(sandbox_state() / "requests.jsonl");
    for (std::string line; std::getline(in, line);) {
        auto record = nlohmann::json::parse(line, nullptr, false);
        if (record.is_object() && record.value("host", "") == host)
            found.push_back(std::move(record));
    }
    return found;
}

// Every value of header `name` (case-insensitive) in a recorded request.
inline std::vector<std::string> header_values(const nlohmann::json& request, std::string name)
{
    auto lower = [](std::string text) {
        for (auto& c : text)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return text;
    };
    std::vector<std::string> values;
    for (const auto& pair : request.at("headers")) {
        if (lower(pair.at(0).get<std::string>()) == lower(name))
            values.push_back(pair.at(1).get<std::string>());
    }
    return values;
}

// A child process that is stopped (SIGTERM, then waited for) when this object goes away.
class Child {
public:
    // `env` entries are "NAME=value" added to this process's environment.
    Child(const std::vector<std::string>& argv, const std::vector<std::string>& env = {},
        GSubprocessFlags flags = G_SUBPROCESS_FLAGS_NONE)
    {
        auto launcher
            = platform::glib::GRef<GSubprocessLauncher>::adopt(g_subprocess_launcher_new(flags));
        for (const auto& entry : env) {
            auto eq = entry.find('=');
            g_subprocess_launcher_setenv(
                launcher.get(), entry.substr(0, eq).c_str(), entry.substr(eq + 1).c_str(), TRUE);
        }
        std::vector<const char*> args;
        for (const auto& arg : argv)
            args.push_back(arg.c_str());
        args.push_back(nullptr);
        platform::glib::GErrorPtr error;
        m_process = platform::glib::GRef<GSubprocess>::adopt(
            g_subprocess_launcher_spawnv(launcher.get(), args.data(), error.out_param()));
        if (!m_process)
            ADD_FAILURE() << "could not start " << argv.at(0) << ": " << error.message();
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child() { stop(); }

    void stop()
    {
        if (!m_process)
            return;
        g_subprocess_send_signal(m_process.get(), SIGTERM);
        g_subprocess_wait(m_process.get(), nullptr, nullptr);
        m_process.reset();
    }
    GSubprocess* get() const { return m_process.get(); }

private:
    platform::glib::GRef<GSubprocess> m_process;
};

struct Ran {
    int status = -1;
    std::string out;
    std::string err;
};

// Runs a command to its end with `input` on its standard input.
inline Ran run(const std::vector<std::string>& argv, const std::string& input = {},
    const std::vector<std::string>& env = {})
{
    Child child(argv, env,
        static_cast<GSubprocessFlags>(G_SUBPROCESS_FLAGS_STDIN_PIPE | G_SUBPROCESS_FLAGS_STDOUT_PIPE
            | G_SUBPROCESS_FLAGS_STDERR_PIPE));
    Ran ran;
    if (!child.get())
        return ran;
    GBytes* in = g_bytes_new(input.data(), input.size());
    GBytes* out = nullptr;
    GBytes* err = nullptr;
    platform::glib::GErrorPtr error;
    bool ok = g_subprocess_communicate(child.get(), in, nullptr, &out, &err, error.out_param());
    g_bytes_unref(in);
    auto take = [](GBytes* bytes) {
        std::string text;
        if (bytes) {
            gsize size = 0;
            auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
            text.assign(data ? data : "", size);
            g_bytes_unref(bytes);
        }
        return text;
    };
    ran.out = take(out);
    ran.err = take(err);
    if (ok && g_subprocess_get_if_exited(child.get()))
        ran.status = g_subprocess_get_exit_status(child.get());
    else if (!ok)
        ran.err += error.message();
    return ran;
}

// Waits up to `limit` for `ready()`.
template <typename F>
bool wait_for(F ready, std::chrono::milliseconds limit = std::chrono::seconds(10))
{
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!ready()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

// A peer of tests/support/peers.py (`mode` and its arguments after the port file),
// listening on 127.0.0.1:port until this object goes away.
struct Peer {
    std::unique_ptr<Child> child;
    int port = 0;
};
inline Peer start_peer(const std::string& script, const std::string& mode,
    const std::vector<std::string>& args, const std::filesystem::path& dir)
{
    auto port_file = dir / (mode + ".port");
    std::filesystem::remove(port_file);
    std::vector<std::string> argv { "python3", script, mode, port_file.string() };
    argv.insert(argv.end(), args.begin(), args.end());
    Peer peer { std::make_unique<Child>(argv) };
    if (!wait_for([&] { return std::filesystem::exists(port_file); })) {
        ADD_FAILURE() << "the " << mode << " peer did not start";
        return peer;
    }
    std::ifstream(port_file) >> peer.port;
    return peer;
}

// A fresh directory under the sandbox state, removed with this object.
class TempDir {
public:
    TempDir()
    {
        auto base = std::getenv("SANDBOX_STATE") ? sandbox_state()
                                                 : std::filesystem::temp_directory_path();
        std::string pattern = (base / "unit.XXXXXX").string();
        if (mkdtemp(pattern.data()))
            m_path = pattern;
        else
            ADD_FAILURE() << "mkdtemp failed";
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    ~TempDir()
    {
        std::error_code ignored;
        if (!m_path.empty())
            std::filesystem::remove_all(m_path, ignored);
    }
    const std::filesystem::path& path() const { return m_path; }

private:
    std::filesystem::path m_path;
};

// The process-wide logger for tests: keeps every formatted line.
class LogCapture {
public:
    // Installs the capture as the process's logger on first use. Never destroyed: the
    // logger keeps writing to it until the process ends.
    static LogCapture& instance()
    {
        static platform::base::NoDestructor<LogCapture> capture;
        static bool installed = [] {
            std::vector<std::unique_ptr<platform::log::Output>> outputs;
            outputs.push_back(std::make_unique<Sink>(*capture));
            auto done = platform::log::install(std::make_unique<platform::log::Logger>(
                platform::log::Level::info, std::move(outputs)));
            if (!done)
                ADD_FAILURE() << done.error();
            return true;
        }();
        (void)installed;
        return *capture;
    }
    std::vector<std::string> take()
    {
        std::lock_guard lock(m_mutex);
        return std::exchange(m_lines, {});
    }

private:
    class Sink final : public platform::log::Output {
    public:
        explicit Sink(LogCapture& capture)
            : m_capture(capture)
        {
        }
        std::expected<void, std::string> write(std::string_view line) override
        {
            std::lock_guard lock(m_capture.m_mutex);
            m_capture.m_lines.emplace_back(line);
            return {};
        }

    private:
        LogCapture& m_capture;
    };

    std::mutex m_mutex;
    std::vector<std::string> m_lines;
};

} // namespace test_support
