/*
 * Turns an event's JSON and its attachments into the text of one request. make_event_envelope()
 * collects the items, and serialize() later writes them out with the sending time. Both put JSON
 * through dump_json(), so bad text cannot make a send fail.
 */
#include "platform/sentry/envelope.hpp"

#include "platform/sentry/event.hpp"

namespace platform::sentry {

std::string dump_json(const nlohmann::json& value)
{
    // An indent of -1 keeps the output on one line, which the header lines depend on.
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Envelope make_event_envelope(
    const nlohmann::json& event, const std::vector<Attachment>& attachments)
{
    Envelope envelope;
    // Id and SDK are read back from the event's JSON, so the envelope header agrees with the
    // event.
    envelope.event_id = event.value("event_id", "");
    if (auto sdk = event.find("sdk"); sdk != event.end())
        envelope.sdk
            = { { "name", sdk->value("name", "") }, { "version", sdk->value("version", "") } };
    envelope.items.push_back({ Category::error, { { "type", "event" } }, dump_json(event) });
    for (const auto& attachment : attachments) {
        envelope.items.push_back({ Category::attachment,
            { { "type", "attachment" }, { "filename", attachment.filename },
                { "attachment_type", attachment.attachment_type },
                { "content_type", attachment.content_type } },
            attachment.bytes });
    }
    return envelope;
}

std::string serialize(const Envelope& envelope, std::chrono::system_clock::time_point sent_at)
{
    nlohmann::json header = nlohmann::json::object();
    if (!envelope.event_id.empty())
        header["event_id"] = envelope.event_id;
    if (!envelope.sdk.is_null())
        header["sdk"] = envelope.sdk;
    header["sent_at"] = format_timestamp(sent_at);
    std::string out = dump_json(header);
    for (const auto& item : envelope.items) {
        // The length is set on a copy and taken from the payload itself, so the two cannot
        // disagree.
        nlohmann::json item_header = item.header;
        item_header["length"] = item.payload.size();
        out += '\n';
        out += dump_json(item_header);
        out += '\n';
        out += item.payload;
    }
    out += '\n';
    return out;
}

} // namespace platform::sentry
