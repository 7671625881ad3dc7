// Names for downloads from a server's suggestion: never a "/", a leading dot, a trailing
// space, a control character or more than 255 bytes, never empty, valid UTF-8 kept valid;
// the numbered names for a taken name keep all of that.
#include <glib.h>

#include "platform/shell/downloads.hpp"
#include "tests/fuzz/fuzz.hpp"

namespace {

void check_name(std::string_view name, bool from_utf8)
{
    fuzz::require(!name.empty(), "a name is never empty");
    fuzz::require(name.size() <= 255, "a name has at most 255 bytes");
    fuzz::require(name.find('/') == std::string_view::npos, "a name has no \"/\"");
    fuzz::require(!name.starts_with('.'), "a name has no leading dot");
    fuzz::require(!name.ends_with(' '), "a name has no trailing space");
    for (unsigned char c : name)
        fuzz::require(c >= 0x20 && c != 0x7f, "a name has no control characters");
    if (from_utf8)
        fuzz::require(g_utf8_validate(name.data(), gssize(name.size()), nullptr),
            "a name from UTF-8 stays UTF-8");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    auto suggested = fuzz::text(data, size);
    bool utf8 = g_utf8_validate(suggested.data(), gssize(suggested.size()), nullptr);
    std::string name = platform::shell::safe_file_name(suggested);
    check_name(name, utf8);
    for (unsigned n : { 1u, 42u, 10000u })
        check_name(platform::shell::numbered_file_name(name, n), utf8);
    return 0;
}
