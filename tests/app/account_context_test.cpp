/*
 * Tests how the application opens one store per owner and space, copies stores of an older layout
 * into new files, checkpoints stores, and binds its configuration to a signed-in account.
 * SpaceStores works on an AppFixture whose application store names the owner, and inspects files
 * in the data directory. AccountBinding starts a local drive service with two users and builds
 * signed-in clients from tokens the service issues, with no browser step. Crash cases spawn a
 * disabled test of this same binary with a fault point armed through the environment, require it
 * to die by SIGKILL, and then check what is left on disk.
 */
#include "app/accounts/account_context.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "app_fixture.h"
#include "store/test_util.h"
#include "vorlix/api/signin.h"
#include "vorlix/drive_service/service.h"
#include "vorlix/fault_point.h"
#include "vorlix/hash.h"
#include "vorlix/store/config.h"
#include "vorlix/sync/ownership.h"

// The process environment, appended to each child's variables so the spawned test inherits
// everything the parent has.
extern char** environ;

namespace vorlix::app {
namespace {

namespace fs = std::filesystem;
namespace ds = drive_service;
using testing::AppFixture;

// A 64-character owner key stored as context_owner; new-layout store file names begin with it.
const std::string kOwner(64, 'a');
// The first field selects the store key: absent gives the personal key, a slug gives a tenant key.
const SyncContext kPersonal{std::nullopt, "Personnel", true, "/p"};
const SyncContext kAcme{"acme", "Acme", true, "/a"};

// The config table of a store, key by key.
std::map<std::string, std::string> config_rows(store::Store& s) {
  return s
      .with_connection([](store::Connection& conn) -> store::StoreResult<std::map<std::string, std::string>> {
        auto stmt = store::Statement::prepare(conn, "SELECT key, value FROM config");
        if (!stmt) return std::unexpected(stmt.error());
        std::map<std::string, std::string> rows;
        while (stmt->step().value()) rows[stmt->text(0).value()] = stmt->text(1).value();
        return rows;
      })
      .value();
}

void run_sql(store::Store& s, const std::string& sql) {
  ASSERT_TRUE(s.with_connection([&](store::Connection& conn) { return store::execute_batch(conn, sql); }));
}

// Runs one DISABLED_ case of this program in a child process with `env`
// added; answers its wait status.
int run_child(const std::string& test, const std::vector<std::string>& env) {
  std::vector<std::string> vars = env;
  for (char** e = environ; *e != nullptr; ++e) vars.emplace_back(*e);
  std::vector<char*> envp;
  // envp holds pointers into the strings of vars, so vars must stay alive until the spawn has
  // copied them.
  for (std::string& v : vars) envp.push_back(v.data());
  envp.push_back(nullptr);
  // /proc/self/exe names this very test binary, so the child runs the same build with the same
  // tests.
  std::string exe = fs::read_symlink("/proc/self/exe").string();
  std::string filter = "--gtest_filter=" + test;
  // Without this flag the filter could not select a DISABLED_ test, since gtest skips those by
  // default.
  std::string also = "--gtest_also_run_disabled_tests";
  char* argv[] = {exe.data(), filter.data(), also.data(), nullptr};
  pid_t pid = 0;
  // A spawn failure returns -1, which killed() does not accept, so the caller's ASSERT fails.
  if (::posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv, envp.data()) != 0) return -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  return status;
}

// A reached fault point ends the child with SIGKILL; a normal exit or any other signal means it
// was not reached.
bool killed(int status) { return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL; }

// ---- keys and file names ---------------------------------------------------

TEST(SpaceKeys, NameTheStoreFilesOfBothLayouts) {
  // The personal space maps to "personal" and a tenant to "t-" plus the SHA-256 hex of its slug;
  // store_key joins owner and space with '-'. The older layout put the slug itself after "t-", so
  // a legacy key exists only when is_slug_safe accepts the slug. ASCII letters, digits, '-' and
  // the empty slug pass; a space, non-ASCII text, '_' and path parts do not.
  EXPECT_EQ(space_key(std::nullopt), "personal");
  EXPECT_EQ(space_key("acme"), "t-" + sha256_hex("acme"));
  EXPECT_EQ(store_key("K", "personal"), "K-personal");
  struct Case {
    std::string slug;
    bool safe;
  };
  for (const Case& c : {Case{"acme-2-B", true}, Case{"", true}, Case{"a b", false}, Case{"é", false},
                        Case{"a_b", false}, Case{"../x", false}}) {
    EXPECT_EQ(is_slug_safe(c.slug), c.safe) << c.slug;
    EXPECT_EQ(legacy_space_key(c.slug), c.safe ? std::optional("t-" + c.slug) : std::nullopt) << c.slug;
  }
  EXPECT_EQ(legacy_space_key(std::nullopt), "personal");
}

// ---- per-space stores ------------------------------------------------------

class SpaceStores : public AppFixture {
 protected:
  // Binds the application store to kOwner; without context_owner, open_account_context opens
  // nothing, as the unbound case shows.
  SpaceStores() { set_config("context_owner", kOwner); }

  // Store files are sync-<key>.db in the data directory. New-layout keys are owner-space, while
  // older-layout keys are the space key alone, e.g. sync-personal.db.
  std::string file(const std::string& key) const { return (data_dir() / ("sync-" + key + ".db")).string(); }
  std::string personal_file() const { return file(kOwner + "-personal"); }

  // A store of the older layout holding a few settings.
  void make_legacy(const std::string& key) {
    // Writes three marked rows and checkpoints the WAL, so the rows sit in the database file
    // itself rather than only in its -wal log.
    auto legacy = store::open_store(file(key)).value();
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(store::set_config(*legacy, "row" + std::to_string(i), "ancien"));
    ASSERT_TRUE(store::checkpoint_wal(*legacy));
  }

  // row2 is the last of the three rows make_legacy writes.
  bool holds_legacy_rows(store::Store& s) { return store::get_config(s, "row2").value() == "ancien"; }
};

TEST_F(SpaceStores, OneFilePerOwnerAndSpaceOpenedOnceForEveryCaller) {
  const auto personal = open_account_context(state(), kPersonal);
  ASSERT_TRUE(personal) << personal.error();
  EXPECT_TRUE(fs::exists(personal_file()));
  const auto acme = open_account_context(state(), kAcme).value();
  EXPECT_TRUE(fs::exists(file(kOwner + "-t-" + sha256_hex("acme"))));
  // Different spaces give different shared stores, while reopening a space returns the cached
  // pointer.
  EXPECT_NE(acme, *personal);
  EXPECT_EQ(open_account_context(state(), kPersonal).value(), *personal);

  // Two threads asking for one new space at once get one Store.
  const SyncContext beta{"beta", "Beta", true, "/b"};
  std::shared_ptr<store::Store> seen[2];
  {
    // Both threads ask for the same uncached space; leaving the scope joins both jthreads before
    // the pointers are compared.
    std::jthread a([&] { seen[0] = open_account_context(state(), beta).value(); });
    std::jthread b([&] { seen[1] = open_account_context(state(), beta).value(); });
  }
  EXPECT_EQ(seen[0], seen[1]);
  // Personal, acme and beta, with no extra entry from the race.
  EXPECT_EQ(state().stores.map.size(), 3u);
}

TEST_F(SpaceStores, AnUnboundApplicationStoreOpensNothing) {
  ASSERT_TRUE(store::delete_config(app_store(), "context_owner"));
  // The call fails before any store is created or cached.
  EXPECT_EQ(open_account_context(state(), kPersonal).error(), kAccountNotBoundText);
  EXPECT_TRUE(state().stores.map.empty());
}

// With legacy_context_owner equal to the current owner, the first open of each space copies the
// legacy file's rows into the new file. The legacy file's bytes are compared before and after, so
// it is only read and never moved, and no .migration staging file remains.
TEST_F(SpaceStores, ALegacyStoreOfTheSameOwnerIsCopiedAndKept) {
  make_legacy("personal");
  make_legacy("t-acme");
  set_config("legacy_context_owner", kOwner);
  const auto before = store::testing::read_file(file("personal"));

  for (const SyncContext& space : {kPersonal, kAcme}) {
    const auto opened = open_account_context(state(), space);
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_TRUE(holds_legacy_rows(**opened)) << space.name;
  }
  EXPECT_EQ(store::testing::read_file(file("personal")), before) << "the legacy store is left in place";
  EXPECT_FALSE(fs::exists(personal_file() + ".migration"));
}

// A legacy owner that differs from the current one blocks the copy. So does an unsafe slug:
// legacy_space_key gives no name for "a b" even though sync-t-a b.db exists.
TEST_F(SpaceStores, NoCopyFromAnotherOwnerOrForAnUnsafeSlug) {
  make_legacy("personal");
  make_legacy("t-a b");
  set_config("legacy_context_owner", std::string(64, 'b'));
  EXPECT_FALSE(holds_legacy_rows(*open_account_context(state(), kPersonal).value()));

  set_config("legacy_context_owner", kOwner);
  EXPECT_FALSE(holds_legacy_rows(*open_account_context(state(), {"a b", "A B", true, "/ab"}).value()));
  // Same owner, no legacy file: a new empty store.
  EXPECT_FALSE(holds_legacy_rows(*open_account_context(state(), kAcme).value()));
}

// Arbitrary bytes at the store's path make the open fail with a RECOVERY_REQUIRED: prefix; the
// store is not cached and the file is not rewritten.
TEST_F(SpaceStores, AStoreThatCannotBeValidatedIsReportedAndNotCached) {
  store::testing::write_file(personal_file(), std::string(8192, 'x'));
  const auto opened = open_account_context(state(), kPersonal);
  ASSERT_FALSE(opened);
  EXPECT_TRUE(opened.error().starts_with("RECOVERY_REQUIRED: ")) << opened.error();
  EXPECT_TRUE(state().stores.map.empty());
  EXPECT_EQ(store::testing::read_file(personal_file()), std::string(8192, 'x')) << "never repaired";
}

// A torn .migration file with journal, wal and shm sidecars, beside an empty target whose -wal is
// also empty, is treated as an unfinished migration. The open redoes the copy and removes every
// leftover.
TEST_F(SpaceStores, LeftoversOfAnInterruptedMigrationAreReplacedByACompleteCopy) {
  make_legacy("personal");
  set_config("legacy_context_owner", kOwner);
  const std::string migration = personal_file() + ".migration";
  // A torn copy with its sidecars, and an empty target whose "-wal" is empty too.
  store::testing::write_file(migration, std::string(5000, '\x7f'));
  for (const char* suffix : {"-journal", "-wal", "-shm"}) store::testing::write_file(migration + suffix, "débris");
  store::testing::write_file(personal_file(), "");
  store::testing::write_file(personal_file() + "-wal", "");

  const auto opened = open_account_context(state(), kPersonal);
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_TRUE(holds_legacy_rows(**opened));
  for (const char* suffix : {"", "-journal", "-wal", "-shm"}) EXPECT_FALSE(fs::exists(migration + suffix)) << suffix;
}

// Unlike the case above, the -wal beside the empty store file holds bytes, so no migration starts
// and the log is left exactly as it was.
TEST_F(SpaceStores, AnEmptyStoreWithContentInItsLogIsNotMigratedOnto) {
  make_legacy("personal");
  set_config("legacy_context_owner", kOwner);
  store::testing::write_file(personal_file(), "");
  store::testing::write_file(personal_file() + "-wal", std::string(100, 'w'));
  (void)open_account_context(state(), kPersonal);  // open_store decides about the file
  EXPECT_EQ(store::testing::read_file(personal_file() + "-wal"), std::string(100, 'w'));
  EXPECT_FALSE(fs::exists(personal_file() + ".migration"));
}

// Run only through run_child, which passes the data directory in VORLIX_APP_CHILD_DIR and arms a
// fault point, so this body is expected to die partway through the open.
TEST(ChildProcess, DISABLED_OpenPersonalStore) {
  auto app_store = store::open_store(std::string(std::getenv("VORLIX_APP_CHILD_DIR")) + "/state.db").value();
  AppState state(app_store, std::getenv("VORLIX_APP_CHILD_DIR"), std::make_shared<test::FakeKeychain>());
  (void)open_account_context(state, kPersonal);
}

// The durable_file.flushed point kills the child after the copy is written but before it is
// renamed, leaving only the .migration file and no target. The next open in this process must
// finish from there, ending with the legacy rows and no staging file.
TEST_F(SpaceStores, AKillBetweenCopyAndRenameIsCompletedByTheNextCall) {
  make_legacy("personal");
  set_config("legacy_context_owner", kOwner);
  const int status = run_child("ChildProcess.DISABLED_OpenPersonalStore",
                               {"VORLIX_APP_CHILD_DIR=" + data_dir().string(),
                                std::string(kFaultPointEnv) + "=durable_file.flushed"});
  ASSERT_TRUE(killed(status)) << status;
  EXPECT_TRUE(fs::exists(personal_file() + ".migration"));
  EXPECT_FALSE(fs::exists(personal_file()));

  const auto opened = open_account_context(state(), kPersonal);
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_TRUE(holds_legacy_rows(**opened));
  EXPECT_FALSE(fs::exists(personal_file() + ".migration"));
}

// Raw file bytes, used to tell whether data reached a database file rather than only its log.
std::string file_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// A store is put in the cache by hand under key "a". The first checkpoint returns nullopt for
// success, after which the written key is found in that store's file. After a with_connection
// callback throws, the next checkpoint returns that store's error text instead.
TEST_F(SpaceStores, ACheckpointFoldsTheLogsBackAndStopsAtTheFirstBrokenStore) {
  auto space = store::open_store(file("a"));
  ASSERT_TRUE(space.has_value());
  state().stores.map.emplace("a", *space);
  ASSERT_TRUE(store::set_config(**space, "k", "v").has_value());
  set_config("k", "v");

  const std::string app_db = data_dir() / "state.db";
  EXPECT_EQ(checkpoint_stores(state()), std::nullopt);
  EXPECT_NE(file_bytes(file("a")).find("k"), std::string::npos);

  set_config("only-in-the-log", std::string(3000, 'z'));
  const std::string before = file_bytes(app_db);
  (void)(*space)->with_connection([](store::Connection&) -> store::StoreResult<void> { throw 1; });
  EXPECT_EQ(checkpoint_stores(state()), "db verrouillée");
  // The value written above is still only in the application store's log, so unchanged bytes show
  // the application store was skipped once a space store failed.
  EXPECT_EQ(file_bytes(app_db), before);  // the application store was not checkpointed
}

// ---- account binding -------------------------------------------------------

ds::Options two_users() {
  // Two accounts on the local service with different owner keys, so binding one after the other is
  // a switch.
  ds::Options options;
  options.users = {{"alice-sub", "alice@example.org", "Alice", "alice"}, {"bob-sub", "bob@example.org", "Bob", "bob"}};
  return options;
}

class AccountBinding : public AppFixture {
 protected:
  AccountBinding() {
    // Throws if the service cannot start, so no test runs against a missing server.
    if (auto started = service_.start(); !started) throw std::runtime_error(started.error());
  }
  ~AccountBinding() override { service_.stop(); }

  api::TokenResponse tokens_of(const std::string& user) {
    auto tokens = service_.issue_tokens(user).value();
    return {tokens.access_token, std::uint64_t(tokens.expires_in), tokens.refresh_token};
  }

  // A client signed in as `user` without a browser, as after a sign-in.
  api::ApiClient sign_in(const std::string& user) { return client_from(service_.base_url(), tokens_of(user)); }

  // Discovers the OIDC configuration, starts a session from the issued tokens and wraps both in an
  // ApiClient; each failure throws and stops the test.
  static api::ApiClient client_from(const std::string& server, const api::TokenResponse& reply) {
    auto http = api::build_http_client();
    auto session = api::discover_oidc_config(http, server).value();
    if (auto begun = api::begin_session(*session, reply); !begun) throw std::runtime_error(begun.error().text());
    return api::ApiClient(http, server, session);
  }

  static std::string owner_of(const api::ApiClient& client) {
    // The owner key of the personal space (no tenant), the value a bind is expected to store as
    // context_owner.
    return sync::compute_owner_key(client.with_tenant(std::nullopt)).value();
  }

  void bind(const api::ApiClient& client) {
    const auto bound = bind_account_state(state(), client);
    ASSERT_TRUE(bound) << bound.error();
  }

  ds::Service service_{two_users()};
};

// A first bind writes the owner key and an empty sync_contexts list and removes onboarding_done. A
// later session of the same account leaves every config row and the store cache untouched.
TEST_F(AccountBinding, AFirstSignInStartsFromAnEmptyListAndTheSameAccountWritesNothing) {
  set_config("onboarding_done", "1");
  const auto alice = sign_in("alice");
  bind(alice);
  auto rows = config_rows(app_store());
  EXPECT_EQ(rows["context_owner"], owner_of(alice));
  EXPECT_EQ(rows["sync_contexts"], "[]");
  EXPECT_FALSE(rows.contains("onboarding_done"));

  set_config("sync_contexts", serialize_sync_contexts({kPersonal}));
  set_config("onboarding_done", "1");
  const auto store = open_account_context(state(), kPersonal).value();
  rows = config_rows(app_store());
  bind(sign_in("alice"));  // a new session of the same account
  EXPECT_EQ(config_rows(app_store()), rows);
  EXPECT_EQ(state().stores.map.size(), 1u) << "the cache stays";
}

// A switch saves the current list under contexts:<old owner>, resets sync_contexts to "[]", drops
// onboarding_done and root_path, and empties the store cache, so the next open builds the new
// owner's store. Switching back restores the saved list and saves the other list the same way.
TEST_F(AccountBinding, ASwitchPutsTheListAsideAndASwitchBackRestoresIt) {
  const auto alice = sign_in("alice");
  const auto bob = sign_in("bob");
  bind(alice);
  const std::string alice_list = serialize_sync_contexts({kPersonal, kAcme});
  set_config("sync_contexts", alice_list);
  set_config("onboarding_done", "1");
  set_config("root_path", "/ancien");
  const auto alice_store = open_account_context(state(), kPersonal).value();

  bind(bob);
  auto rows = config_rows(app_store());
  EXPECT_EQ(rows["sync_contexts"], "[]");
  EXPECT_EQ(rows["contexts:" + owner_of(alice)], alice_list);
  EXPECT_EQ(rows["context_owner"], owner_of(bob));
  EXPECT_FALSE(rows.contains("onboarding_done"));
  EXPECT_FALSE(rows.contains("root_path"));
  EXPECT_TRUE(state().stores.map.empty());
  EXPECT_NE(open_account_context(state(), kPersonal).value(), alice_store) << "bob gets stores of his own";

  const std::string bob_list = serialize_sync_contexts({kAcme});
  set_config("sync_contexts", bob_list);
  bind(alice);
  rows = config_rows(app_store());
  EXPECT_EQ(rows["sync_contexts"], alice_list);
  EXPECT_EQ(rows["contexts:" + owner_of(bob)], bob_list);
  EXPECT_EQ(rows["context_owner"], owner_of(alice));
}

// Installations bound before owner keys existed hold keychain_account, either as the full account
// key or as token endpoint, '|' and subject; both forms are tried. Binding the same account then
// adds context_owner and legacy_context_owner, both set to the current owner key, and changes
// nothing else.
TEST_F(AccountBinding, AnOlderInstallationOfTheSameAccountGainsOnlyItsOwnerKeys) {
  const auto alice = sign_in("alice");
  const std::string account = alice.auth()->account_key().value();
  // The subject is whatever follows the last '|' of the account key.
  const std::string sub = account.substr(account.rfind('|') + 1);
  for (const std::string& stored : {account, alice.auth()->config().token_endpoint + "|" + sub}) {
    for (const char* key : {"context_owner", "legacy_context_owner"}) ASSERT_TRUE(store::delete_config(app_store(), key));
    set_config("keychain_account", stored);
    set_config("sync_contexts", serialize_sync_contexts({kPersonal}));
    set_config("onboarding_done", "1");
    set_config("root_path", "/ancien");
    auto expected = config_rows(app_store());
    expected["context_owner"] = owner_of(alice);
    expected["legacy_context_owner"] = owner_of(alice);
    bind(alice);
    EXPECT_EQ(config_rows(app_store()), expected) << stored;
  }
}

// The binding of alice's installation, then a failing switch to bob.
class InterruptedBinding : public AccountBinding {
 protected:
  // Records the config rows of an installation bound to the first user, with one listed space and
  // one cached store, as the state a failed switch must leave.
  void SetUp() override {
    bind(sign_in("alice"));
    set_config("sync_contexts", serialize_sync_contexts({kPersonal}));
    set_config("onboarding_done", "1");
    set_config("root_path", "/ancien");
    (void)open_account_context(state(), kPersonal).value();
    before_ = config_rows(app_store());
  }

  std::map<std::string, std::string> before_;
};

TEST_F(InterruptedBinding, AFailedLastWriteChangesNothing) {
  // These triggers abort any insert or update of context_owner, so the switch's last write fails.
  // The whole bind must then roll back, leaving the recorded rows and the single cached store.
  run_sql(app_store(),
          "CREATE TRIGGER refuse_owner_insert BEFORE INSERT ON config WHEN NEW.key = 'context_owner' "
          "BEGIN SELECT RAISE(ABORT, 'écriture refusée'); END;"
          "CREATE TRIGGER refuse_owner_update BEFORE UPDATE ON config WHEN NEW.key = 'context_owner' "
          "BEGIN SELECT RAISE(ABORT, 'écriture refusée'); END;");
  const auto bound = bind_account_state(state(), sign_in("bob"));
  ASSERT_FALSE(bound);
  EXPECT_EQ(bound.error(), "sqlite: écriture refusée");
  EXPECT_EQ(config_rows(app_store()), before_);
  EXPECT_EQ(state().stores.map.size(), 1u);
}

// Signs in with the server and tokens passed through the environment and binds; the armed fault
// point is expected to kill it before the bind returns.
TEST(ChildProcess, DISABLED_BindAccount) {
  const std::string dir = std::getenv("VORLIX_APP_CHILD_DIR");
  AppState state(store::open_store(dir + "/state.db").value(), dir, std::make_shared<test::FakeKeychain>());
  api::TokenResponse reply{std::getenv("VORLIX_APP_CHILD_ACCESS"), 3600, std::getenv("VORLIX_APP_CHILD_REFRESH")};
  auto http = api::build_http_client();
  auto session = api::discover_oidc_config(http, std::getenv("VORLIX_APP_CHILD_SERVER")).value();
  ASSERT_TRUE(api::begin_session(*session, reply));
  (void)bind_account_state(state, api::ApiClient(http, std::getenv("VORLIX_APP_CHILD_SERVER"), session));
}

// The bind_account_state.between_writes point kills the child between two writes of the switch.
// After reopening the state from disk, the rows must equal those before the switch, so the writes
// land together or not at all.
TEST_F(InterruptedBinding, AKillBetweenTwoWritesChangesNothing) {
  const auto bob = tokens_of("bob");
  const int status = run_child("ChildProcess.DISABLED_BindAccount",
                               {"VORLIX_APP_CHILD_DIR=" + data_dir().string(),
                                "VORLIX_APP_CHILD_SERVER=" + service_.base_url(),
                                "VORLIX_APP_CHILD_ACCESS=" + bob.access_token,
                                "VORLIX_APP_CHILD_REFRESH=" + *bob.refresh_token,
                                std::string(kFaultPointEnv) + "=bind_account_state.between_writes"});
  ASSERT_TRUE(killed(status)) << status;
  reopen_state();
  EXPECT_EQ(config_rows(app_store()), before_);
}

}  // namespace
}  // namespace vorlix::app
