/*
 * Scrubs text for error reports in left-to-right passes that build a new string. filter_event()
 * runs only the address pass, over an event's message and exception values; breadcrumbs get both
 * passes in error_tracking.cpp, addresses first. The functions share no state.
 */
#include "platform/text/unicode.hpp"
#include "src/crash_reporting/crash_reporting.hpp"

namespace ledgerkit {

namespace {

// Whether the character starting at `text[at]` ends an address body: white space or one of
// the four characters that close an address in running text.
bool ends_body(std::string_view text, std::size_t at)
{
    char c = text[at];
    return c == '"' || c == '<' || c == '>' || c == '`'
        || platform::text::white_space_at(text.substr(at)) > 0;
}

} // namespace

std::string strip_urls(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    std::size_t read = 0;
    while (true) {
        auto marker = text.find("://", read);
        if (marker == std::string_view::npos) {
            out.append(text.substr(read));
            return out;
        }
        std::size_t body_start = marker + 3;
        out.append(text.substr(read, body_start - read));
        std::size_t body_end = body_start;
        while (body_end < text.size() && !ends_body(text, body_end))
            ++body_end;
        std::string_view body = text.substr(body_start, body_end - body_start);
        std::string_view authority = body.substr(0, body.find_first_of("/?#"));
        auto at = authority.rfind('@');
        out.append(at == std::string_view::npos ? authority : authority.substr(at + 1));
        read = body_end;
    }
}

std::string strip_paths(std::string_view text)
{
    auto starts_path = [text](std::size_t at) {
        if (!(text.substr(at).starts_with('/') || text.substr(at).starts_with("~/")))
            return false;
        if (at == 0)
            return true;
        char before = text[at - 1];
        return std::string_view(" \t\n\r\"'`([{<=").find(before) != std::string_view::npos;
    };
    auto ends_path = [text](std::size_t at) {
        char c = text[at];
        if (std::string_view("\"'`<>\n\r").find(c) != std::string_view::npos)
            return true;
        // The space is required so that "/a/b.c:12, x" becomes "<path>, x": the colon before "12"
        // stays inside the path.
        return (c == ':' || c == ';' || c == ',') && at + 1 < text.size() && text[at + 1] == ' ';
    };
    std::string out;
    out.reserve(text.size());
    for (std::size_t at = 0; at < text.size();) {
        if (!starts_path(at)) {
            out += text[at++];
            continue;
        }
        // A path's first character, "/" or "~", never ends it, so this always advances.
        while (at < text.size() && !ends_path(at))
            ++at;
        out += "<path>";
    }
    return out;
}

platform::sentry::Event filter_event(platform::sentry::Event event)
{
    event.server_name.reset();
    if (event.message)
        event.message = strip_urls(*event.message);
    for (auto& exception : event.exceptions) {
        if (exception.value)
            exception.value = strip_urls(*exception.value);
    }
    return event;
}

} // namespace ledgerkit
