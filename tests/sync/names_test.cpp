/*
 * Table-driven checks of the naming rules: which item names are valid (accepted names come back
 * unchanged) or ignored, how child paths join, and how collision keys fold case and Unicode
 * composition. Further tables cover the French user message chosen for an error text and the
 * byte-exact debug texts of plan actions and remote items. Each loop streams the row's input into
 * the failure message, so a failing row names itself.
 */
#include "vorlix/sync/names.h"

#include <gtest/gtest.h>

#include <string>

#include "vorlix/sync/plan.h"
#include "vorlix/unicode.h"
#include "vorlix/sync/user_messages.h"
#include "vorlix/sync/views.h"

namespace vorlix::sync {
namespace {

TEST(Names, ValidNames) {
  struct Row {
    std::string name;
    bool valid;
  };
  // Only exactly "." and ".." are reserved, since " ." and "..." pass. The 255 limit counts bytes,
  // not characters. ".VORLIX" and ".Vorlix" are refused while ".vorlix2" passes, so only that
  // whole name matches, in any case.
  const Row rows[] = {
      {"", false},
      {"   ", false},
      {"\u00a0\u3000", false},  // White_Space, not only ASCII
      {".", false},
      {"..", false},
      {" .", true},
      {". ", true},
      {"...", true},
      {std::string(255, 'a'), true},
      {std::string(256, 'a'), false},
      {[] {
         std::string s;
         // Each precomposed "é" is two UTF-8 bytes, so 128 of them reach 256 bytes, one past the
         // bound that 255 'a' still meet.
         for (int i = 0; i < 128; ++i) s += "é";
         return s;
       }(),
       false},  // 256 bytes
      {"a/b", false},
      {"a\\b", false},
      {"tab\there", false},
      {"del\x7f", false},
      {"nel\u0085", false},
      {"c1\u009f", false},
      {"nbsp\u00a0ok", true},
      {".VORLIX", false},
      {".Vorlix", false},
      {".vorlix2", true},
      {"  padded  ", true},
  };
  for (const auto& r : rows) {
    auto got = is_valid_name(r.name);
    EXPECT_EQ(got.has_value(), r.valid) << r.name;
    if (got) {
      // An accepted name is never trimmed, so "  padded  " keeps its spaces.
      EXPECT_EQ(*got, r.name) << "returned unchanged and untrimmed";
    }
  }
}

TEST(Names, IgnoredNames) {
  struct Row {
    std::string name;
    bool ignored;
  };
  // The fixed names (.DS_Store, Thumbs.db, desktop.ini) match case-sensitively, while suffixes
  // match in any case: "X.TMP" and "ÉTÉ.TMP" are ignored. Only the last suffix counts, so
  // "a.tmp.txt" is kept. Names starting with ".vorlix" in any case are ignored, but ".vorli" is
  // not.
  const Row rows[] = {
      {"Icon\r", true},         {"Icon", false},          {".vorlix", true},        {".DS_Store", true},
      {".ds_store", false},     {"Thumbs.db", true},      {"thumbs.db", false},     {"desktop.ini", true},
      {"Desktop.ini", false},   {"~$report.docx", true},  {"~report", false},      {".~lock.a#", true},
      {".~lock", false},        {"notes~", true},         {"~", true},              {"x.tmp", true},
      {"X.TMP", true},          {"a.swp", true},          {"a.swx", true},          {"video.PART", true},
      {"f.crdownload", true},   {"f.download", true},     {"download", false},      {".Vorlix-old", true},
      {".VORLIXfoo", true},     {".vorli", false},        {"", false},              {"report.docx", false},
      {"ÉTÉ.TMP", true},        {"a.tmp.txt", false},
  };
  for (const auto& r : rows) EXPECT_EQ(is_ignored_name(r.name), r.ignored) << r.name;
}

TEST(Names, ChildPathAndCollisionKey) {
  EXPECT_EQ(child_rel_path("", "a"), "a");
  EXPECT_EQ(child_rel_path("a/b", "c"), "a/b/c");
  EXPECT_EQ(collision_key("Dossier/Été.TXT"), collision_key("dossier/E\u0301te\u0301.txt"));
  // Full lowering gives the final form "ς" to a word-ending capital sigma, not "σ".
  EXPECT_EQ(collision_key("\u039f\u0394\u039f\u03a3"), "\u03bf\u03b4\u03bf\u03c2");  // final sigma
  // Trailing spaces stay in the key, so these two names do not collide.
  EXPECT_NE(collision_key("a.txt"), collision_key("a.txt "));
}

// An ASCII path skips the Unicode conversions: its key must stay the one they give.
TEST(Names, AsciiCollisionKeyMatchesTheUnicodeOne) {
  std::string every_ascii;
  // Every byte from 1 to 0x7F; NUL is left out.
  for (int c = 1; c < 0x80; ++c) every_ascii.push_back(static_cast<char>(c));
  const std::string rows[] = {
      "",
      "a",
      "Z",
      "AbCdEfGhIjKlMnOpQrStUvWxYz",
      "0123456789",
      "Dossier/Sous-Dossier/FICHIER.TXT",
      "@[`{ I.i",  // the neighbours of the letters
      " .~$#%&()+,;=!'^_",
      "a\\b\tc\r\n\x7f\x01",
      every_ascii,
  };
  for (const std::string& path : rows) {
    // The reference key is the general route: NFC first, then full lowering.
    EXPECT_EQ(collision_key(path), to_lower_full(to_nfc(path))) << path;
  }
}

TEST(UserMessages, RulesInOrder) {
  const std::string recovery =
      "Récupération locale requise — la synchronisation est suspendue. Ne supprimez pas la base ni le dossier "
      ".vorlix ; contactez l’assistance en conservant les copies locales.";
  const std::string cancelled = "Synchronisation interrompue ; les fichiers locaux sont conservés.";
  const std::string session = "Session expirée — reconnectez-vous.";
  const std::string verify = "Vérification requise — poursuivez la connexion dans votre navigateur.";
  const std::string network = "Impossible de joindre le serveur. Nouvelle tentative automatique.";
  const std::string full = "Stockage plein — libérez de l'espace ou gérez votre stockage sur le web.";
  const std::string generic = "Erreur de synchronisation — détails dans les journaux de l'application.";
  const std::string guard = "Synchronisation suspendue par sécurité : 12 suppressions sur 20 éléments";
  struct Row {
    std::string error;
    std::string message;
  };
  // Rules are tried in order, and the first match wins. The recovery marker matches only in upper
  // case. The cancel marker matches anywhere in the text. A guard text is passed through as it
  // stands. "Session expirée" alone is not enough for the session message. "timeout then quota"
  // gets the network message, so that rule comes before storage full.
  const Row rows[] = {
      {"RECOVERY_REQUIRED: journal illisible; connection refused", recovery},
      {"recovery_required: x", generic},
      {"scan: SYNC_CANCELLED", cancelled},
      {"SYNC_CANCELLED: synchronisation interrompue à la demande de l’utilisateur", cancelled},
      {guard, guard},
      {"session expirée, reconnectez-vous", session},
      {"Session expirée", generic},
      {"Vérification 2FA requise", verify},
      {"CONNECTION REFUSED", network},
      {"Erreur réseau: x", network},
      {"the network is down", network},
      {"timeout then quota", network},
      {"Quota exceeded", full},
      {"507 Insufficient Storage", full},
      {"STOCKAGE PLEIN", full},
      {"", generic},
      {"something else", generic},
  };
  for (const auto& r : rows) EXPECT_EQ(user_message_for_error(r.error), r.message) << r.error;
  // The quota match ignores case, but "stockage" without "plein" is not a storage-full text.
  EXPECT_TRUE(is_storage_full("QUOTA"));
  EXPECT_FALSE(is_storage_full("stockage"));
}

TEST(DebugTexts, PlanActionsByteForByte) {
  struct Row {
    PlanAction action;
    std::string text;
  };
  const Row rows[] = {
      {ForgetEntry{"r1"}, R"(ForgetEntry { remote_id: "r1" })"},
      {DownloadNew{"r1", "a.txt", std::nullopt}, R"(DownloadNew { remote_id: "r1", rel_path: "a.txt", hash: None })"},
      {DownloadEdit{"r1", "a", "ab"}, R"(DownloadEdit { remote_id: "r1", rel_path: "a", hash: Some("ab") })"},
      {MkdirRemote{"e\u0301t\u00e9\u00a0x"}, "MkdirRemote { rel_path: \"e\\u{301}t\u00e9\\u{a0}x\" }"},
      {UploadNew{"q\"b\\t\tr\rn\n0" + std::string(1, '\0')},
       R"(UploadNew { rel_path: "q\"b\\t\tr\rn\n0\0" })"},
      {UploadEdit{"r", "p", "2024-01-01T00:00:00Z"},
       R"(UploadEdit { remote_id: "r", rel_path: "p", expected_updated_at: "2024-01-01T00:00:00Z" })"},
      {MoveLocal{"r", "a", "b"}, R"(MoveLocal { remote_id: "r", from_rel: "a", to_rel: "b" })"},
      {MoveRemote{"r", "a", "b"}, R"(MoveRemote { remote_id: "r", from_rel: "a", to_rel: "b" })"},
      {MkdirLocal{"r", "d"}, R"(MkdirLocal { remote_id: "r", rel_path: "d" })"},
      {DeleteLocal{"r", "d"}, R"(DeleteLocal { remote_id: "r", rel_path: "d" })"},
      {TrashRemote{"r", "d"}, R"(TrashRemote { remote_id: "r", rel_path: "d" })"},
      {Conflict{"r", "d", std::nullopt}, R"(Conflict { remote_id: "r", rel_path: "d", remote_hash: None })"},
      {AdoptConverged{"r", "d"}, R"(AdoptConverged { remote_id: "r", rel_path: "d" })"},
  };
  for (const auto& r : rows) EXPECT_EQ(plan_action_debug(r.action), r.text);
}

TEST(DebugTexts, RemoteItem) {
  // Fields are given in the order the debug text prints them: size, is_dir, rel_path, name,
  // parent_id, updated_at, hash, deleted.
  const RemoteItem item{3, false, "d/é\u00a0", "é\u00a0", "p1", "2024", std::nullopt, false};
  EXPECT_EQ(remote_item_debug(item),
            "RemoteItem { size: Some(3), is_dir: false, rel_path: Some(\"d/é\\u{a0}\"), name: \"é\\u{a0}\", "
            "parent_id: Some(\"p1\"), updated_at: \"2024\", hash: None, deleted: false }");
  // The optional overload wraps the item text in Some(...), or prints None. A default item shows
  // each optional as None and each string as "".
  EXPECT_EQ(remote_item_debug(std::optional<RemoteItem>{}), "None");
  EXPECT_EQ(remote_item_debug(std::optional<RemoteItem>{RemoteItem{}}),
            "Some(RemoteItem { size: None, is_dir: false, rel_path: None, name: \"\", parent_id: None, "
            "updated_at: \"\", hash: None, deleted: false })");
}

}  // namespace
}  // namespace vorlix::sync
