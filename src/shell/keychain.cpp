/*
 * Stores, reads and deletes one refresh token per account in the desktop Secret Service through
 * libsecret. Every public call goes first through find_items, which builds the account's lookup
 * attributes, gets the service and searches all collections while unlocking matches. It then goes
 * through single_item, which turns the result into no item, one unlocked item or a failure. A
 * write replaces the secret of an existing item, or else stores a new item carrying an extra
 * application attribute in the default collection. GLib objects are held by unique_ptr deleters,
 * so each early return frees them.
 */
#include "shell/keychain.h"

#include <libsecret/secret.h>

#include <memory>
#include <string_view>

namespace vorlix::shell {

namespace {

// Fixed tag of the secret-store client, stored as the "application" attribute.
constexpr const char* kClientTag = "vorlix-fichiers-secret-service";

// Items are found by "service", "username" and "target" alone: the schema
// name is not matched, so entries written by any client with these three
// attributes are found.
const SecretSchema kSchema = {
    "app.vorlix.fichiers.Token",
    SECRET_SCHEMA_DONT_MATCH_NAME,
    {
        {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
        {"username", SECRET_SCHEMA_ATTRIBUTE_STRING},
        {"target", SECRET_SCHEMA_ATTRIBUTE_STRING},
        {"application", SECRET_SCHEMA_ATTRIBUTE_STRING},
        {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
    },
    0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
};

struct GErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};
struct GObjectUnref {
  void operator()(gpointer o) const { g_object_unref(o); }
};
struct HashTableUnref {
  void operator()(GHashTable* t) const { g_hash_table_unref(t); }
};
// Drops the reference of every item along with the list, so an item taken from the list must not
// be used after its ItemsPtr is gone.
struct ItemListFree {
  void operator()(GList* l) const { g_list_free_full(l, g_object_unref); }
};
struct ValueUnref {
  void operator()(SecretValue* v) const { secret_value_unref(v); }
};
using ErrorPtr = std::unique_ptr<GError, GErrorFree>;
using ServicePtr = std::unique_ptr<SecretService, GObjectUnref>;
using AttributesPtr = std::unique_ptr<GHashTable, HashTableUnref>;
using ItemsPtr = std::unique_ptr<GList, ItemListFree>;
using ValuePtr = std::unique_ptr<SecretValue, ValueUnref>;

// Takes ownership of the GError and frees it after the message is copied into the KeychainError; a
// null error gives "unknown failure".
app::KeychainError failure(GError* raw) {
  ErrorPtr error(raw);
  return app::KeychainError::unavailable(error ? error->message : "unknown failure");
}

// The three attributes that find the entry of `account`.
std::expected<AttributesPtr, app::KeychainError> entry_attributes(const std::string& account) {
  // The account goes into a C string attribute, so invalid UTF-8, or an embedded NUL that would
  // cut it short, is refused before any bus call.
  if (!g_utf8_validate(account.data(), static_cast<gssize>(account.size()), nullptr) ||
      account.find('\0') != std::string::npos) {
    return std::unexpected(app::KeychainError::unavailable("invalid attribute: username is not valid UTF-8"));
  }
  // Keys and values are g_strdup copies that the table frees with g_free when the AttributesPtr
  // releases it.
  AttributesPtr attributes(g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free));
  g_hash_table_insert(attributes.get(), g_strdup("service"), g_strdup(app::kKeychainService));
  g_hash_table_insert(attributes.get(), g_strdup("username"), g_strdup(account.c_str()));
  // application is left out here, so the search matches items whatever their application value.
  g_hash_table_insert(attributes.get(), g_strdup("target"), g_strdup("default"));
  return attributes;
}

// The items of `account` in every collection, unlocked; `secrets` loads their secrets.
std::expected<ItemsPtr, app::KeychainError> find_items(const std::string& account, bool secrets) {
  auto attributes = entry_attributes(account);
  if (!attributes) return std::unexpected(attributes.error());
  GError* error = nullptr;
  ServicePtr service(secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error));
  if (!service) return std::unexpected(failure(error));
  // ALL returns every match, which single_item needs to detect duplicates; UNLOCK unlocks locked
  // matches and may prompt the user; secrets are loaded only when the caller reads them.
  const auto flags = static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK |
                                                    (secrets ? SECRET_SEARCH_LOAD_SECRETS : SECRET_SEARCH_NONE));
  ItemsPtr items(secret_service_search_sync(service.get(), &kSchema, attributes->get(), flags, nullptr, &error));
  // The error is checked rather than the list, because a search with no results returns a null
  // list and no error.
  if (error != nullptr) return std::unexpected(failure(error));
  return items;
}

// The one item of `account`: nullptr when there is none; more than one is a failure.
std::expected<SecretItem*, app::KeychainError> single_item(const ItemsPtr& items) {
  // A null GList is the empty list: no item for this account.
  if (!items) return nullptr;
  // Duplicates are refused rather than picking one to read, overwrite or delete.
  if (items->next != nullptr) {
    return std::unexpected(app::KeychainError::unavailable("more than one matching item in the secret store"));
  }
  SecretItem* item = SECRET_ITEM(items->data);
  // A match the search could not unlock, e.g. after a declined prompt, is a failure, not an absent
  // entry.
  if (secret_item_get_locked(item)) {
    return std::unexpected(app::KeychainError::unavailable("the secret store item stays locked"));
  }
  return item;
}

std::expected<void, app::KeychainError> write_entry(const std::string& account, const std::string& token) {
  auto items = find_items(account, false);
  if (!items) return std::unexpected(items.error());
  auto item = single_item(*items);
  if (!item) return std::unexpected(item.error());
  GError* error = nullptr;
  // An existing item keeps its attributes and label; only its secret is replaced.
  if (*item != nullptr) {
    ValuePtr value(secret_value_new(token.data(), static_cast<gssize>(token.size()), "text/plain"));
    if (!secret_item_set_secret_sync(*item, value.get(), nullptr, &error)) return std::unexpected(failure(error));
    return {};
  }
  auto attributes = entry_attributes(account);
  if (!attributes) return std::unexpected(attributes.error());
  // A new item also carries the application attribute, which the lookup ignores.
  g_hash_table_insert(attributes->get(), g_strdup("application"), g_strdup(kClientTag));
  // E.g. for the account user, the label is user@, then the service name, then ":default (", the
  // client tag and ")".
  const std::string label = account + "@" + app::kKeychainService + ":default (" + kClientTag + ")";
  ValuePtr value(secret_value_new(token.data(), static_cast<gssize>(token.size()), "text/plain"));
  // The binary store keeps the token's exact byte length and puts the new item in the default
  // collection.
  if (!secret_password_storev_binary_sync(&kSchema, attributes->get(), SECRET_COLLECTION_DEFAULT, label.c_str(),
                                          value.get(), nullptr, &error)) {
    return std::unexpected(failure(error));
  }
  return {};
}

}  // namespace

std::expected<void, std::string> persist_session_in_keychain(const std::string& account,
                                                             const std::string& refresh_token) {
  // Only the error text is passed on, since the persister's signature carries a plain string.
  if (auto written = write_entry(account, refresh_token); !written) return std::unexpected(written.error().text());
  return {};
}

std::expected<std::string, app::KeychainError> read_keychain_entry(const std::string& account) {
  auto items = find_items(account, true);
  if (!items) return std::unexpected(items.error());
  auto item = single_item(*items);
  if (!item) return std::unexpected(item.error());
  // No item maps to NoEntry here, whereas delete treats it as success.
  if (*item == nullptr) return std::unexpected(app::KeychainError::no_entry());
  ValuePtr value(secret_item_get_secret(*item));
  // A null value means the item came back without its secret loaded.
  if (!value) return std::unexpected(app::KeychainError::unavailable("the secret could not be loaded"));
  gsize length = 0;
  const gchar* bytes = secret_value_get(value.get(), &length);
  // The secret becomes a std::string only when its bytes are valid UTF-8.
  if (!g_utf8_validate(bytes, static_cast<gssize>(length), nullptr)) {
    return std::unexpected(app::KeychainError::unavailable("the stored secret is not valid UTF-8"));
  }
  return std::string(bytes, length);
}

std::expected<void, app::KeychainError> delete_keychain_entry(const std::string& account) {
  auto items = find_items(account, false);
  if (!items) return std::unexpected(items.error());
  auto item = single_item(*items);
  if (!item) return std::unexpected(item.error());
  // Deleting a missing entry succeeds, so a repeated delete does no harm.
  if (*item == nullptr) return {};
  GError* error = nullptr;
  if (!secret_item_delete_sync(*item, nullptr, &error)) return std::unexpected(failure(error));
  return {};
}

// Both overrides forward to the free functions above and keep no state of their own.
std::expected<std::string, app::KeychainError> SecretServiceKeychain::read_entry(const std::string& account) const {
  return read_keychain_entry(account);
}

std::expected<void, app::KeychainError> SecretServiceKeychain::delete_entry(const std::string& account) const {
  return delete_keychain_entry(account);
}

}  // namespace vorlix::shell
