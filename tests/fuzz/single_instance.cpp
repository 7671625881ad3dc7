// A second start's call to the first, as the session bus delivers it: the input is a whole
// D-Bus message, parsed by GDBus, and also the bare serialised parameters. The arguments are
// read exactly when they are (as, s), and then as so many UTF-8 texts without NUL.
#include <gio/gio.h>

#include <memory>

#include "platform/shell/single_instance.hpp"
#include "tests/fuzz/fuzz.hpp"

namespace {

void check(GVariant* parameters)
{
    auto start = platform::shell::read_second_start(parameters);
    bool typed = parameters && g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ass)"));
    fuzz::require(start.has_value() == typed, "read exactly when the parameters are (as, s)");
    if (!start)
        return;
    GVariant* list = g_variant_get_child_value(parameters, 0);
    fuzz::require(start->args.size() == g_variant_n_children(list), "every argument is read");
    g_variant_unref(list);
    start->args.push_back(start->cwd);
    for (const auto& text : start->args)
        fuzz::require(text.find('\0') == std::string::npos
                && g_utf8_validate(text.data(), gssize(text.size()), nullptr),
            "texts are UTF-8 without NUL");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    GError* error = nullptr;
    GDBusMessage* message = g_dbus_message_new_from_blob(
        const_cast<guchar*>(data), size, G_DBUS_CAPABILITY_FLAGS_NONE, &error);
    if (message) {
        check(g_dbus_message_get_body(message));
        g_object_unref(message);
    } else {
        g_error_free(error);
    }

    GBytes* bytes = g_bytes_new(data, size);
    GVariant* parameters
        = g_variant_ref_sink(g_variant_new_from_bytes(G_VARIANT_TYPE("(ass)"), bytes, FALSE));
    check(parameters);
    g_variant_unref(parameters);
    g_bytes_unref(bytes);
    return 0;
}
