// The crash reporter's channel, as the reporter reads it: one message's bytes become a
// keep-alive, a scope change, a crash or a note about a malformed message; a scope change
// decodes to what its encoding decodes to again, and whatever is kept of a message (the
// change, or the note about it) makes an event breadcrumb that serialises as JSON. The bytes
// after the header go through fuzz::expand_nesting (up to a scope message's size), so a change can
// nest far deeper than the input is long.
#include "platform/minidump/wire.hpp"
#include "platform/sentry/envelope.hpp"
#include "platform/sentry/scope.hpp"
#include "tests/fuzz/fuzz.hpp"

namespace minidump = platform::minidump;
namespace sentry = platform::sentry;

namespace {

void check_breadcrumb(const sentry::Breadcrumb& crumb)
{
    auto json = sentry::dump_json(sentry::to_json(crumb));
    fuzz::require(!nlohmann::json::parse(json, nullptr, false).is_discarded(),
        "a breadcrumb serialises as JSON");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    auto input = fuzz::text(data, size);
    std::size_t head = std::min(input.size(), sizeof(minidump::wire::Header));
    std::string expanded = std::string(input.substr(0, head))
        + fuzz::expand_nesting(input.substr(head), minidump::kMaxScopeMessage);
    std::string_view bytes = expanded;
    using Kind = minidump::Server::Message::Kind;
    for (bool truncated : { false, true }) {
        auto message = minidump::wire::read_message(bytes, truncated);
        if (truncated) {
            fuzz::require(message.kind == Kind::malformed, "a cut message is malformed");
            continue;
        }
        bool headed = bytes.size() >= sizeof(minidump::wire::Header);
        fuzz::require(
            message.kind != Kind::keep_alive || bytes.size() == sizeof(minidump::wire::Header),
            "a keep-alive is a bare header");
        fuzz::require(message.kind != Kind::crash
                || bytes.size() == sizeof(minidump::wire::Header) + sizeof(minidump::CrashContext),
            "a crash carries exactly its context");
        if (message.kind != Kind::scope) {
            if (message.kind == Kind::malformed) {
                sentry::Breadcrumb note;
                note.message
                    = fmt::format("ignored a message from the main process: {}", message.text);
                check_breadcrumb(note);
            }
            continue;
        }
        fuzz::require(headed && message.text == bytes.substr(sizeof(minidump::wire::Header)),
            "a scope change is the bytes after the header");
        auto change = sentry::decode_scope_change(message.text);
        if (!change) {
            sentry::Breadcrumb note;
            note.message
                = fmt::format("ignored a message from the main process: {}", change.error());
            check_breadcrumb(note);
            continue;
        }
        auto again = sentry::decode_scope_change(sentry::encode_scope_change(*change));
        fuzz::require(again.has_value(), "a decoded change encodes to a decodable one");
        fuzz::require(sentry::encode_scope_change(*again) == sentry::encode_scope_change(*change),
            "nothing is lost on the way back");
        if (change->kind == sentry::ScopeChange::Kind::breadcrumb)
            check_breadcrumb(change->breadcrumb);
    }
    return 0;
}
