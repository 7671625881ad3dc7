// Envelopes: the one request body the service takes, a JSON header line followed by items.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace platform::sentry {

// A file sent with an event, for example a crash dump ("event.minidump").
struct Attachment {
    std::string filename; // no directory part
    std::string bytes;
    std::string attachment_type = "event.attachment";
    std::string content_type = "application/octet-stream";
};

// The rate-limit category an item counts under.
enum class Category { error, attachment };

struct EnvelopeItem {
    Category category;
    nlohmann::json header; // "type", "length" and the item's own fields
    std::string payload;
};

struct Envelope {
    std::string event_id;
    nlohmann::json sdk; // {"name", "version"}
    std::vector<EnvelopeItem> items;
};

// One event item (the event's JSON) followed by the attachments.
Envelope make_event_envelope(
    const nlohmann::json& event, const std::vector<Attachment>& attachments);

// The bytes to send: header line, then per item its header line and payload, each item
// ended by a newline. Every item carries its exact length, so payloads may hold any byte.
// Text that is not UTF-8 is sent with replacement characters rather than dropped.
std::string serialize(const Envelope& envelope, std::chrono::system_clock::time_point sent_at);

// Serialises JSON for the wire, replacing invalid UTF-8 instead of throwing.
std::string dump_json(const nlohmann::json& value);

} // namespace platform::sentry
