// Stories of the page's commands: every step goes through the router as the
// page sends it (JSON in, JSON out), the sync thread runs the loop with the
// program's timing (the commands wake it), the spaces live in real folders
// and stores, and the local drive service holds the account. What the user
// sees is read back with get_sync_status, in the folders and on the service.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "app/tray/tray_actions.h"
#include "support/command_fixture.h"
#include "support/sync_thread.h"
#include "vorlix/json.h"

namespace vorlix::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const drive_service::SpaceRef kPersonal{"", ""};
const drive_service::SpaceRef kAtelier{"atelier", ""};

// A member of a JSON object answered by a command, as text ("" when absent or not a text).
std::string text_of(const json::Value& object, std::string_view name) {
  const json::Value* member = object.find(name);
  return member != nullptr && member->kind() == json::Value::Kind::String ? member->as_string() : "";
}

std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

struct CommandStory : testing::CommandFixture {
  // A command's answer, read as the page reads it.
  json::Value answer(const std::string& name, const std::string& args = "{}") {
    auto parsed = json::parse(ok(name, args));
    EXPECT_TRUE(parsed.has_value()) << name;
    return parsed.value_or(json::Value());
  }

  // Waits until a pass began after the first `seen` publications and the loop
  // then went back to waiting with no wake-up left; the status the page then reads.
  json::Value pass_after(std::size_t seen) {
    EXPECT_TRUE(sync.wait_idle([&] {
      auto published = states();
      return std::find(published.begin() + std::min(seen, published.size()), published.end(), "syncing") !=
             published.end();
    })) << "no pass after publication "
        << seen;
    return answer("get_sync_status");
  }
  // Runs `command` and waits for the pass it wakes; that pass's status.
  json::Value command_then_pass(const std::string& command, const std::string& args = "{}") {
    const std::size_t seen = states().size();
    EXPECT_EQ(ok(command, args), "null") << command;
    return pass_after(seen);
  }

  // The first run as the page leads it: sign-in, the list of spaces,
  // "atelier" switched off, the end of the first run, and its first pass.
  // Answers the list as the page first showed it.
  json::Value first_run() {
    EXPECT_EQ(text_of(answer("login"), "email"), "alice@example.org");
    json::Value listed = answer("list_sync_contexts");
    EXPECT_EQ(ok("save_sync_contexts", R"({"contexts":[{"slug":null,"enabled":true},{"slug":"atelier","enabled":false}]})"),
              "null");
    EXPECT_EQ(text_of(command_then_pass("complete_onboarding"), "state"), "idle");
    return listed;
  }
  // The personal space's folder, as listed.
  fs::path personal_root() { return load_sync_contexts(*state->app_store).at(0).root_path; }

  testing::SyncThread sync{app};  // declared last: stopped first, before the service
};

TEST_F(CommandStory, TheFirstRunBringsThePersonalFilesAndLeavesTheSwitchedOffSpaceAlone) {
  ASSERT_TRUE(service.create_file(kPersonal, std::nullopt, "bienvenue.txt", "bonjour"));
  ASSERT_TRUE(service.create_file(kAtelier, std::nullopt, "plan.txt", "atelier"));

  json::Value listed = first_run();
  ASSERT_EQ(listed.kind(), json::Value::Kind::Array);
  ASSERT_EQ(listed.as_array().size(), 2u);
  const json::Value& personal = listed.as_array()[0];
  const json::Value& atelier = listed.as_array()[1];
  EXPECT_EQ(text_of(personal, "name"), "Personnel");
  EXPECT_EQ(text_of(atelier, "slug"), "atelier");
  EXPECT_TRUE(personal.find("enabled")->as_bool());
  EXPECT_TRUE(atelier.find("enabled")->as_bool());  // the first listing switches every space on

  const fs::path root = text_of(personal, "root_path");
  EXPECT_EQ(root.parent_path(), fs::path(home.path()));
  EXPECT_EQ(read(root / "bienvenue.txt"), "bonjour");
  EXPECT_FALSE(fs::exists(text_of(atelier, "root_path")));
  EXPECT_FALSE(fs::exists(root / "plan.txt"));
  EXPECT_EQ(config("onboarding_done"), "1");
}

TEST_F(CommandStory, DeletingEveryFileIsSuspendedUntilTheUserConfirmsAndThenTrashedOnce) {
  std::vector<std::string> ids;
  for (const char* name : {"a.txt", "b.txt", "c.txt"})
    ids.push_back(service.create_file(kPersonal, std::nullopt, name, name).value().id);
  first_run();
  const fs::path root = personal_root();
  for (const char* name : {"a.txt", "b.txt", "c.txt"}) ASSERT_TRUE(fs::remove(root / name)) << name;

  const std::string suspended =
      "suppression massive de 3 éléments sur 3 — synchronisation suspendue par sécurité. Confirmez les "
      "suppressions ou resynchronisez cet espace.";
  const auto expect_suspended = [&](const json::Value& status) {
    EXPECT_EQ(text_of(status, "state"), "error");
    const json::Value* guard = status.find("guard");
    ASSERT_TRUE(guard != nullptr && guard->kind() == json::Value::Kind::Object);
    EXPECT_EQ(text_of(*guard, "name"), "Personnel");
    EXPECT_EQ(text_of(*guard, "message"), suspended);
  };
  const auto trashed = [&] {
    std::size_t n = 0;
    for (const auto& id : ids) n += service.item(kPersonal, id).value().trashed_at.has_value();
    return n;
  };
  expect_suspended(command_then_pass("sync_now"));
  EXPECT_EQ(trashed(), 0u);

  // Declined: nothing is written, and the next pass is suspended again.
  desktop.answer_ask(false);
  EXPECT_EQ(ok("confirm_deletions", R"({"slug":null})"), "null");
  ASSERT_EQ(desktop.asked().size(), 1u);
  EXPECT_NE(desktop.asked()[0].text.find("Placer 3 éléments de l’espace « Personnel »"), std::string::npos);
  expect_suspended(command_then_pass("sync_now"));
  EXPECT_EQ(trashed(), 0u);

  // Confirmed: the pass the command wakes trashes exactly those three, once.
  desktop.answer_ask(true);
  EXPECT_EQ(text_of(command_then_pass("confirm_deletions"), "state"), "idle");
  EXPECT_EQ(trashed(), 3u);
  EXPECT_EQ(service.request_count("DELETE", "/api/v1/drive/files/*/"), 3u);
  EXPECT_EQ(text_of(command_then_pass("sync_now"), "state"), "idle");
  EXPECT_EQ(service.request_count("DELETE", "/api/v1/drive/files/*/"), 3u);
  for (const char* name : {"a.txt", "b.txt", "c.txt"}) EXPECT_FALSE(fs::exists(root / name)) << name;
}

TEST_F(CommandStory, AnExcludedFolderKeepsItsNewRemoteFileRemoteWhileTheOthersArrive) {
  const auto docs = service.create_folder(kPersonal, std::nullopt, "Docs").value();
  const auto photos = service.create_folder(kPersonal, std::nullopt, "Photos").value();
  ASSERT_TRUE(service.create_file(kPersonal, docs.id, "ancien.txt", "ancien"));
  first_run();
  const fs::path root = personal_root();
  ASSERT_EQ(read(root / "Docs/ancien.txt"), "ancien");

  std::string docs_id;
  const json::Value folders = answer("list_root_folders");
  for (const auto& folder : folders.as_array())
    if (text_of(folder, "name") == "Docs") docs_id = text_of(folder, "id");
  ASSERT_EQ(docs_id, docs.id);
  EXPECT_EQ(text_of(command_then_pass("set_selective_sync", R"({"slug":null,"excluded":[")" + docs_id + R"("]})"),
                    "state"),
            "idle");
  EXPECT_NE(ok("list_root_folders").find(R"("name":"Docs","excluded":true)"), std::string::npos);

  ASSERT_TRUE(service.create_file(kPersonal, docs.id, "nouveau.txt", "reste sur le serveur"));
  ASSERT_TRUE(service.create_file(kPersonal, photos.id, "plage.jpg", "photo"));
  EXPECT_EQ(text_of(command_then_pass("sync_now"), "state"), "idle");
  EXPECT_EQ(read(root / "Photos/plage.jpg"), "photo");
  EXPECT_FALSE(fs::exists(root / "Docs/nouveau.txt"));
  // Leaving a folder out deletes nothing on either side.
  EXPECT_EQ(read(root / "Docs/ancien.txt"), "ancien");
  EXPECT_TRUE(service.find(kPersonal, "Docs/ancien.txt").has_value());
  EXPECT_TRUE(service.find(kPersonal, "Docs/nouveau.txt").has_value());
}

// One folder of list_root_folders, as the panel shows it: "name | path | copy
// here | flags", "-" for a null member, and " attend {id}" for the excluded
// folder it waits for.
std::string shown(const json::Value& folder) {
  const auto member = [&](std::string_view name) {
    const json::Value* m = folder.find(name);
    return m != nullptr && m->kind() == json::Value::Kind::String ? m->as_string() : std::string("-");
  };
  const auto flag = [&](std::string_view name) {
    const json::Value* m = folder.find(name);
    return m != nullptr && m->kind() == json::Value::Kind::Bool && m->as_bool();
  };
  const std::string waits = member("waits_for");
  return member("name") + " | " + member("path") + " | " + member("local_path") + " |" +
         (flag("excluded") ? " exclu" : "") + (flag("trashed") ? " corbeille" : "") +
         (waits != "-" ? " attend " + waits : "");
}

// The folders of list_root_folders by id, as shown().
std::map<std::string, std::string> listing(const json::Value& folders) {
  std::map<std::string, std::string> by_id;
  for (const json::Value& f : folders.as_array()) by_id[text_of(f, "id")] = shown(f);
  return by_id;
}

// Another device moves an excluded folder into a synchronised one and trashes
// another: both stay listed, unticked, where the service and this device hold
// them, and a tick on another folder saves a list that still holds them, so
// what is written in the held copy stays here.
TEST_F(CommandStory, EveryExcludedFolderStaysListedAndSavedWhereverTheServiceTakesIt) {
  const auto folder = [&](const char* name) { return service.create_folder(kPersonal, std::nullopt, name).value().id; };
  const std::string projets = folder("Projets"), b = folder("Dossier B"), c = folder("Dossier C"),
                    ancien = folder("Ancien"), garde = folder("Gardé");
  ASSERT_TRUE(service.create_file(kPersonal, c, "c.txt", "c"));
  ASSERT_TRUE(service.create_file(kPersonal, ancien, "a.txt", "a"));
  first_run();
  const fs::path root = personal_root();
  const std::string excluded = "[\"" + c + "\",\"" + ancien + "\",\"" + garde + "\"]";
  EXPECT_EQ(text_of(command_then_pass("set_selective_sync", R"({"slug":null,"excluded":)" + excluded + "}"), "state"),
            "idle");
  ASSERT_TRUE(service.move(kPersonal, c, projets));
  ASSERT_TRUE(service.trash(kPersonal, ancien));
  EXPECT_EQ(text_of(command_then_pass("sync_now"), "state"), "idle");

  const auto listed = [&] { return listing(answer("list_root_folders")); };
  const std::map<std::string, std::string> expected = {
      {projets, "Projets | Projets | - |"},
      {b, "Dossier B | Dossier B | - |"},
      {garde, "Gardé | Gardé | - | exclu"},
      {c, "Dossier C | Projets/Dossier C | Dossier C | exclu"},
      {ancien, "Ancien | - | Ancien | exclu corbeille"},
  };
  EXPECT_EQ(listed(), expected);

  // The page sends every folder it shows unticked, "Dossier B" now with them.
  std::ofstream(root / "Dossier C/ici.txt") << "reste ici";
  std::string sent = "[\"" + b + "\"";
  const json::Value folders = answer("list_root_folders");
  for (const json::Value& f : folders.as_array())
    if (f.find("excluded")->as_bool()) sent += ",\"" + text_of(f, "id") + "\"";
  EXPECT_EQ(text_of(command_then_pass("set_selective_sync", R"({"slug":null,"excluded":)" + sent + "]}"), "state"),
            "idle");
  auto now = expected;
  now[b] += " exclu";
  EXPECT_EQ(listed(), now);
  EXPECT_EQ(read(root / "Dossier C/ici.txt"), "reste ici");
  EXPECT_FALSE(service.find(kPersonal, "Projets/Dossier C/ici.txt").has_value());
  EXPECT_FALSE(service.find(kPersonal, "Dossier C").has_value());
}

// Three folders wait here while ticked: "Classeur", ticked while the service
// holds it inside the excluded "Boîte", and "Sous" and "Vieux", which the
// service moved out of "Boîte", to the top and into "Docs", while something
// new lay in them here. Each stays listed, at its place on the service,
// ticked, naming "Boîte" as what it waits for (the one ticked from the list
// too, with no place at the top of the service), until "Boîte" is ticked and
// what was written in them arrives.
TEST_F(CommandStory, AFolderHeldInsideAnExcludedOneStaysListedTickedWithWhatItWaitsFor) {
  const auto folder = [&](const char* name, std::optional<std::string> parent = std::nullopt) {
    return service.create_folder(kPersonal, std::move(parent), name).value().id;
  };
  const std::string boite = folder("Boîte"), classeur = folder("Classeur"), sous = folder("Sous", boite);
  const std::string docs = folder("Docs"), vieux = folder("Vieux", boite);
  ASSERT_TRUE(service.create_file(kPersonal, vieux, "v.txt", "v"));
  ASSERT_TRUE(service.create_file(kPersonal, classeur, "c.txt", "c"));
  ASSERT_TRUE(service.create_file(kPersonal, sous, "s.txt", "s"));
  first_run();
  const fs::path root = personal_root();
  const auto exclude = [&](const std::string& list) {
    EXPECT_EQ(text_of(command_then_pass("set_selective_sync", R"({"slug":null,"excluded":)" + list + "}"), "state"),
              "idle");
  };
  exclude("[\"" + boite + "\",\"" + classeur + "\"]");
  for (const char* path : {"Classeur/ici.txt", "Boîte/Sous/ici.txt", "Boîte/Vieux/ici.txt"}) {
    std::ofstream(root / path) << "écrit ici";
    // Written long enough ago to be sent at once once included.
    fs::last_write_time(root / path, fs::file_time_type::clock::now() - std::chrono::hours(1));
  }
  ASSERT_TRUE(service.move(kPersonal, classeur, boite));
  ASSERT_TRUE(service.move(kPersonal, sous, std::nullopt));
  ASSERT_TRUE(service.move(kPersonal, vieux, docs));
  EXPECT_EQ(text_of(command_then_pass("sync_now"), "state"), "idle");

  const std::map<std::string, std::string> both_excluded = {
      {boite, "Boîte | Boîte | - | exclu"},
      {classeur, "Classeur | Boîte/Classeur | Classeur | exclu attend " + boite},
      {sous, "Sous | Sous | Boîte/Sous | attend " + boite},
      {docs, "Docs | Docs | - |"},
      {vieux, "Vieux | Docs/Vieux | Boîte/Vieux | attend " + boite},
  };
  EXPECT_EQ(listing(answer("list_root_folders")), both_excluded);

  exclude("[\"" + boite + "\"]");
  EXPECT_EQ(text_of(command_then_pass("sync_now"), "state"), "idle");
  auto ticked = both_excluded;
  ticked[classeur] = "Classeur | Boîte/Classeur | Classeur | attend " + boite;
  EXPECT_EQ(listing(answer("list_root_folders")), ticked);
  EXPECT_FALSE(service.find(kPersonal, "Boîte/Classeur/ici.txt").has_value());
  EXPECT_FALSE(service.find(kPersonal, "Sous/ici.txt").has_value());
  EXPECT_FALSE(service.find(kPersonal, "Docs/Vieux/ici.txt").has_value());

  exclude("[]");
  EXPECT_EQ(text_of(command_then_pass("sync_now"), "state"), "idle");
  EXPECT_EQ(listing(answer("list_root_folders")),
            (std::map<std::string, std::string>{
                {boite, "Boîte | Boîte | - |"}, {sous, "Sous | Sous | - |"}, {docs, "Docs | Docs | - |"}}));
  EXPECT_TRUE(service.find(kPersonal, "Boîte/Classeur/ici.txt").has_value());
  EXPECT_TRUE(service.find(kPersonal, "Sous/ici.txt").has_value());
  EXPECT_TRUE(service.find(kPersonal, "Docs/Vieux/ici.txt").has_value());
}

// "Iota" unticked, then left, renamed or trashed on the service as another
// device would; a file written in its copy here; the space's folder renamed
// away; "⟳ Resynchroniser"; the folder renamed back before the next pass that
// finds it (the loop paused meanwhile, or running and finding it away). The
// reset keeps what says where the copy lies, whatever state the space's
// folder is in: nothing written in it while unticked reaches the service, no
// ticked "Iota" appears, and Réglages names it where the service holds it.
enum class AtTheService { InPlace, Renamed, Trashed };
// What the service does to "Iota", and whether the loop is paused while the folder is away.
using AwayShape = std::tuple<AtTheService, bool>;
const char* name_of(AtTheService change) {
  static constexpr const char* kName[] = {"InPlace", "Renamed", "Trashed"};
  return kName[static_cast<int>(change)];
}
void PrintTo(AtTheService change, std::ostream* out) { *out << name_of(change); }
std::string away_shape_name(const AwayShape& s) {
  return std::string(name_of(std::get<0>(s))) + (std::get<1>(s) ? "WhilePaused" : "WhileTheLoopRuns");
}

const std::string kUnavailable =
    "Personnel : dossier inaccessible (Volume indisponible : le disque de ce dossier est absent ou débranché.)";
const std::string kUnavailableWithUnticked =
    kUnavailable + " Si ce dossier est perdu, cochez de nouveau ses dossiers décochés puis resynchronisez l’espace.";

// A story that reads what reached the service while a folder is unticked.
struct HeldStory : CommandStory {
  // Every live item of the personal space by its path (none under a trashed folder).
  std::set<std::string> live_paths() {
    const auto items = service.items(kPersonal).value();
    std::map<std::string, drive_service::Item> by_id;
    for (const auto& item : items) by_id.emplace(item.id, item);
    std::set<std::string> paths;
    for (const auto& [id, item] : by_id) {
      std::string path = item.name;
      bool live = !item.trashed_at;
      for (auto parent = item.parent_id; live && parent; parent = by_id.at(*parent).parent_id) {
        live = !by_id.at(*parent).trashed_at;
        path = by_id.at(*parent).name + "/" + path;
      }
      if (live) paths.insert(path);
    }
    return paths;
  }
  // Whether any file of the space, in the trash or not, holds `content`.
  bool received(const std::string& content) {
    const auto items = service.items(kPersonal).value();
    return std::ranges::any_of(items, [&](const drive_service::Item& item) {
      return !item.is_folder && service.content(kPersonal, item.id).value_or("") == content;
    });
  }
};
struct ResetWhileTheFolderIsAway : HeldStory, ::testing::WithParamInterface<AwayShape> {};
INSTANTIATE_TEST_SUITE_P(Story, ResetWhileTheFolderIsAway,
                         ::testing::Combine(::testing::Values(AtTheService::InPlace, AtTheService::Renamed,
                                                              AtTheService::Trashed),
                                            ::testing::Bool()),
                         [](const auto& info) { return away_shape_name(info.param); });

TEST_P(ResetWhileTheFolderIsAway, NothingWrittenInTheUntickedFolderLeaves) {
  const std::string kSecret = "écrit ici pendant que Iota est décoché";
  const std::string iota = service.create_folder(kPersonal, std::nullopt, "Iota").value().id;
  ASSERT_TRUE(service.create_file(kPersonal, iota, "e.txt", "e"));
  first_run();
  const fs::path root = personal_root();
  ASSERT_EQ(text_of(command_then_pass("set_selective_sync", R"({"slug":null,"excluded":[")" + iota + R"("]})"), "state"),
            "idle");
  std::set<std::string> on_service = {"Iota", "Iota/e.txt"};
  std::map<std::string, std::string> listed = {{iota, "Iota | Iota | - | exclu"}};
  const auto [change, paused] = GetParam();
  switch (change) {
    case AtTheService::InPlace: break;
    case AtTheService::Renamed:
      ASSERT_TRUE(service.rename(kPersonal, iota, "Iota renommé"));
      on_service = {"Iota renommé", "Iota renommé/e.txt"};
      listed[iota] = "Iota renommé | Iota renommé | Iota | exclu";
      break;
    case AtTheService::Trashed:
      ASSERT_TRUE(service.trash(kPersonal, iota));
      on_service = {};
      listed[iota] = "Iota | - | Iota | exclu corbeille";
      break;
  }
  ASSERT_EQ(text_of(command_then_pass("sync_now"), "state"), "idle");
  std::ofstream(root / "Iota/secret.txt") << kSecret;
  // Written long enough ago to be sent at once were it not held.
  fs::last_write_time(root / "Iota/secret.txt", fs::file_time_type::clock::now() - std::chrono::hours(1));

  const fs::path away = root.string() + " (ailleurs)";
  if (paused) {
    EXPECT_EQ(ok("set_paused", R"({"paused":true})"), "null");
  }
  fs::rename(root, away);
  if (paused) {
    EXPECT_EQ(ok("resync_context", R"({"slug":null})"), "null");
  } else {
    const json::Value status = command_then_pass("resync_context", R"({"slug":null})");
    EXPECT_EQ(text_of(status, "detail"), kUnavailableWithUnticked);
    EXPECT_FALSE(fs::exists(root));
  }
  EXPECT_EQ(listing(answer("list_root_folders")), listed);
  std::error_code back;
  fs::rename(away, root, back);
  ASSERT_FALSE(back) << "a pass made the space's folder anew while it was away";
  if (paused) {
    EXPECT_EQ(ok("set_paused", R"({"paused":false})"), "null");
  }
  EXPECT_EQ(text_of(command_then_pass("sync_now"), "state"), "idle");

  EXPECT_FALSE(received(kSecret));
  EXPECT_EQ(live_paths(), on_service);
  EXPECT_EQ(listing(answer("list_root_folders")), listed);
  EXPECT_EQ(read(root / "Iota/secret.txt"), kSecret);
  EXPECT_EQ(read(root / "Iota/e.txt"), "e");
}

// The space's folder deleted for good while "Iota" is unticked: a reset keeps
// what says where its copy lay, so the space reads as an unavailable volume,
// and says the way out: once no folder is unticked, a reset starts the space
// over from the service.
TEST_F(CommandStory, AFolderLostForGoodWhileOneIsUntickedStartsOverOnceTickedAndReset) {
  const std::string iota = service.create_folder(kPersonal, std::nullopt, "Iota").value().id;
  ASSERT_TRUE(service.create_file(kPersonal, iota, "e.txt", "e"));
  ASSERT_TRUE(service.create_file(kPersonal, std::nullopt, "bienvenue.txt", "bonjour"));
  first_run();
  const fs::path root = personal_root();
  ASSERT_EQ(text_of(command_then_pass("set_selective_sync", R"({"slug":null,"excluded":[")" + iota + R"("]})"), "state"),
            "idle");
  fs::remove_all(root);

  json::Value status = command_then_pass("resync_context", R"({"slug":null})");
  EXPECT_EQ(text_of(status, "state"), "error");
  EXPECT_EQ(text_of(status, "detail"), kUnavailableWithUnticked);
  EXPECT_FALSE(fs::exists(root));
  EXPECT_EQ(listing(answer("list_root_folders")),
            (std::map<std::string, std::string>{{iota, "Iota | Iota | - | exclu"}}));

  status = command_then_pass("set_selective_sync", R"({"slug":null,"excluded":[]})");
  EXPECT_EQ(text_of(status, "detail"), kUnavailable);
  EXPECT_EQ(listing(answer("list_root_folders")), (std::map<std::string, std::string>{{iota, "Iota | Iota | - |"}}));
  EXPECT_EQ(text_of(command_then_pass("resync_context", R"({"slug":null})"), "state"), "idle");
  EXPECT_EQ(read(root / "bienvenue.txt"), "bonjour");
  EXPECT_EQ(read(root / "Iota/e.txt"), "e");
}

// The space's folder lies on a disk that comes back at another path
// (DISQUE → DISQUE3) while "Iota" is unticked and left, renamed or trashed
// on the service; the person then picks a new place with "Modifier…": the
// moved disk (the old folder itself), an empty folder, or one holding
// another copy of the space. Nothing written in Iota's copy reaches the
// service, Réglages names Iota where the service holds it, and the ticked
// "Docs" syncs both ways at the new place, at once or, for an empty one,
// once the person has taken the way out the status gives.
enum class NewPlace { TheMovedDisk, AnEmptyFolder, AnotherCopy };
using NewPlaceShape = std::tuple<NewPlace, AtTheService>;
std::string new_place_name(const NewPlaceShape& s) {
  static constexpr const char* kName[] = {"TheMovedDisk", "AnEmptyFolder", "AnotherCopy"};
  return std::string(kName[static_cast<int>(std::get<0>(s))]) + "Iota" + name_of(std::get<1>(s));
}

struct ModifyWhileTheFolderIsAway : HeldStory, ::testing::WithParamInterface<NewPlaceShape> {
  // The space moved to `chosen` through "Modifier…"; the status of the pass that follows.
  json::Value modify(const fs::path& chosen) {
    desktop.answer_folder(std::optional<std::string>(chosen.string()));
    const std::size_t seen = states().size();
    EXPECT_EQ(ok("choose_context_folder"), json::write_string((chosen / personal_root().filename()).string()));
    return pass_after(seen);
  }
};
INSTANTIATE_TEST_SUITE_P(Story, ModifyWhileTheFolderIsAway,
                         ::testing::Combine(::testing::Values(NewPlace::TheMovedDisk, NewPlace::AnEmptyFolder,
                                                              NewPlace::AnotherCopy),
                                            ::testing::Values(AtTheService::InPlace, AtTheService::Renamed,
                                                              AtTheService::Trashed)),
                         [](const auto& info) { return new_place_name(info.param); });

TEST_P(ModifyWhileTheFolderIsAway, NothingHeldLeavesAndTheTickedFoldersSync) {
  const std::string kSecret = "écrit ici pendant que Iota est décoché";
  const std::string iota = service.create_folder(kPersonal, std::nullopt, "Iota").value().id;
  const std::string docs = service.create_folder(kPersonal, std::nullopt, "Docs").value().id;
  ASSERT_TRUE(service.create_file(kPersonal, iota, "e.txt", "e"));
  ASSERT_TRUE(service.create_file(kPersonal, docs, "d.txt", "d"));
  first_run();
  const fs::path disk = fs::path(home.path()) / "DISQUE", moved_disk = fs::path(home.path()) / "DISQUE3";
  const fs::path name = personal_root().filename();
  modify(disk);
  ASSERT_EQ(personal_root(), disk / name);
  ASSERT_EQ(text_of(command_then_pass("set_selective_sync", R"({"slug":null,"excluded":[")" + iota + R"("]})"), "state"),
            "idle");
  std::set<std::string> on_service = {"Iota", "Iota/e.txt", "Docs", "Docs/d.txt"};
  std::map<std::string, std::string> listed = {{iota, "Iota | Iota | - | exclu"}, {docs, "Docs | Docs | - |"}};
  const auto [place, change] = GetParam();
  switch (change) {
    case AtTheService::InPlace: break;
    case AtTheService::Renamed:
      ASSERT_TRUE(service.rename(kPersonal, iota, "Iota renommé"));
      on_service = {"Iota renommé", "Iota renommé/e.txt", "Docs", "Docs/d.txt"};
      listed[iota] = "Iota renommé | Iota renommé | Iota | exclu";
      break;
    case AtTheService::Trashed:
      ASSERT_TRUE(service.trash(kPersonal, iota));
      on_service = {"Docs", "Docs/d.txt"};
      listed[iota] = "Iota | - | Iota | exclu corbeille";
      break;
  }
  ASSERT_EQ(text_of(command_then_pass("sync_now"), "state"), "idle");
  std::ofstream(disk / name / "Iota/secret.txt") << kSecret;
  // Written long enough ago to be sent at once were it not held.
  fs::last_write_time(disk / name / "Iota/secret.txt", fs::file_time_type::clock::now() - std::chrono::hours(1));

  fs::rename(disk, moved_disk);
  EXPECT_EQ(text_of(command_then_pass("sync_now"), "detail"), kUnavailableWithUnticked);
  fs::path chosen = moved_disk;
  if (place != NewPlace::TheMovedDisk) {
    chosen = fs::path(home.path()) / "AUTRE";
    fs::create_directories(chosen);
  }
  if (place == NewPlace::AnotherCopy) fs::copy(moved_disk / name, chosen / name, fs::copy_options::recursive);
  const json::Value status = modify(chosen);
  const fs::path root = chosen / name;
  EXPECT_EQ(personal_root(), root);
  EXPECT_FALSE(received(kSecret));
  EXPECT_EQ(listing(answer("list_root_folders")), listed);
  if (place == NewPlace::AnEmptyFolder) {
    // The copies may lie nowhere else: the new place waits as the old one did, and says the way out.
    EXPECT_EQ(text_of(status, "detail"), kUnavailableWithUnticked);
    EXPECT_FALSE(fs::exists(root));
    EXPECT_EQ(text_of(command_then_pass("set_selective_sync", R"({"slug":null,"excluded":[]})"), "detail"),
              kUnavailable);
    EXPECT_EQ(text_of(command_then_pass("resync_context", R"({"slug":null})"), "state"), "idle");
  } else {
    EXPECT_EQ(text_of(status, "state"), "idle");
    EXPECT_EQ(read(root / "Iota/secret.txt"), kSecret);
  }

  std::ofstream(root / "Docs/ici.txt") << "ici";
  fs::last_write_time(root / "Docs/ici.txt", fs::file_time_type::clock::now() - std::chrono::hours(1));
  ASSERT_TRUE(service.create_file(kPersonal, docs, "la.txt", "là"));
  EXPECT_EQ(text_of(command_then_pass("sync_now"), "state"), "idle");
  EXPECT_EQ(read(root / "Docs/la.txt"), "là");
  EXPECT_EQ(read(root / "Docs/d.txt"), "d");
  on_service.insert({"Docs/ici.txt", "Docs/la.txt"});
  EXPECT_EQ(live_paths(), on_service);
  EXPECT_FALSE(received(kSecret));
  EXPECT_EQ(read(moved_disk / name / "Iota/secret.txt"), kSecret);
}

// A long pass: many settled files to upload, each upload answered by the
// service after 150 ms, and a wake left waiting for the loop, as the watcher
// or "↻" leave one during a long pass. A command that stops it must take over
// at the pass's next checkpoint, and no new pass may start in between.
struct CommandDuringALongPass : CommandStory {
  static constexpr int kFiles = 300;
  static constexpr auto kUploadTime = 150ms;  // the remaining uploads alone take about 45 s
  static constexpr auto kTakeOver = 10s;
  static constexpr const char* kUpload = "/api/v1/drive/upload/";
  static constexpr const char* kFeed = "/api/v1/drive/sync/";  // the first request of every pass

  std::size_t uploads() const { return service.request_count("POST", kUpload); }
  std::size_t feeds() const { return service.request_count("GET", kFeed); }

  void start_long_pass() {
    first_run();
    const fs::path root = personal_root();
    const auto settled = fs::file_time_type::clock::now() - 1min;
    for (int i = 0; i < kFiles; ++i) {
      const fs::path file = root / ("f" + std::to_string(i) + ".txt");
      std::ofstream(file) << i;
      fs::last_write_time(file, settled);
    }
    service.inject(drive_service::Fault::delayed("POST", kUpload, kUploadTime, kFiles));
    EXPECT_EQ(ok("sync_now"), "null");
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (uploads() < 3 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    ASSERT_GE(uploads(), 3u) << "the pass did not start uploading";
    EXPECT_EQ(ok("sync_now"), "null");  // the wake left waiting
    feeds_before = feeds();
    uploads_before = uploads();
  }

  // Runs `command` during the long pass: it must end within the bound, after
  // at most the uploads under way, and with no request of a new pass.
  template <typename Command>
  void expect_take_over(Command command) {
    start_long_pass();
    const auto begun = std::chrono::steady_clock::now();
    command();
    EXPECT_LT(std::chrono::steady_clock::now() - begun, kTakeOver);
    EXPECT_LE(uploads(), uploads_before + 3);
    EXPECT_EQ(feeds(), feeds_before) << "a new pass started before the command";
  }

  std::size_t feeds_before = 0;
  std::size_t uploads_before = 0;
};

TEST_F(CommandDuringALongPass, SigningOutTakesOverAtTheNextCheckpoint) {
  expect_take_over([&] { EXPECT_EQ(ok("logout"), "null"); });
  EXPECT_TRUE(sync.wait_idle([] { return true; }, 20s));  // the wake left waiting has been answered
  EXPECT_EQ(feeds(), feeds_before) << "a pass ran after signing out";
  EXPECT_EQ(text_of(answer("get_sync_status"), "state"), "signed_out");
}

TEST_F(CommandDuringALongPass, SwitchingTheSpaceOffTakesOverAtTheNextCheckpoint) {
  expect_take_over([&] { EXPECT_EQ(ok("save_sync_contexts", R"({"contexts":[{"slug":null,"enabled":false}]})"), "null"); });
  EXPECT_TRUE(sync.wait_idle([] { return true; }, 20s));
  EXPECT_EQ(feeds(), feeds_before) << "a pass ran with no space switched on";
}

TEST_F(CommandDuringALongPass, ModifyingTheFolderTakesOverAtTheNextCheckpoint) {
  const fs::path chosen = fs::path(home.path()) / "AILLEURS";
  fs::create_directories(chosen);
  desktop.answer_folder(std::optional<std::string>(chosen.string()));
  fs::path name;
  expect_take_over([&] {
    name = personal_root().filename();
    EXPECT_EQ(ok("choose_context_folder"), json::write_string((chosen / name).string()));
  });
  EXPECT_EQ(personal_root(), chosen / name);
  EXPECT_TRUE(fs::is_regular_file(chosen / name / "f0.txt"));
  // The pass at the new place would send the rest, paced; switched off, it stops at its next checkpoint.
  EXPECT_EQ(ok("save_sync_contexts", R"({"contexts":[{"slug":null,"enabled":false}]})"), "null");
}

TEST_F(CommandDuringALongPass, QuittingTakesOverAtTheNextCheckpointAndKeepsTheLock) {
  expect_take_over([&] { quit_after_sync(app); });
  EXPECT_EQ(app.exit_status(), 0);
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(feeds(), feeds_before) << "a pass ran after quitting";
  // The process would end here. So that the test can stop the loop, it finds
  // no space to synchronise once the lock is free.
  std::vector<SyncContext> spaces = load_sync_contexts(*state->app_store);
  for (auto& space : spaces) space.enabled = false;
  ASSERT_TRUE(store_sync_contexts(*state->app_store, spaces));
  state->sync_lock.unlock();
}

}  // namespace
}  // namespace vorlix::app
