#include "platform/shell/single_instance.hpp"

#include <fmt/core.h>

#include <cstdlib>
#include <memory>

#include "platform/shell/internal.hpp"

namespace platform::shell {

namespace {

constexpr std::string_view kInterface = "org.SingleInstance.DBus";
constexpr std::string_view kMethod = "ExecuteCallback";
// Beside it, so that ExecuteCallback stays as every version knows it: a second start sends its
// launcher's tokens here first, without waiting for an answer. The bus delivers one sender's
// messages in order, so they are there when its ExecuteCallback comes; a first instance that
// does not know this interface drops the message unanswered and comes forward as before.
constexpr std::string_view kActivationInterface = "org.SingleInstance.DBus.Activation";
constexpr std::string_view kPrepareMethod = "PrepareActivation";
constexpr const char* kIntrospection = "<node><interface name='org.SingleInstance.DBus'>"
                                       "<method name='ExecuteCallback'>"
                                       "<arg name='argv' type='as' direction='in'/>"
                                       "<arg name='cwd' type='s' direction='in'/>"
                                       "</method></interface>"
                                       "<interface name='org.SingleInstance.DBus.Activation'>"
                                       "<method name='PrepareActivation'>"
                                       "<arg name='platform_data' type='a{sv}' direction='in'/>"
                                       "</method></interface></node>";

// Every call made here is bounded: a first instance that is stopped or hung must not hold a
// second start, and an answer that would take longer is not worth waiting for.
constexpr int kCallTimeoutMs = 2000;

// RequestName's flag and answers, as the bus defines them.
constexpr guint32 kDoNotQueue = 4;
constexpr guint32 kPrimaryOwner = 1;
constexpr guint32 kExists = 3;
constexpr guint32 kAlreadyOwner = 4;

using Variant = glib::Owned<GVariant, g_variant_unref>;

struct Guard {
    std::string app_id;
    SingleInstanceCallback callback;
    Application* app = nullptr;
    glib::Owned<GDBusNodeInfo, g_dbus_node_info_unref> node;
    glib::GRef<GDBusConnection> connection;
    std::vector<guint> registrations;
    std::string bus_name;
    bool owned = false;
    // The tokens a second start sent ahead of its ExecuteCallback, and who sent them. One is
    // enough: each start sends them right before its call.
    std::string tokens_sender;
    ActivationTokens tokens;

    void unregister()
    {
        for (guint registration : registrations) {
            if (connection)
                g_dbus_connection_unregister_object(connection.get(), registration);
        }
        registrations.clear();
    }

    // Good for this one call: whoever asks, they are gone afterwards.
    ActivationTokens take_tokens(const char* sender)
    {
        ActivationTokens taken = std::exchange(tokens, {});
        bool theirs = sender && std::exchange(tokens_sender, {}) == sender;
        return theirs ? taken : ActivationTokens {};
    }
};

Variant call_bus(GDBusConnection* connection, const char* method, GVariant* parameters,
    const GVariantType* reply_type)
{
    return Variant(g_dbus_connection_call_sync(connection, "org.freedesktop.DBus",
        "/org/freedesktop/DBus", "org.freedesktop.DBus", method, parameters, reply_type,
        G_DBUS_CALL_FLAGS_NO_AUTO_START, kCallTimeoutMs, nullptr, nullptr));
}

// D-Bus strings must be UTF-8; an argument that is not gets replacement characters rather
// than failing the whole call.
std::string as_utf8(const std::string& text)
{
    if (g_utf8_validate(text.data(), gssize(text.size()), nullptr))
        return text;
    glib::GCharPtr fixed(g_utf8_make_valid(text.data(), gssize(text.size())));
    return fixed.str();
}

// Empty when it cannot be determined or is not UTF-8.
std::string current_directory()
{
    std::unique_ptr<char, decltype(&std::free)> dir(::getcwd(nullptr, 0), &std::free);
    if (!dir || !g_utf8_validate(dir.get(), -1, nullptr))
        return {};
    return dir.get();
}

// Sent ahead of ExecuteCallback without waiting: the second start stays one round trip.
void send_tokens(
    GDBusConnection* connection, const SingleInstanceNames& names, const ActivationTokens& tokens)
{
    if (tokens == ActivationTokens {})
        return;
    GVariantBuilder data;
    g_variant_builder_init(&data, G_VARIANT_TYPE_VARDICT);
    for (auto [key, value] : { std::pair { kActivationTokenKey, &tokens.activation_token },
             std::pair { kStartupIdKey, &tokens.startup_id } }) {
        if (!value->empty())
            g_variant_builder_add(&data, "{sv}", key, g_variant_new_string(value->c_str()));
    }
    auto message
        = glib::GRef<GDBusMessage>::adopt(g_dbus_message_new_method_call(names.bus_name.c_str(),
            names.object_path.c_str(), kActivationInterface.data(), kPrepareMethod.data()));
    g_dbus_message_set_body(message.get(), g_variant_new("(a{sv})", &data));
    g_dbus_message_set_flags(message.get(),
        GDBusMessageFlags(
            G_DBUS_MESSAGE_FLAGS_NO_REPLY_EXPECTED | G_DBUS_MESSAGE_FLAGS_NO_AUTO_START));
    g_dbus_connection_send_message(
        connection, message.get(), G_DBUS_SEND_MESSAGE_FLAGS_NONE, nullptr, nullptr);
}

void hand_over(GDBusConnection* connection, const SingleInstanceNames& names,
    const std::vector<std::string>& args, const ActivationTokens& tokens)
{
    send_tokens(connection, names, tokens);
    std::vector<std::string> texts;
    for (const auto& arg : args)
        texts.push_back(as_utf8(arg));
    std::vector<const char*> argv;
    for (const auto& text : texts)
        argv.push_back(text.c_str());
    std::string cwd = current_directory();
    GVariant* parameters = g_variant_new(
        "(@ass)", g_variant_new_strv(argv.data(), gssize(argv.size())), cwd.c_str());
    // The answer (or its absence) changes nothing: this process ends either way.
    Variant(g_dbus_connection_call_sync(connection, names.bus_name.c_str(),
        names.object_path.c_str(), kInterface.data(), kMethod.data(), parameters, nullptr,
        G_DBUS_CALL_FLAGS_NO_AUTO_START, kCallTimeoutMs, nullptr, nullptr));
}

void on_method_call(GDBusConnection*, const gchar* sender, const gchar*, const gchar* interface,
    const gchar* method, GVariant* parameters, GDBusMethodInvocation* invocation,
    gpointer data) noexcept
{
    base::guarded("a single-instance call", [&] {
        auto* guard = static_cast<Guard*>(data);
        // GDBus has already refused unknown methods and arguments of other types.
        if (std::string_view(interface) == kActivationInterface) {
            guard->tokens_sender = sender ? sender : "";
            guard->tokens = read_activation_tokens(parameters);
            g_dbus_method_invocation_return_value(invocation, nullptr);
            return;
        }
        auto start
            = std::string_view(method) == kMethod ? read_second_start(parameters) : std::nullopt;
        if (!start) {
            g_dbus_method_invocation_return_dbus_error(
                invocation, "org.freedesktop.DBus.Error.InvalidArgs", "expected (as, s)");
            return;
        }
        // Answered before the callback, so the caller is not held by the windows' work.
        g_dbus_method_invocation_return_value(invocation, nullptr);
        ActivationTokens tokens = guard->take_tokens(sender);
        if (guard->callback && guard->app)
            guard->callback(*guard->app, start->args, start->cwd, tokens);
    });
}

const GDBusInterfaceVTable kVTable = { on_method_call, nullptr, nullptr, {} };

} // namespace

std::optional<SecondStart> read_second_start(GVariant* parameters)
{
    if (!parameters || !g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ass)")))
        return std::nullopt;
    SecondStart start;
    Variant list(g_variant_get_child_value(parameters, 0));
    gsize count = 0;
    glib::Owned<const gchar*, g_free> strings(g_variant_get_strv(list.get(), &count));
    for (gsize i = 0; i < count; ++i)
        start.args.emplace_back(strings.get()[i]);
    Variant cwd(g_variant_get_child_value(parameters, 1));
    start.cwd = g_variant_get_string(cwd.get(), nullptr);
    return start;
}

ActivationTokens read_activation_tokens(GVariant* parameters)
{
    ActivationTokens tokens;
    if (!parameters || !g_variant_is_of_type(parameters, G_VARIANT_TYPE("(a{sv})")))
        return tokens;
    Variant data(g_variant_get_child_value(parameters, 0));
    for (auto [key, value] : { std::pair { kActivationTokenKey, &tokens.activation_token },
             std::pair { kStartupIdKey, &tokens.startup_id } }) {
        Variant text(g_variant_lookup_value(data.get(), key, G_VARIANT_TYPE_STRING));
        gsize length = 0;
        const char* chars = text ? g_variant_get_string(text.get(), &length) : nullptr;
        if (chars && length <= kMaxActivationTokenBytes)
            *value = std::string(chars, length);
    }
    return tokens;
}

namespace {

std::expected<void, std::string> initialise(Guard& guard, Application& app)
{
    guard.app = &app;
    auto names = single_instance_names(guard.app_id);
    if (!names)
        return {};
    auto connection
        = glib::GRef<GDBusConnection>::adopt(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr));
    if (!connection)
        return {}; // no session bus: run unguarded
    guard.node.reset(g_dbus_node_info_new_for_xml(kIntrospection, nullptr));
    if (!guard.node)
        return std::unexpected(std::string("the single-instance interface is malformed"));
    guard.connection = connection;
    // Offered before the name is ours, so that a call right after the name finds it.
    for (GDBusInterfaceInfo** interface = guard.node->interfaces; *interface; ++interface) {
        guint registration = g_dbus_connection_register_object(connection.get(),
            names->object_path.c_str(), *interface, &kVTable, &guard, nullptr, nullptr);
        if (!registration) {
            guard.unregister();
            return {};
        }
        guard.registrations.push_back(registration);
    }
    Variant reply = call_bus(connection.get(), "RequestName",
        g_variant_new("(su)", names->bus_name.c_str(), kDoNotQueue), G_VARIANT_TYPE("(u)"));
    guint32 answer = 0;
    if (reply)
        g_variant_get(reply.get(), "(u)", &answer);
    if (answer == kPrimaryOwner || answer == kAlreadyOwner) {
        guard.owned = true;
        guard.bus_name = names->bus_name;
        return {};
    }
    guard.unregister();
    if (answer == kExists) {
        hand_over(connection.get(), *names, app.args(), app.launch_tokens());
        app.exit(0);
    }
    return {}; // the bus failed us: run unguarded
}

void release(Guard& guard)
{
    guard.unregister();
    if (!std::exchange(guard.owned, false))
        return;
    // Given back before the process ends or is replaced, so that a restarted process never
    // finds its own old name still taken.
    call_bus(guard.connection.get(), "ReleaseName", g_variant_new("(s)", guard.bus_name.c_str()),
        G_VARIANT_TYPE("(u)"));
}

} // namespace

std::expected<SingleInstanceNames, std::string> single_instance_names(std::string_view app_id)
{
    SingleInstanceNames names;
    names.bus_name = fmt::format("{}.SingleInstance", app_id);
    names.object_path = "/" + names.bus_name;
    for (char& c : names.object_path) {
        if (c == '.')
            c = '/';
    }
    for (char& c : names.object_path) {
        if (c == '-')
            c = '_';
    }
    if (!g_dbus_is_name(names.bus_name.c_str()) || g_dbus_is_unique_name(names.bus_name.c_str()))
        return std::unexpected(fmt::format("`{}` is not a valid bus name", names.bus_name));
    if (!g_variant_is_object_path(names.object_path.c_str()))
        return std::unexpected(fmt::format("`{}` is not a valid object path", names.object_path));
    return names;
}

Plugin single_instance_plugin(std::string app_id, SingleInstanceCallback callback)
{
    // Lives as long as the application, which is never destroyed: the registration points
    // at it.
    auto guard = std::make_shared<Guard>();
    guard->app_id = std::move(app_id);
    guard->callback = std::move(callback);
    Plugin plugin;
    plugin.name = "single-instance";
    plugin.init = [guard](Application& app) { return initialise(*guard, app); };
    plugin.on_exit = [guard](Application&) { release(*guard); };
    return plugin;
}

} // namespace platform::shell
