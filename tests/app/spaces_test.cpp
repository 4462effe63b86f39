/*
 * Tests the stored list of sync spaces and the checks on their folders. serialize_sync_contexts
 * and load_sync_contexts keep the list as compact JSON under the sync_contexts key of the
 * application store; the reader returns an empty list for anything but a whole valid list.
 * validate_sync_contexts returns one refusal or nullopt per record, judging each enabled folder
 * alone and then against the others. load_sync_roots splits the stored enabled records into
 * accepted and rejected.
 */
#include "app/accounts/spaces.h"

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app_fixture.h"
#include "support/temp_dir.h"

namespace vorlix::app {
namespace {

namespace fs = std::filesystem;
using testing::AppFixture;

// Helpers that build records: the personal space has no slug, and any other space is named "Espace
// " followed by its slug.
SyncContext personal(std::string root, bool enabled = true) { return {std::nullopt, "Personnel", enabled, root}; }
SyncContext space(std::string slug, std::string root, bool enabled = true) {
  return {slug, "Espace " + slug, enabled, root};
}

// ---- the stored list -------------------------------------------------------

TEST(SyncContextJson, WritesCompactJsonWithTheKeysInOrder) {
  const std::vector<SyncContext> list = {
      personal("/home/u/Vórlix Fichiers - Personnel"),
      {"acme", "Société \"Acme\"", false, "/data/./acme/"},
  };
  // Keys come in the order slug, name, enabled, root_path. A missing slug is written as null,
  // quotes are escaped, and paths are kept exactly as given, "./" and trailing slash included.
  EXPECT_EQ(serialize_sync_contexts(list),
            "[{\"slug\":null,\"name\":\"Personnel\",\"enabled\":true,\"root_path\":\"/home/u/Vórlix Fichiers - "
            "Personnel\"},{\"slug\":\"acme\",\"name\":\"Société \\\"Acme\\\"\",\"enabled\":false,\"root_path\":\"/"
            "data/./acme/\"}]");
  EXPECT_EQ(serialize_sync_contexts({}), "[]");
}

TEST(SyncContextJson, TheReaderAcceptsOnlyWholeValidLists) {
  const std::vector<SyncContext> good = {personal("/p"), space("acme", "/a", false)};
  struct Case {
    const char* text;
    std::vector<SyncContext> expected;
  };
  // Keys may come in any order, unknown keys are ignored, and a missing slug reads as no slug. A
  // missing enabled, a repeated key, a wrong type, text after the list, an object or non-JSON text
  // each give an empty list.
  const Case cases[] = {
      {R"( [{"root_path":"/p","enabled":true,"name":"Personnel","extra":[1]},
            {"slug":"acme","name":"Espace acme","enabled":false,"root_path":"/a"}] )",
       good},
      {R"([{"slug":null,"name":"Personnel","enabled":true,"root_path":"/p"}])", {personal("/p")}},
      {"[]", {}},
      {R"([{"slug":null,"name":"Personnel","root_path":"/p"}])", {}},                       // no "enabled"
      {R"([{"name":"Personnel","enabled":true,"enabled":true,"root_path":"/p"}])", {}},     // repeated key
      {R"([{"name":"Personnel","enabled":"1","root_path":"/p"}])", {}},                     // wrong type
      {R"([{"name":"Personnel","enabled":true,"root_path":"/p"}] x)", {}},                  // trailing text
      {R"({"name":"Personnel","enabled":true,"root_path":"/p"})", {}},                      // not a list
      {"pas du json", {}},
  };
  // Each case gets a fresh store, so no list from an earlier case can be read back.
  for (const Case& c : cases) {
    test::TempDir dir;
    auto app_store = store::open_store(dir / "state.db").value();
    ASSERT_TRUE(store::set_config(*app_store, "sync_contexts", c.text));
    EXPECT_EQ(load_sync_contexts(*app_store), c.expected) << c.text;
  }
}

TEST(SyncContextJson, StoredListsReadBackAndAMissingKeyIsEmpty) {
  test::TempDir dir;
  auto app_store = store::open_store(dir / "state.db").value();
  EXPECT_TRUE(load_sync_contexts(*app_store).empty());
  const std::vector<SyncContext> list = {space("b", "/b"), personal("relative/p", false)};
  ASSERT_TRUE(store_sync_contexts(*app_store, list));
  EXPECT_EQ(load_sync_contexts(*app_store), list);
  // The stored text is exactly the serializer's output.
  EXPECT_EQ(store::get_config(*app_store, "sync_contexts").value(), serialize_sync_contexts(list));
}

// ---- folder validation -----------------------------------------------------

class FolderValidation : public AppFixture {
 protected:
  // Builds a home holding Sync and a plain file, a link lien pointing to Sync, sibling folders
  // data and database, and a link boucle that points at itself.
  FolderValidation() {
    fs::create_directories(home() / "Sync");
    fs::create_directories(root() / "x/y");
    fs::create_directories(root() / "x/z");
    fs::create_directories(root() / "x/data");
    fs::create_directories(root() / "x/database");
    std::ofstream(home() / "file.txt") << "texte";
    fs::create_symlink(home() / "Sync", home() / "lien");
    fs::create_symlink(root() / "boucle", root() / "boucle");
  }

  std::string at(const fs::path& p) const { return p.string(); }

  // One entry per record, in order: nullopt when the record is accepted, the refusal text
  // otherwise.
  std::vector<std::optional<std::string>> validate(const std::vector<SyncContext>& list) {
    return validate_sync_contexts(state(), list);
  }
};

TEST_F(FolderValidation, EachFolderIsJudgedOnItsOwn) {
  const std::string loop_error = "Impossible de vérifier ce dossier : Too many levels of symbolic links (os error 40)";
  struct Case {
    std::string root;
    std::optional<std::string_view> refusal;
  };
  const std::string abs(kAbsoluteFolderText), reserved(kReservedFolderText);
  // A path counts as absolute only without .. parts, and a missing folder is accepted below an
  // existing one. A file anywhere in the path is refused. A root that is itself a link is refused,
  // but a link above it is followed. /, home, home's parent, and anything in, at or above the data
  // folder are reserved. A link loop is reported with the system error.
  const Case cases[] = {
      {"relative/dir", kAbsoluteFolderText},
      {"", kAbsoluteFolderText},
      {at(home()) + "/../x", kAbsoluteFolderText},
      {at(home() / "Sync/New/Deeper"), std::nullopt},
      {at(home() / "Sync/./New/"), std::nullopt},
      {at(home() / "file.txt/sub"), kNotADirectoryText},
      {at(home() / "file.txt"), kNotADirectoryText},
      {at(home() / "lien"), kSymlinkRootText},
      {at(home() / "lien/dedans"), std::nullopt},  // a linked ancestor is resolved through
      {"/", kReservedFolderText},
      {at(home()), kReservedFolderText},
      {at(home().parent_path()), kReservedFolderText},
      {at(data_dir()), kReservedFolderText},
      {at(data_dir() / "dedans/plus"), kReservedFolderText},
      {at(data_dir().parent_path()), kReservedFolderText},
      {at(root() / "boucle/x"), loop_error},
  };
  for (const Case& c : cases) {
    // Each root is judged twice, enabled and then disabled. The disabled copy is never refused,
    // and it does not make the enabled one count as coinciding.
    const auto refusals = validate({personal(c.root), personal(c.root, false)});
    ASSERT_EQ(refusals.size(), 2u);
    EXPECT_EQ(refusals[0], c.refusal) << c.root;
    EXPECT_EQ(refusals[1], std::nullopt) << "a disabled space is never refused: " << c.root;
  }
}

// The existing ancestors are resolved through links and the missing tail is appended. So
// lien/./Nouveau/Plus becomes the canonical Sync path followed by /Nouveau/Plus.
TEST_F(FolderValidation, AMissingFolderResolvesBelowItsCanonicalAncestor) {
  EXPECT_EQ(resolve_sync_root(at(home() / "lien/./Nouveau/Plus")).value(),
            fs::canonical(home() / "Sync").string() + "/Nouveau/Plus");
  EXPECT_EQ(resolve_sync_root("/").value(), "/");
}

TEST_F(FolderValidation, SpaceFoldersMayNeitherCoincideNorNest) {
  const std::optional<std::string> nested{std::string(kNestedFoldersText)};
  struct Case {
    std::vector<SyncContext> list;
    std::vector<std::optional<std::string>> expected;
  };
  // Roots are compared after normalising, so a trailing slash still coincides. A later record is
  // refused when it coincides or nests with an earlier enabled one, even an earlier one refused
  // for nesting. Components are compared whole, so data and database do not nest. Disabled records
  // and records refused on their own take no part.
  const Case cases[] = {
      {{personal(at(root() / "x/y")), space("a", at(root() / "x")), space("b", at(root() / "x/z"))},
       {std::nullopt, nested, nested}},  // /x counts against /x/z although refused
      {{personal(at(root() / "x/y")), space("a", at(root() / "x/y/"))}, {std::nullopt, nested}},
      {{personal(at(root() / "x/y"), false), space("a", at(root() / "x/y"))}, {std::nullopt, std::nullopt}},
      {{personal(at(root() / "x/data")), space("a", at(root() / "x/database"))}, {std::nullopt, std::nullopt}},
      // A record refused on its own takes no part in the comparison.
      {{personal(at(data_dir() / "x")), space("a", at(data_dir() / "x"))},
       {std::string(kReservedFolderText), std::string(kReservedFolderText)}},
      {{personal("relative"), space("a", at(root() / "x"))}, {std::string(kAbsoluteFolderText), std::nullopt}},
  };
  for (const Case& c : cases) EXPECT_EQ(validate(c.list), c.expected) << serialize_sync_contexts(c.list);
}

// Without HOME, every enabled record gets kHomeNotFoundText. USERPROFILE is used when HOME is
// unset. An empty HOME still wins, and the enabled record is then refused as not absolute.
TEST_F(FolderValidation, WithoutAHomeFolderEveryEnabledSpaceIsRefused) {
  const std::vector<SyncContext> list = {personal(at(home() / "Sync")), space("a", at(root() / "x"), false)};
  ::unsetenv("HOME");
  EXPECT_EQ(validate(list), (std::vector<std::optional<std::string>>{std::string(kHomeNotFoundText), std::nullopt}));
  EXPECT_EQ(home_dir().error(), kHomeNotFoundText);

  ::setenv("USERPROFILE", home().c_str(), 1);
  EXPECT_EQ(validate(list), (std::vector<std::optional<std::string>>{std::nullopt, std::nullopt}));

  ::setenv("HOME", "", 1);  // set, even empty, wins over USERPROFILE
  EXPECT_EQ(validate(list),
            (std::vector<std::optional<std::string>>{std::string(kAbsoluteFolderText), std::nullopt}));
}

// Accepted records are returned exactly as stored, "./" included. The disabled record is in
// neither list. The record at x, which nests with x/y, is the one rejection, paired with its
// reason.
TEST_F(FolderValidation, SyncRootsKeepTheStoredRecordsOfEnabledSpaces) {
  const std::vector<SyncContext> list = {personal(at(root() / "x/y/./")), space("off", "relative", false),
                                         space("a", at(root() / "x")), space("b", at(home() / "Sync"))};
  ASSERT_TRUE(store_sync_contexts(app_store(), list));
  const SyncRoots roots = load_sync_roots(state());
  EXPECT_EQ(roots.accepted, (std::vector<SyncContext>{list[0], list[3]}));
  ASSERT_EQ(roots.rejected.size(), 1u);
  EXPECT_EQ(roots.rejected[0].first, list[2]);
  EXPECT_EQ(roots.rejected[0].second, kNestedFoldersText);

  // A stored list that the reader refuses gives no accepted spaces.
  ASSERT_TRUE(store::set_config(app_store(), "sync_contexts", "[{\"name\":\"x\"}]"));
  EXPECT_TRUE(load_sync_roots(state()).accepted.empty());
}

}  // namespace
}  // namespace vorlix::app
