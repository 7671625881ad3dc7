// A second start's call to the first, as the session bus delivers it: the input is a whole
// D-Bus message, parsed by GDBus, and also the bare serialised parameters. The arguments are
// read exactly when they are (as, s), and then as so many UTF-8 texts without NUL. The same
// message read as a "PrepareActivation" call gives tokens only from (a{sv}), each UTF-8
// without NUL and within kMaxActivationTokenBytes.
#include <gio/gio.h>

#include <memory>

#include "platform/shell/single_instance.hpp"
#include "tests/fuzz/fuzz.hpp"

namespace {

void check_tokens(GVariant* parameters)
{
    auto tokens = platform::shell::read_activation_tokens(parameters);
    bool typed = parameters && g_variant_is_of_type(parameters, G_VARIANT_TYPE("(a{sv})"));
    for (const auto* token : { &tokens.activation_token, &tokens.startup_id }) {
        fuzz::require(typed || token->empty(), "tokens only from (a{sv})");
        fuzz::require(token->size() <= platform::shell::kMaxActivationTokenBytes
                && token->find('\0') == std::string::npos
                && g_utf8_validate(token->data(), gssize(token->size()), nullptr),
            "tokens are short UTF-8 texts without NUL");
    }
}

void check(GVariant* parameters)
{
    check_tokens(parameters);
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
    GBytes* token_bytes = g_bytes_new(data, size);
    GVariant* platform_data = g_variant_ref_sink(
        g_variant_new_from_bytes(G_VARIANT_TYPE("(a{sv})"), token_bytes, FALSE));
    check_tokens(platform_data);
    g_variant_unref(platform_data);
    g_bytes_unref(token_bytes);
    g_bytes_unref(bytes);
    return 0;
}
