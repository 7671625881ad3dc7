// Events, breadcrumbs and debug images as the service reads them, and their JSON form.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::sentry {

enum class Level { debug, info, warning, error, fatal };
std::string_view level_name(Level level);

struct Frame {
    std::uintptr_t instruction_addr = 0;
    std::optional<std::uintptr_t> image_addr;
    std::optional<std::string> package; // the module's file
    std::optional<bool> in_app;
};

struct Stacktrace {
    std::vector<Frame> frames; // oldest (outermost) first, as the service expects
    // How the service should adjust return addresses: "auto", "all", "all_but_first", "none".
    std::string instruction_addr_adjustment = "auto";
};

struct Mechanism {
    std::string type;
    bool handled = false;
};

struct Exception {
    std::string type;
    std::optional<std::string> value; // the failure's message text
    std::optional<std::string> module;
    std::optional<Stacktrace> stacktrace;
    std::optional<Mechanism> mechanism;
    std::optional<std::uint64_t> thread_id;
};

struct Thread {
    std::uint64_t id = 0;
    std::optional<std::string> name;
    bool crashed = false;
    bool current = false;
    bool main = false;
    std::optional<Stacktrace> stacktrace;
};

struct Breadcrumb {
    std::chrono::system_clock::time_point timestamp = std::chrono::system_clock::now();
    std::string type = "default";
    std::optional<std::string> category;
    std::optional<std::string> message;
    Level level = Level::info;
    nlohmann::json data = nlohmann::json::object();
};

// One loaded ELF module, so the service can symbolicate addresses inside it.
struct DebugImage {
    std::string code_file;
    std::uintptr_t image_addr = 0;
    std::uint64_t image_size = 0;
    std::string debug_id; // dashed GUID
    std::optional<std::string> code_id; // the whole build id in hex
};

struct Sdk {
    std::string name;
    std::string version;
    std::vector<std::string> integrations;
};

struct Event {
    std::string event_id; // 32 lower-case hex digits
    std::chrono::system_clock::time_point timestamp = std::chrono::system_clock::now();
    Level level = Level::error;
    std::optional<std::string> logger;
    std::optional<std::string> message;
    std::vector<Exception> exceptions;
    std::vector<Thread> threads;
    std::optional<std::string> server_name;
    std::optional<std::string> release;
    std::optional<std::string> environment;
    std::map<std::string, std::string> tags;
    nlohmann::json extra = nlohmann::json::object();
    nlohmann::json contexts = nlohmann::json::object();
    std::vector<Breadcrumb> breadcrumbs; // oldest first
    std::vector<DebugImage> debug_images;
    std::optional<Sdk> sdk;
};

// A random (version 4) UUID as 32 lower-case hex digits.
std::string new_event_id();

// RFC 3339 in UTC with microseconds: "2025-03-04T08:09:10.123456Z".
std::string format_timestamp(std::chrono::system_clock::time_point time);

// "0x7f12ab", as the service writes addresses.
std::string format_address(std::uintptr_t address);

nlohmann::json to_json(const Breadcrumb& breadcrumb);
nlohmann::json to_json(const Event& event);

} // namespace platform::sentry
