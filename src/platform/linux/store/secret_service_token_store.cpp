/*
 * Keeps one login per key in the desktop keyring through libsecret. Each of save, load and remove
 * opens a new service connection with openService, builds the lookup attributes from the key with
 * attributes(), whose names must match schema(), and makes one blocking libsecret call. Any GError
 * goes through mapError, which sorts it into locked, unavailable or failed. The session travels as
 * its JSON text: save wipes its own buffer once the value is built, and load parses the newest
 * unlocked matching item.
 */
#include "platform/linux/store/secret_service_token_store.h"

#include <libsecret/secret.h>

#include <cstring>
#include <memory>

#include <openssl/crypto.h>

namespace tarlo::platform::linux_adapter {

namespace {

// Built once, on the first call, and never freed. The SecretSchema{} zero-fill leaves the
// attribute after the two set here with a null name, which ends the list for libsecret.
const SecretSchema* schema() {
    static const SecretSchema* const value = [] {
        auto* s = new SecretSchema{};  // lives until the process ends
        s->name = "tarlo.Session";
        s->flags = SECRET_SCHEMA_NONE;
        s->attributes[0].name = "client_id";
        s->attributes[0].type = SECRET_SCHEMA_ATTRIBUTE_STRING;
        s->attributes[1].name = "bundle_id";
        s->attributes[1].type = SECRET_SCHEMA_ATTRIBUTE_STRING;
        return s;
    }();
    return value;
}

// Each deleter hands a GLib or libsecret object to its own release function, so every early return
// below frees what was obtained; a pointer that holds null, such as no error, calls nothing.
struct GErrorFree {
    void operator()(GError* error) const { g_error_free(error); }
};
using ErrorPtr = std::unique_ptr<GError, GErrorFree>;

struct ObjectUnref {
    void operator()(gpointer object) const { g_object_unref(object); }
};
template <class T>
using ObjectPtr = std::unique_ptr<T, ObjectUnref>;

struct HashTableUnref {
    void operator()(GHashTable* table) const { g_hash_table_unref(table); }
};
using AttributesPtr = std::unique_ptr<GHashTable, HashTableUnref>;

struct ValueUnref {
    void operator()(SecretValue* value) const { secret_value_unref(value); }
};
using ValuePtr = std::unique_ptr<SecretValue, ValueUnref>;

struct ItemListFree {
    void operator()(GList* list) const { g_list_free_full(list, g_object_unref); }
};
using ItemListPtr = std::unique_ptr<GList, ItemListFree>;

/// The attributes of `key`; the texts stay owned by `key`.
AttributesPtr attributes(const TokenStoreKey& key) {
    // No destroy functions are given, so the table frees neither keys nor values. It points into
    // `key`'s strings and must not outlive `key`; each caller below keeps both alive across the
    // libsecret call.
    AttributesPtr table(g_hash_table_new(g_str_hash, g_str_equal));
    g_hash_table_insert(table.get(), const_cast<char*>("client_id"),
                        const_cast<char*>(key.clientId.c_str()));
    g_hash_table_insert(table.get(), const_cast<char*>("bundle_id"),
                        const_cast<char*>(key.bundleId.c_str()));
    return table;
}

// The domain must match first; a matching code from another domain does not count.
bool isOneOf(const GError* error, GQuark domain, std::initializer_list<int> codes) {
    if (error->domain != domain) {
        return false;
    }
    for (int code : codes) {
        if (error->code == code) {
            return true;
        }
    }
    return false;
}

/// The store error for a GLib error of `what` ("saving the session").
TokenStoreError mapError(const GError* error, const std::string& what) {
    // The checks run in order and the first match wins. Example: what = "saving the login in the
    // keyring" with G_DBUS_ERROR_NAME_HAS_NO_OWNER gives unavailable, "saving the login in the
    // keyring: the Secret Service cannot be reached (<message>)"; an error in none of the groups
    // gives failed, "<what>: <message>".
    std::string message = what + ": " + (error->message != nullptr ? error->message : "");
    if (error->domain == SECRET_ERROR && error->code == SECRET_ERROR_IS_LOCKED) {
        return TokenStoreError(TokenStoreErrorCode::locked, std::move(message));
    }
    // A cancelled operation is reported as a keyring that stayed locked, with a fixed message in
    // place of GLib's.
    if (isOneOf(error, G_IO_ERROR, {G_IO_ERROR_CANCELLED})) {
        return TokenStoreError(TokenStoreErrorCode::locked,
                               what + ": the keyring stayed locked (the prompt was dismissed)");
    }
    if (isOneOf(error, G_DBUS_ERROR,
                {G_DBUS_ERROR_SERVICE_UNKNOWN, G_DBUS_ERROR_NAME_HAS_NO_OWNER,
                 G_DBUS_ERROR_NO_REPLY, G_DBUS_ERROR_TIMEOUT, G_DBUS_ERROR_TIMED_OUT,
                 G_DBUS_ERROR_DISCONNECTED, G_DBUS_ERROR_NO_SERVER, G_DBUS_ERROR_SPAWN_EXEC_FAILED,
                 G_DBUS_ERROR_SPAWN_FAILED, G_DBUS_ERROR_SPAWN_CHILD_EXITED,
                 G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND, G_DBUS_ERROR_SERVICE_UNKNOWN}) ||
        isOneOf(error, G_IO_ERROR,
                {G_IO_ERROR_CLOSED, G_IO_ERROR_CONNECTION_CLOSED, G_IO_ERROR_TIMED_OUT,
                 G_IO_ERROR_CONNECTION_REFUSED, G_IO_ERROR_NOT_FOUND, G_IO_ERROR_BROKEN_PIPE})) {
        return TokenStoreError(TokenStoreErrorCode::unavailable,
                               what + ": the Secret Service cannot be reached (" +
                                   (error->message != nullptr ? error->message : "") + ")");
    }
    return TokenStoreError(TokenStoreErrorCode::failed, std::move(message));
}

/// Connects to the Secret Service on the session bus. A new connection to the service each time:
/// a service or bus that went away and came back is found again.
TokenStoreResult<std::shared_ptr<SecretService>> openService(const std::string& what) {
    GError* raw = nullptr;
    // The reference taken here is dropped when `bus` goes out of scope, but the setting below
    // stays on the connection.
    ObjectPtr<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &raw));
    ErrorPtr busError(raw);
    if (!bus) {
        return TokenStoreError(TokenStoreErrorCode::unavailable,
                               what + ": no session bus (" +
                                   (busError && busError->message ? busError->message : "") + ")");
    }
    // A bus that goes away must not end the host's process.
    g_dbus_connection_set_exit_on_close(bus.get(), FALSE);
    if (g_dbus_connection_is_closed(bus.get())) {
        return TokenStoreError(TokenStoreErrorCode::unavailable,
                               what + ": the session bus connection is closed");
    }
    raw = nullptr;
    // SECRET_SERVICE_OPEN_SESSION sets up the transfer session when the service is opened, so the
    // calls that follow can send and receive secrets.
    SecretService* service = secret_service_open_sync(SECRET_TYPE_SERVICE, nullptr,
                                                      SECRET_SERVICE_OPEN_SESSION, nullptr, &raw);
    ErrorPtr serviceError(raw);
    if (service == nullptr) {
        if (serviceError) {
            return mapError(serviceError.get(), what);
        }
        return TokenStoreError(TokenStoreErrorCode::unavailable,
                               what + ": the Secret Service cannot be reached");
    }
    return std::shared_ptr<SecretService>(service, ObjectUnref{});
}

}  // namespace

// Example: bundleId "com.example.host" and clientId "demo.app" give "tarlo wallet login:
// com.example.host (client id demo.app)"; an empty bundleId gives "tarlo wallet login (client id
// demo.app)".
std::string SecretServiceTokenStore::label(const TokenStoreKey& key) {
    std::string text = "tarlo wallet login";
    if (!key.bundleId.empty()) {
        text += ": " + key.bundleId;
    }
    return text + " (client id " + key.clientId + ")";
}

std::optional<TokenStoreError> SecretServiceTokenStore::save(const TokenStoreKey& key,
                                                             const StoredSession& session) {
    const std::string what = "saving the login in the keyring";
    auto json = session.toJSON();
    if (!json) {
        return TokenStoreError(TokenStoreErrorCode::failed,
                               what + ": the session cannot be written as JSON");
    }
    ValuePtr value(secret_value_new(json->data(), static_cast<gssize>(json->size()), "text/plain"));
    // Runs before the bus is contacted, so even an early return below leaves no plain copy of the
    // session in this buffer.
    OPENSSL_cleanse(json->data(), json->size());
    auto service = openService(what);
    if (!service.ok()) {
        return service.error();
    }
    GError* raw = nullptr;
    auto table = attributes(key);
    gboolean stored = secret_service_store_sync(service.value().get(), schema(), table.get(),
                                                SECRET_COLLECTION_DEFAULT, label(key).c_str(),
                                                value.get(), nullptr, &raw);
    ErrorPtr error(raw);
    // FALSE with no GError is taken to mean that the unlock prompt was dismissed, so it is
    // reported as locked.
    if (!stored) {
        if (error) {
            return mapError(error.get(), what);
        }
        return TokenStoreError(TokenStoreErrorCode::locked,
                               what + ": the keyring stayed locked (the prompt was dismissed)");
    }
    return std::nullopt;
}

TokenStoreResult<StoredSession> SecretServiceTokenStore::load(const TokenStoreKey& key) {
    const std::string what = "reading the login from the keyring";
    auto service = openService(what);
    if (!service.ok()) {
        return service.error();
    }
    GError* raw = nullptr;
    auto table = attributes(key);
    // SECRET_SEARCH_ALL returns every match rather than one, UNLOCK asks the user to unlock locked
    // items, and LOAD_SECRETS fetches their secrets for secret_item_get_secret below. An empty
    // result leaves `items` null, and the loop then does nothing.
    ItemListPtr items(secret_service_search_sync(
        service.value().get(), schema(), table.get(),
        static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK |
                                       SECRET_SEARCH_LOAD_SECRETS),
        nullptr, &raw));
    ErrorPtr error(raw);
    if (error) {
        return mapError(error.get(), what);
    }
    // Several items can exist when another program stored one under the same attributes: the
    // latest one counts.
    SecretItem* latest = nullptr;
    // Lets a search that found only locked items end as locked rather than notFound; an unlocked
    // match is still used even when others stayed locked.
    bool sawLocked = false;
    for (GList* node = items.get(); node != nullptr; node = node->next) {
        auto* item = static_cast<SecretItem*>(node->data);
        if (secret_item_get_locked(item)) {
            sawLocked = true;
            continue;
        }
        // Only a strictly newer item replaces the current pick, so of items with equal times the
        // first in the list stays. Example: unlocked items modified at 100 and 200 give the one at
        // 200.
        if (latest == nullptr ||
            secret_item_get_modified(item) > secret_item_get_modified(latest)) {
            latest = item;
        }
    }
    if (latest == nullptr) {
        if (sawLocked) {
            return TokenStoreError(TokenStoreErrorCode::locked,
                                   what + ": the keyring is locked and was not unlocked");
        }
        return TokenStoreError(TokenStoreErrorCode::notFound,
                               "no login is stored in the keyring for client id " + key.clientId +
                                   (key.bundleId.empty() ? "" : " and bundle id " + key.bundleId));
    }
    // A null value means that the item carried no loaded secret, which is failed rather than
    // corrupt.
    ValuePtr value(secret_item_get_secret(latest));
    if (!value) {
        return TokenStoreError(TokenStoreErrorCode::failed,
                               what + ": the keyring handed over no secret");
    }
    gsize length = 0;
    const gchar* bytes = secret_value_get(value.get(), &length);
    // The length comes from the value, so nothing depends on a terminating zero; text that does
    // not parse as a session gives corrupt.
    auto session = StoredSession::fromJSON(std::string_view(bytes, length));
    if (!session) {
        return TokenStoreError(TokenStoreErrorCode::corrupt,
                               what + ": the keyring item does not hold a readable session");
    }
    return std::move(*session);
}

std::optional<TokenStoreError> SecretServiceTokenStore::remove(const TokenStoreKey& key) {
    const std::string what = "removing the login from the keyring";
    auto service = openService(what);
    if (!service.ok()) {
        return service.error();
    }
    GError* raw = nullptr;
    auto table = attributes(key);
    // Removes every item matching the key's attributes, not only the newest one that load would
    // pick.
    secret_service_clear_sync(service.value().get(), schema(), table.get(), nullptr, &raw);
    ErrorPtr error(raw);
    if (error) {
        return mapError(error.get(), what);
    }
    return std::nullopt;  // FALSE without an error: there was nothing to remove
}

}  // namespace tarlo::platform::linux_adapter
