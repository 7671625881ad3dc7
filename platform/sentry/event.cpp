/*
 * Builds the JSON the service reads from the event structures, along with the ids, timestamps and
 * addresses written in it. to_json() for an event calls the overloads for its exceptions, threads,
 * breadcrumbs and images, and these call the one for stack traces. Optional fields that are unset
 * and lists that are empty are left out rather than written as null or as empty values.
 */
#include "platform/sentry/event.hpp"

#include <fmt/core.h>
#include <sys/random.h>

#include <array>
#include <ctime>
#include <random>

namespace platform::sentry {

std::string_view level_name(Level level)
{
    switch (level) {
    case Level::debug:
        return "debug";
    case Level::info:
        return "info";
    case Level::warning:
        return "warning";
    case Level::error:
        return "error";
    case Level::fatal:
        return "fatal";
    }
    // Reached only by a value outside the enum, for example one made by a cast.
    return "error";
}

std::string new_event_id()
{
    std::array<unsigned char, 16> bytes {};
    // getrandom() only fails without kernel support; the id needs to be unique, not secret.
    if (getrandom(bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size())) {
        // A short read counts as a failure too, and then all 16 bytes are drawn again.
        std::random_device device;
        for (auto& byte : bytes)
            byte = static_cast<unsigned char>(device());
    }
    // Sets the UUID's version and variant bits and keeps the other bits random: 0xff becomes 0x4f
    // in byte 6 and 0xbf in byte 8. The 13th hex digit is therefore 4 and the 17th is 8, 9, a or
    // b.
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0f) | 0x40);
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3f) | 0x80);
    std::string id;
    id.reserve(32);
    // Two digits per byte, zero-padded, so the id is 32 characters long whatever the bytes are.
    for (auto byte : bytes)
        id += fmt::format("{:02x}", byte);
    return id;
}

std::string format_timestamp(std::chrono::system_clock::time_point time)
{
    auto micros = std::chrono::duration_cast<std::chrono::microseconds>(time.time_since_epoch());
    // Rounds down, not towards zero, so the microseconds are never negative. Half a second before
    // 1970 is -500000 microseconds: the floor is -1 second and 500000 remain, giving
    // "1969-12-31T23:59:59.500000Z".
    auto seconds = std::chrono::floor<std::chrono::seconds>(micros);
    std::time_t whole = seconds.count();
    std::tm utc {};
    // The reentrant form writes to the local tm, so threads can format times at once.
    gmtime_r(&whole, &utc);
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", utc.tm_year + 1900,
        utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
        (micros - seconds).count());
}

std::string format_address(std::uintptr_t address)
{
    return fmt::format("{:#x}", address);
}

namespace {

// Writes the frames in the order they are stored, so whoever fills the trace must put the
// outermost first.
nlohmann::json to_json(const Stacktrace& stacktrace)
{
    nlohmann::json frames = nlohmann::json::array();
    for (const auto& frame : stacktrace.frames) {
        nlohmann::json entry { { "instruction_addr", format_address(frame.instruction_addr) } };
        // These three are set by annotate_frames() when the address lies in a known module. A
        // frame outside them all is sent with its address alone.
        if (frame.image_addr)
            entry["image_addr"] = format_address(*frame.image_addr);
        if (frame.package)
            entry["package"] = *frame.package;
        if (frame.in_app)
            entry["in_app"] = *frame.in_app;
        frames.push_back(std::move(entry));
    }
    return { { "frames", std::move(frames) },
        { "instruction_addr_adjustment", stacktrace.instruction_addr_adjustment } };
}

nlohmann::json to_json(const Exception& exception)
{
    nlohmann::json out { { "type", exception.type } };
    if (exception.value)
        out["value"] = *exception.value;
    if (exception.module)
        out["module"] = *exception.module;
    // A trace without frames is treated like no trace, here and for threads.
    if (exception.stacktrace && !exception.stacktrace->frames.empty())
        out["stacktrace"] = to_json(*exception.stacktrace);
    if (exception.mechanism)
        out["mechanism"] = { { "type", exception.mechanism->type },
            { "handled", exception.mechanism->handled } };
    // Refers to the "id" of an entry in the event's thread list.
    if (exception.thread_id)
        out["thread_id"] = *exception.thread_id;
    return out;
}

nlohmann::json to_json(const Thread& thread)
{
    // The three flags are written even when false, unlike the optional fields below.
    nlohmann::json out { { "id", thread.id }, { "crashed", thread.crashed },
        { "current", thread.current }, { "main", thread.main } };
    if (thread.name)
        out["name"] = *thread.name;
    if (thread.stacktrace && !thread.stacktrace->frames.empty())
        out["stacktrace"] = to_json(*thread.stacktrace);
    return out;
}

nlohmann::json to_json(const DebugImage& image)
{
    // The addresses are hex strings like those of the frames, while the size is a plain number.
    nlohmann::json out { { "type", "elf" }, { "code_file", image.code_file },
        { "image_addr", format_address(image.image_addr) }, { "image_size", image.image_size },
        { "debug_id", image.debug_id } };
    if (image.code_id)
        out["code_id"] = *image.code_id;
    return out;
}

} // namespace

nlohmann::json to_json(const Breadcrumb& breadcrumb)
{
    nlohmann::json out { { "timestamp", format_timestamp(breadcrumb.timestamp) },
        { "type", breadcrumb.type }, { "level", level_name(breadcrumb.level) } };
    if (breadcrumb.category)
        out["category"] = *breadcrumb.category;
    if (breadcrumb.message)
        out["message"] = *breadcrumb.message;
    // The data starts as an empty object, which is not worth a field.
    if (!breadcrumb.data.empty())
        out["data"] = breadcrumb.data;
    return out;
}

// The id, timestamp, platform and level are always present. make_event_envelope() reads "event_id"
// and "sdk" back from this result, so renaming either key here changes the envelope header as
// well.
nlohmann::json to_json(const Event& event)
{
    nlohmann::json out { { "event_id", event.event_id },
        { "timestamp", format_timestamp(event.timestamp) }, { "platform", "native" },
        { "level", level_name(event.level) } };
    if (event.logger)
        out["logger"] = *event.logger;
    // The text goes one level down, under "formatted".
    if (event.message)
        out["message"] = { { "formatted", *event.message } };
    if (!event.exceptions.empty()) {
        nlohmann::json values = nlohmann::json::array();
        for (const auto& exception : event.exceptions)
            values.push_back(to_json(exception));
        // The doubled braces make an object with the one key "values". With a single pair of
        // braces the JSON library would build a two-element array instead.
        out["exception"] = { { "values", std::move(values) } };
    }
    if (!event.threads.empty()) {
        nlohmann::json values = nlohmann::json::array();
        for (const auto& thread : event.threads)
            values.push_back(to_json(thread));
        out["threads"] = { { "values", std::move(values) } };
    }
    if (event.server_name)
        out["server_name"] = *event.server_name;
    if (event.release)
        out["release"] = *event.release;
    if (event.environment)
        out["environment"] = *event.environment;
    if (!event.tags.empty())
        out["tags"] = event.tags;
    if (!event.extra.empty())
        out["extra"] = event.extra;
    if (!event.contexts.empty())
        out["contexts"] = event.contexts;
    if (!event.breadcrumbs.empty()) {
        nlohmann::json values = nlohmann::json::array();
        for (const auto& breadcrumb : event.breadcrumbs)
            values.push_back(to_json(breadcrumb));
        out["breadcrumbs"] = { { "values", std::move(values) } };
    }
    if (!event.debug_images.empty()) {
        nlohmann::json images = nlohmann::json::array();
        for (const auto& image : event.debug_images)
            images.push_back(to_json(image));
        out["debug_meta"] = { { "images", std::move(images) } };
    }
    if (event.sdk)
        out["sdk"] = { { "name", event.sdk->name }, { "version", event.sdk->version },
            { "integrations", event.sdk->integrations } };
    return out;
}

} // namespace platform::sentry
