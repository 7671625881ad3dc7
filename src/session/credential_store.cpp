// libsecret's synchronous API, used only on the credential worker thread. Entry points in call
// order: an operation -> on_credential_worker() -> secret_service() (opens or waits for the one
// connection) -> an Entry method (search the default collection by the two attributes, then
// read, write or delete the one matching item).
#include "src/session/credential_store.hpp"

#include <fmt/core.h>
#include <fmt/ranges.h>
// The object-path calls (search, read alias, get secret) are marked unstable but unchanged since
// libsecret 0.18.
#define SECRET_API_SUBJECT_TO_CHANGE
#include <libsecret/secret.h>

#include <exception>
#include <future>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/async/async.hpp"
#include "platform/glib/glib.hpp"
#include "platform/log/log.hpp"
#include "src/core/config.hpp"
#include "src/core/logging.hpp"

namespace ledgerkit::session {

using platform::glib::GErrorPtr;
using platform::glib::GRef;

CredentialError CredentialError::platform_failure(std::string_view message)
{
    return { Kind::platform_failure, fmt::format("Platform failure: {}", message) };
}
CredentialError CredentialError::no_storage_access(std::string_view message)
{
    return { Kind::no_storage_access,
        fmt::format("Couldn't access platform storage: {}", message) };
}
CredentialError CredentialError::no_entry()
{
    return { Kind::no_entry, "No matching credential found" };
}
CredentialError CredentialError::bad_encoding()
{
    return { Kind::bad_encoding, "Password data is not valid UTF-8" };
}
CredentialError CredentialError::bad_data_format(std::string_view reason)
{
    return { Kind::bad_data_format, fmt::format("Secret data is malformed: {}", reason) };
}
CredentialError CredentialError::bad_store_format(std::string_view reason)
{
    return { Kind::bad_store_format, fmt::format("Store data is malformed: {}", reason) };
}
CredentialError CredentialError::too_long(std::string_view attribute, std::size_t limit)
{
    return { Kind::too_long,
        fmt::format(
            "Value of '{}' is longer than the platform limit of {} chars", attribute, limit) };
}
CredentialError CredentialError::invalid(std::string_view attribute, std::string_view reason)
{
    return { Kind::invalid, fmt::format("Value of '{}' is invalid: {}", attribute, reason) };
}
CredentialError CredentialError::ambiguous(std::size_t count, std::string_view items)
{
    return { Kind::ambiguous, fmt::format("Entry is matched by {} credentials: {}", count, items) };
}
CredentialError CredentialError::no_default_store()
{
    return { Kind::no_default_store,
        "No default store has been set, so cannot search or create entries" };
}
CredentialError CredentialError::not_supported(std::string_view what)
{
    return { Kind::not_supported, fmt::format("Unsupported: {}", what) };
}

std::string failure_text(const CredentialError& error)
{
    return fmt::format("credential store failed: {}", error.description);
}

namespace {

using AttributeTable = platform::glib::Owned<GHashTable, g_hash_table_unref>;

struct ItemListDeleter {
    void operator()(GList* items) const noexcept { g_list_free_full(items, g_object_unref); }
};
using ItemList = std::unique_ptr<GList, ItemListDeleter>;

using Value = platform::glib::Owned<SecretValue, secret_value_unref>;

struct StrvDeleter {
    void operator()(gchar** strings) const noexcept { g_strfreev(strings); }
};
using Strv = std::unique_ptr<gchar*, StrvDeleter>;

// Errors that mean the service could not be reached or would not let us in, as opposed to
// the service failing at what it was asked.
CredentialError from_gerror(const GErrorPtr& error)
{
    std::string message = error.message();
    if (error && g_dbus_error_is_remote_error(error.get())) {
        GErrorPtr copy;
        *copy.out_param() = g_error_copy(error.get());
        g_dbus_error_strip_remote_error(copy.get());
        message = copy.message();
    }
    bool unreachable = error.matches(SECRET_ERROR, SECRET_ERROR_IS_LOCKED)
        || error.matches(G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN)
        || error.matches(G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER)
        || error.matches(G_DBUS_ERROR, G_DBUS_ERROR_NO_REPLY)
        || error.matches(G_DBUS_ERROR, G_DBUS_ERROR_DISCONNECTED)
        || error.matches(G_DBUS_ERROR, G_DBUS_ERROR_ACCESS_DENIED)
        || error.matches(G_IO_ERROR, G_IO_ERROR_CLOSED);
    return unreachable ? CredentialError::no_storage_access(message)
                       : CredentialError::platform_failure(message);
}

// Valid UTF-8, NUL bytes included (GLib's validator stops at them).
bool is_utf8(std::string_view bytes)
{
    while (!bytes.empty()) {
        auto nul = bytes.find('\0');
        std::string_view part = bytes.substr(0, nul);
        if (!g_utf8_validate(part.data(), static_cast<gssize>(part.size()), nullptr))
            return false;
        bytes = nul == std::string_view::npos ? std::string_view() : bytes.substr(nul + 1);
    }
    return true;
}

using Opened = std::expected<GRef<SecretService>, CredentialError>;

Opened open_secret_service()
{
    GErrorPtr error;
    // A private instance rather than libsecret's shared one: its life is the process's.
    auto service = GRef<SecretService>::adopt(secret_service_open_sync(
        SECRET_TYPE_SERVICE, nullptr, SECRET_SERVICE_OPEN_SESSION, nullptr, error.out_param()));
    if (!service)
        return std::unexpected(CredentialError::no_default_store());
    // libsecret quietly falls back to a plain-text session when the encrypted one is refused.
    const char* algorithms = secret_service_get_session_algorithms(service.get());
    if (!algorithms || std::string_view(algorithms) != kSessionAlgorithm)
        return std::unexpected(CredentialError::no_default_store());
    return service;
}

// The process's connection: the first caller opens it, later callers wait for that outcome.
// The lock covers only the lookup of the shared outcome, never the opening itself.
Opened secret_service()
{
    static platform::base::NoDestructor<std::mutex> mutex;
    static platform::base::NoDestructor<std::optional<std::shared_future<Opened>>> shared;
    std::promise<Opened> promise;
    std::shared_future<Opened> outcome;
    bool opener = false;
    {
        std::lock_guard lock(*mutex);
        if (!*shared) {
            *shared = promise.get_future().share();
            opener = true;
        }
        outcome = **shared;
    }
    if (opener) {
        try {
            promise.set_value(open_secret_service());
        } catch (...) {
            promise.set_exception(std::current_exception());
        }
    }
    return outcome.get();
}

// The item(s) for one account in the default collection.
class Entry {
public:
    Entry(SecretService* service, std::string_view account)
        : m_service(service)
        , m_account(account)
    {
    }

    // Reads speak in object paths rather than proxies: a read is one call to the service
    // when nothing is saved (three or four when something is) instead of a collection proxy's
    // set-up with its match rules on the bus, which made every read ten messages long.
    std::expected<std::string, CredentialError> get_password() const
    {
        auto path = find_one_path();
        if (!path)
            return std::unexpected(path.error());
        GErrorPtr error;
        Value value(secret_service_get_secret_for_dbus_path_sync(
            m_service, path->c_str(), nullptr, error.out_param()));
        if (error)
            return std::unexpected(from_gerror(error));
        if (!value)
            return std::unexpected(CredentialError::bad_data_format("the item holds no secret"));
        gsize length = 0;
        const gchar* bytes = secret_value_get(value.get(), &length);
        std::string_view secret(bytes ? bytes : "", bytes ? length : 0);
        if (!is_utf8(secret))
            return std::unexpected(CredentialError::bad_encoding());
        return std::string(secret);
    }

    std::expected<void, CredentialError> set_password(std::string_view token) const
    {
        auto collection = default_collection(Create::yes);
        if (!collection)
            return std::unexpected(collection.error());
        Value value(
            secret_value_new(token.data(), static_cast<gssize>(token.size()), "text/plain"));
        auto items = search(collection->get(), SECRET_SEARCH_NONE);
        if (!items)
            return std::unexpected(items.error());
        GErrorPtr error;
        switch (g_list_length(items->get())) {
        case 0: {
            std::string label
                = fmt::format("{} saved login for {} ({})", kProductName, m_account, kIdentifier);
            auto attributes = this->attributes();
            auto created = GRef<SecretItem>::adopt(
                secret_item_create_sync(collection->get(), nullptr, attributes.get(), label.c_str(),
                    value.get(), SECRET_ITEM_CREATE_NONE, nullptr, error.out_param()));
            if (!created)
                return std::unexpected(from_gerror(error));
            return {};
        }
        case 1:
            if (!secret_item_set_secret_sync(
                    SECRET_ITEM(items->get()->data), value.get(), nullptr, error.out_param()))
                return std::unexpected(from_gerror(error));
            return {};
        default:
            return std::unexpected(ambiguous(items->get()));
        }
    }

    std::expected<void, CredentialError> delete_credential() const
    {
        auto path = find_one_path();
        if (!path)
            return std::unexpected(path.error());
        GErrorPtr error;
        if (!secret_service_delete_item_dbus_path_sync(
                m_service, path->c_str(), nullptr, error.out_param()))
            return std::unexpected(from_gerror(error));
        return {};
    }

private:
    enum class Create { no, yes };

    AttributeTable attributes() const
    {
        AttributeTable table(g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free));
        g_hash_table_insert(table.get(), g_strdup(std::string(kServiceAttribute).c_str()),
            g_strndup(kIdentifier.data(), kIdentifier.size()));
        g_hash_table_insert(table.get(), g_strdup(std::string(kAccountAttribute).c_str()),
            g_strndup(m_account.data(), m_account.size()));
        return table;
    }

    // nullptr (no error) when there is no default collection and `create` is no.
    std::expected<GRef<SecretCollection>, CredentialError> default_collection(Create create) const
    {
        GErrorPtr error;
        auto collection = GRef<SecretCollection>::adopt(secret_collection_for_alias_sync(m_service,
            SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, error.out_param()));
        if (error)
            return std::unexpected(from_gerror(error));
        if (!collection && create == Create::yes) {
            // The desktop may prompt for a password for the new collection.
            collection = GRef<SecretCollection>::adopt(
                secret_collection_create_sync(m_service, "Login", SECRET_COLLECTION_DEFAULT,
                    SECRET_COLLECTION_CREATE_NONE, nullptr, error.out_param()));
            if (!collection)
                return std::unexpected(from_gerror(error));
        }
        if (collection && secret_collection_get_locked(collection.get())) {
            GList objects { collection.get(), nullptr, nullptr };
            if (secret_service_unlock_sync(m_service, &objects, nullptr, nullptr, error.out_param())
                < 1)
                return std::unexpected(error
                        ? from_gerror(error)
                        : CredentialError::no_storage_access("the default collection is locked"));
        }
        return collection;
    }

    // Matches by our two attributes alone, so items that carry more attributes (written by
    // another build or another client) are found too.
    std::expected<ItemList, CredentialError> search(
        SecretCollection* collection, SecretSearchFlags extra) const
    {
        if (!collection)
            return ItemList();
        auto attributes = this->attributes();
        GErrorPtr error;
        auto flags
            = static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK | extra);
        ItemList items(secret_collection_search_sync(
            collection, nullptr, attributes.get(), flags, nullptr, error.out_param()));
        if (error)
            return std::unexpected(from_gerror(error));
        return items;
    }

    // The one matching item of the default collection, unlocked (the desktop may ask the
    // user), by its object path. The search comes first: with nothing saved, a read is one
    // call to the service.
    std::expected<std::string, CredentialError> find_one_path() const
    {
        GErrorPtr error;
        auto attributes = this->attributes();
        gchar** unlocked = nullptr;
        gchar** locked = nullptr;
        if (!secret_service_search_for_dbus_paths_sync(m_service, nullptr, attributes.get(),
                nullptr, &unlocked, &locked, error.out_param()))
            return std::unexpected(from_gerror(error));
        Strv unlocked_paths(unlocked), locked_paths(locked);
        if ((!unlocked || !*unlocked) && (!locked || !*locked))
            return std::unexpected(CredentialError::no_entry());
        platform::glib::GCharPtr collection(secret_service_read_alias_dbus_path_sync(
            m_service, SECRET_COLLECTION_DEFAULT, nullptr, error.out_param()));
        if (error)
            return std::unexpected(from_gerror(error));
        if (!collection || std::string_view(collection.get()) == "/")
            return std::unexpected(CredentialError::no_entry());
        // The service searches every collection; only the default one's items are ours.
        std::string prefix = fmt::format("{}/", collection.get());
        struct Found {
            std::string path;
            bool locked;
        };
        std::vector<Found> found;
        for (auto [paths, is_locked] : { std::pair { unlocked, false }, { locked, true } }) {
            for (gchar** path = paths; path && *path; ++path) {
                if (std::string_view(*path).starts_with(prefix))
                    found.push_back({ *path, is_locked });
            }
        }
        if (found.empty())
            return std::unexpected(CredentialError::no_entry());
        if (found.size() > 1) {
            std::vector<std::string> paths;
            for (const auto& item : found)
                paths.push_back(item.path);
            return std::unexpected(ambiguous(paths));
        }
        if (found.front().locked) {
            const gchar* paths[] = { found.front().path.c_str(), nullptr };
            if (secret_service_unlock_dbus_paths_sync(
                    m_service, paths, nullptr, nullptr, error.out_param())
                < 1)
                return std::unexpected(error
                        ? from_gerror(error)
                        : CredentialError::no_storage_access("the item is locked"));
        }
        return found.front().path;
    }

    static CredentialError ambiguous(const std::vector<std::string>& paths)
    {
        return CredentialError::ambiguous(
            paths.size(), fmt::format("[{}]", fmt::join(paths, ", ")));
    }

    static CredentialError ambiguous(GList* items)
    {
        std::vector<std::string> paths;
        for (GList* node = items; node; node = node->next)
            paths.push_back(g_dbus_proxy_get_object_path(G_DBUS_PROXY(node->data)));
        return ambiguous(paths);
    }

    SecretService* m_service;
    std::string_view m_account;
};

template <typename T>
std::expected<T, std::string> failed(const CredentialError& error)
{
    std::string text = failure_text(error);
    LK_WARN(kSessionLogTarget, "{}", text);
    return std::unexpected(std::move(text));
}

// One worker for every credential operation: a forget-if-unchanged (read, compare, delete)
// then never interleaves with a store that would otherwise be deleted right after it wrote.
platform::async::ThreadPool& credential_pool()
{
    static platform::base::NoDestructor<platform::async::ThreadPool> pool(
        platform::async::ThreadPool::Options { "lk-secret", 0, 1 });
    return *pool;
}

using ReadResult = std::expected<std::optional<std::string>, std::string>;

// A read that waits on the worker and has not started yet. A read asked for meanwhile joins it
// instead of queueing one of its own, so a burst of reads costs the service one or two reads.
// Every write clears it first: a read asked for after a write never joins one queued before.
struct QueuedRead {
    std::string account;
    std::shared_future<ReadResult> result;
    const void* id = nullptr;
};

std::mutex& queued_read_mutex()
{
    static platform::base::NoDestructor<std::mutex> mutex;
    return *mutex;
}

std::optional<QueuedRead>& queued_read()
{
    static platform::base::NoDestructor<std::optional<QueuedRead>> read;
    return *read;
}

void forget_queued_read_if(const void* id)
{
    std::lock_guard lock(queued_read_mutex());
    if (queued_read() && (!id || queued_read()->id == id))
        queued_read().reset();
}

// Runs `operation` with the store's entry for `account` on the credential worker and waits.
template <typename T, typename F>
std::expected<T, std::string> on_credential_worker(std::string_view account, F operation)
{
    auto future = credential_pool().submit([account = std::string(account), operation]() {
        Opened service = secret_service();
        if (!service)
            return failed<T>(service.error());
        return operation(Entry(service->get(), account));
    });
    try {
        return future.get();
    } catch (const std::exception& error) {
        return std::unexpected(fmt::format("the credential store task failed: {}", error.what()));
    }
}

// A write: queued behind every read asked for before it, joined by none asked for after it.
template <typename F>
std::expected<void, std::string> write_on_credential_worker(std::string_view account, F operation)
{
    forget_queued_read_if(nullptr);
    return on_credential_worker<void>(account, std::move(operation));
}

ReadResult read_entry(const Entry& entry)
{
    using Result = std::optional<std::string>;
    auto password = entry.get_password();
    if (password)
        return std::move(*password);
    if (password.error().kind == CredentialError::Kind::no_entry)
        return Result();
    return failed<Result>(password.error());
}

} // namespace

std::expected<std::optional<std::string>, std::string> read_saved_login(std::string_view account)
{
    std::shared_future<ReadResult> joined;
    auto own = std::make_shared<std::promise<ReadResult>>();
    {
        std::lock_guard lock(queued_read_mutex());
        if (queued_read() && queued_read()->account == account)
            joined = queued_read()->result;
        else
            queued_read()
                = QueuedRead { std::string(account), own->get_future().share(), own.get() };
    }
    if (joined.valid())
        return joined.get();
    ReadResult result = on_credential_worker<std::optional<std::string>>(
        account, [own](const Entry& entry) -> ReadResult {
            // Started: from here on a new read queues behind this one.
            forget_queued_read_if(own.get());
            return read_entry(entry);
        });
    // Also when the task never ran (it failed to start): the readers that joined get its answer.
    forget_queued_read_if(own.get());
    own->set_value(result);
    return result;
}

std::expected<void, std::string> store_saved_login(std::string_view account, std::string_view token)
{
    return write_on_credential_worker(account,
        [token = std::string(token)](const Entry& entry) -> std::expected<void, std::string> {
            if (auto stored = entry.set_password(token); !stored)
                return failed<void>(stored.error());
            return {};
        });
}

namespace {

std::expected<void, std::string> delete_entry(const Entry& entry)
{
    auto deleted = entry.delete_credential();
    if (!deleted && deleted.error().kind != CredentialError::Kind::no_entry)
        return failed<void>(deleted.error());
    return {};
}

} // namespace

std::expected<void, std::string> delete_saved_login(std::string_view account)
{
    return write_on_credential_worker(account, delete_entry);
}

std::expected<void, std::string> forget_saved_login_if_unchanged(
    std::string_view account, std::string_view token)
{
    return write_on_credential_worker(account,
        [token = std::string(token)](const Entry& entry) -> std::expected<void, std::string> {
            auto saved = entry.get_password();
            if (!saved) {
                if (saved.error().kind == CredentialError::Kind::no_entry)
                    return {};
                return failed<void>(saved.error());
            }
            if (*saved != token) // std::string compares lengths first
                return {};
            return delete_entry(entry);
        });
}

} // namespace ledgerkit::session
