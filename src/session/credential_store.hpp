// The saved login in the desktop's Secret Service: one item of the default collection, found
// by the attributes `service` (the program's identifier) and `username` (the API base URL).
//
// Each operation runs on the credential worker, one at a time, and is awaited by its caller,
// so call them from a task-pool thread (never the GUI thread). The connection to the Secret Service
// is opened by the first operation of the process and kept; if opening fails, that failure is
// remembered and every operation of the process fails with it.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace ledgerkit::session {

// Secrets cross the bus encrypted; a service that only offers "plain" is not used.
inline constexpr std::string_view kSessionAlgorithm = "dh-ietf1024-sha256-aes128-cbc-pkcs7";
inline constexpr std::string_view kServiceAttribute = "service";
inline constexpr std::string_view kAccountAttribute = "username";

// What the credential store reported, as its description text.
struct CredentialError {
    enum class Kind {
        platform_failure,
        no_storage_access,
        no_entry,
        bad_encoding,
        bad_data_format,
        bad_store_format,
        too_long,
        invalid,
        ambiguous,
        no_default_store,
        not_supported,
    };
    Kind kind;
    std::string description;

    static CredentialError platform_failure(std::string_view message);
    static CredentialError no_storage_access(std::string_view message);
    static CredentialError no_entry();
    static CredentialError bad_encoding();
    static CredentialError bad_data_format(std::string_view reason);
    static CredentialError bad_store_format(std::string_view reason);
    static CredentialError too_long(std::string_view attribute, std::size_t limit);
    static CredentialError invalid(std::string_view attribute, std::string_view reason);
    static CredentialError ambiguous(std::size_t count, std::string_view items);
    static CredentialError no_default_store();
    static CredentialError not_supported(std::string_view what);
};

// The failure text of a credential-store error: "credential store failed: {}". Every
// operation below logs it at warn (target ledgerkit_desktop::session) before returning it.
std::string failure_text(const CredentialError& error);

// The saved token, or nullopt when there is no entry (not logged).
std::expected<std::optional<std::string>, std::string> read_saved_login(std::string_view account);
// Creates the entry or replaces its secret.
std::expected<void, std::string> store_saved_login(
    std::string_view account, std::string_view token);
// A missing entry counts as deleted.
std::expected<void, std::string> delete_saved_login(std::string_view account);
// Deletes the entry only while it still holds exactly `token` (read, compare and delete in one
// blocking task), so a login stored meanwhile by another command survives.
std::expected<void, std::string> forget_saved_login_if_unchanged(
    std::string_view account, std::string_view token);

} // namespace ledgerkit::session
