// The secret-store entries on a real Secret Service (gnome-keyring on a
// private bus, see CMakeLists.txt).
#include "shell/keychain.h"

#include <libsecret/secret.h>

#include <gtest/gtest.h>


namespace vorlix::shell {
namespace {

// The schema of another client of the same store.
const SecretSchema kOtherSchema = {
    "org.example.Other", SECRET_SCHEMA_NONE,
    {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING}, {"username", SECRET_SCHEMA_ATTRIBUTE_STRING},
     {"target", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
    0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
};

// Stores an item as that other client would.
void store_foreign_item(const char* service, const char* username, const char* secret) {
  GError* error = nullptr;
  ASSERT_TRUE(secret_password_store_sync(&kOtherSchema, SECRET_COLLECTION_DEFAULT, "autre", secret, nullptr, &error,
                                         "service", service, "username", username, "target", "default", nullptr))
      << (error ? error->message : "");
}

TEST(SecretStore, EntriesRoundTripAreReplacedAndDeletedPerAccount) {
  const std::string alice = "http://127.0.0.1:1/oidc|alice-sub";
  const std::string bob = "http://127.0.0.1:1/oidc|bob-sub";
  EXPECT_EQ(read_keychain_entry(alice).error().text(), "aucune entrée pour ce compte");
  EXPECT_TRUE(delete_keychain_entry(alice)) << "deleting a missing entry is success";

  ASSERT_TRUE(persist_session_in_keychain(alice, "jéton-1 ✓"));
  EXPECT_EQ(read_keychain_entry(alice).value(), "jéton-1 ✓");
  ASSERT_TRUE(persist_session_in_keychain(alice, "jéton-2"));
  ASSERT_TRUE(persist_session_in_keychain(bob, "jéton-bob"));
  EXPECT_EQ(read_keychain_entry(alice).value(), "jéton-2");

  ASSERT_TRUE(delete_keychain_entry(alice));
  EXPECT_EQ(read_keychain_entry(alice).error().kind(), app::KeychainError::Kind::NoEntry);
  EXPECT_EQ(read_keychain_entry(bob).value(), "jéton-bob") << "another account's entry is untouched";
  EXPECT_EQ(SecretServiceKeychain().read_entry(bob).value(), "jéton-bob");
}

TEST(SecretStore, ItemsAreFoundByTheirThreeAttributesAlone) {
  // Written by another client under its own schema name: still this account's entry.
  store_foreign_item("app.vorlix.fichiers", "carol", "jéton-carol");
  EXPECT_EQ(read_keychain_entry("carol").value(), "jéton-carol");
  // Another application's item for the same account name is never read nor removed.
  store_foreign_item("org.example.app", "dave", "secret-dave");
  EXPECT_EQ(read_keychain_entry("dave").error().kind(), app::KeychainError::Kind::NoEntry);
  ASSERT_TRUE(delete_keychain_entry("dave"));
  GError* error = nullptr;
  gchar* kept = secret_password_lookup_sync(&kOtherSchema, nullptr, &error, "service", "org.example.app", "username",
                                            "dave", "target", "default", nullptr);
  ASSERT_NE(kept, nullptr);
  EXPECT_STREQ(kept, "secret-dave");
  secret_password_free(kept);
}

TEST(SecretStore, TwoMatchingItemsAreAFailureNotAGuess) {
  ASSERT_TRUE(persist_session_in_keychain("erin", "un"));
  store_foreign_item("app.vorlix.fichiers", "erin", "deux");
  const auto read = read_keychain_entry("erin");
  ASSERT_FALSE(read);
  EXPECT_TRUE(read.error().text().starts_with("trousseau indisponible: ")) << read.error().text();
}

}  // namespace
}  // namespace vorlix::shell
