// What a device finds at the destination of a move the service made: the
// same whether the move runs alone or, inside a chain or a rotation, through
// the move journal's batch, killed at any of its points or not. And items
// that a folder's move carries across two folders that swap names keep their
// ids.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <ranges>
#include <tuple>

#include "harness.h"
#include "support/temp_dir.h"
#include "vorlix/store/config.h"
#include "vorlix/store/entries.h"

namespace vorlix::e2e {
namespace {

class MoveStories : public ::testing::Test {
 protected:
  void sync_all() {
    ASSERT_EQ(run_until_quiet({&a_, &b_}), "");
    const Tree remote = cloud_.tree();
    EXPECT_EQ(diff_trees(a_.tree(), remote, "A", "service"), "");
    EXPECT_EQ(diff_trees(b_.tree(), remote, "B", "service"), "");
  }
  // Shared "Alpha/x.txt" and "Beta/y.txt"; the service then moves x into
  // "Beta" and gives "Beta" the name "Alpha" (swapping the two names, or
  // renaming "Alpha" to "Gamma"), so that x lies where it lay. Answers x's id.
  std::string carry_x_across(bool swap) {
    cloud_.create_folder("Alpha");
    cloud_.create_folder("Beta");
    const std::string x = cloud_.create_file("Alpha/x.txt", "contenu x");
    cloud_.create_file("Beta/y.txt", "contenu y");
    sync_all();
    cloud_.move("Alpha/x.txt", "Beta");
    cloud_.rename("Alpha", swap ? "tmp" : "Gamma");
    cloud_.rename("Beta", "Alpha");
    if (swap) cloud_.rename("tmp", "Beta");
    return x;
  }
  // Two more shared files, "a.txt" and "b.txt", whose names the service then
  // swaps (swap_a_and_b): that makes a device's moves one journal batch.
  void make_a_and_b() {
    cloud_.create_file("a.txt", "contenu a");
    cloud_.create_file("b.txt", "contenu b");
  }
  void swap_a_and_b() {
    cloud_.rename("a.txt", "tmp");
    cloud_.rename("b.txt", "a.txt");
    cloud_.rename("tmp", "b.txt");
  }
  // How many live files on the service hold `content`.
  int live_copies(const std::string& content) {
    return static_cast<int>(std::ranges::count_if(cloud_.tree(), [&](const auto& e) { return e.second == content; }));
  }

  test::TempDir dir_{temp_parent()};
  Cloud cloud_;
  Device a_{cloud_, dir_.path(), "poste-a"};
  Device b_{cloud_, dir_.path(), "poste-b"};
};

// How the service's moves reach A: the one into "Sous/d.txt" alone, behind a
// name another move frees, or beside a rotation of three names.
enum class Shape { Lone, Chain, Rotation };
// What A has at "Sous/d.txt" when its pass places the moved item there.
enum class Occupant {
  NewFile,           // a file made here
  NewFolder,         // a folder made here, a file in it
  EditedTrashed,     // the tracked file there, edited here, its item trashed on the service
  UntouchedTrashed,  // the same, not edited: the only one that may go to the quarantine
  RenamedHere,       // a tracked file the person renamed there
};
struct DestinationCase {
  Shape shape;
  Occupant occupant;
  std::string kill;  // the journal's fault point A's first pass dies at (the occupant comes after), or none
};

std::string name_of(const DestinationCase& c) {
  static const char* const shapes[] = {"Lone", "Chain", "Rotation"};
  static const char* const occupants[] = {"NewFile", "NewFolder", "EditedTrashed", "UntouchedTrashed",
                                          "RenamedHere"};
  std::string kill = c.kill;
  std::erase_if(kill, [](char ch) { return ch == '.' || ch == ':' || ch == '_'; });
  return fmt::format("{}{}{}", shapes[static_cast<int>(c.shape)], occupants[static_cast<int>(c.occupant)],
                     kill.empty() ? "" : "KilledAt" + kill);
}
std::string case_name(const ::testing::TestParamInfo<DestinationCase>& info) { return name_of(info.param); }
void PrintTo(const DestinationCase& c, std::ostream* os) { *os << name_of(c); }

class DestinationOccupant : public MoveStories, public ::testing::WithParamInterface<DestinationCase> {
 protected:
  void SetUp() override {
    cloud_.create_folder("Sous");
    for (const char* name : {"a.txt", "b.txt", "c.txt", "e.txt", "w.txt"}) {
      ids_[name] = cloud_.create_file(name, fmt::format("contenu {}", name));
    }
    if (trashed()) cloud_.create_file("Sous/d.txt", "contenu d");
    sync_all();
  }
  bool trashed() const {
    return GetParam().occupant == Occupant::EditedTrashed || GetParam().occupant == Occupant::UntouchedTrashed;
  }
  // The item that arrives at "Sous/d.txt".
  std::string arriving() const { return GetParam().shape == Shape::Rotation ? "e.txt" : "c.txt"; }

  void move_on_service() {
    if (trashed()) cloud_.trash("Sous/d.txt");
    cloud_.move(arriving(), "Sous");
    cloud_.rename("Sous/" + arriving(), "d.txt");
    if (GetParam().shape == Shape::Chain) cloud_.rename("b.txt", "c.txt");
    if (GetParam().shape == Shape::Rotation) {
      cloud_.rename("a.txt", "tmp");
      cloud_.rename("c.txt", "a.txt");
      cloud_.rename("b.txt", "c.txt");
      cloud_.rename("tmp", "b.txt");
    }
  }
  void make_occupant() {
    switch (GetParam().occupant) {
      case Occupant::NewFile:
        a_.write("Sous/d.txt", "fait ici");
        break;
      case Occupant::NewFolder:
        a_.mkdir("Sous/d.txt");
        a_.write("Sous/d.txt/dedans.txt", "fait ici");
        break;
      case Occupant::EditedTrashed:
        a_.write("Sous/d.txt", "fait ici");
        break;
      case Occupant::UntouchedTrashed:
        break;
      case Occupant::RenamedHere:
        a_.rename("w.txt", "Sous/d.txt");
        break;
    }
  }

  std::map<std::string, std::string> ids_;
};

TEST_P(DestinationOccupant, IsKeptAsTheLoneMoveKeepsIt) {
  move_on_service();
  if (GetParam().kill.empty()) {
    make_occupant();
    const PassOutcome out = a_.pass();
    ASSERT_TRUE(out.result) << out.result.error().text();
  } else {
    const ChildOutcome killed = a_.pass_in_child({.at_checkpoint = std::nullopt, .fault_point = GetParam().kill});
    ASSERT_TRUE(killed.killed) << killed.exit_code << " " << killed.output;
    ASSERT_TRUE(*store::get_config(a_.store(), "local_move_journal"));
    ASSERT_FALSE(a_.exists("Sous/d.txt"));
    make_occupant();
  }
  sync_all();

  // The moved item arrived with its id, whatever stood in its way.
  EXPECT_EQ(cloud_.id_at("Sous/d.txt"), ids_[arriving()]);
  EXPECT_EQ(a_.read("Sous/d.txt"), fmt::format("contenu {}", arriving()));
  if (GetParam().occupant == Occupant::UntouchedTrashed) {
    EXPECT_EQ(a_.quarantine(), (std::set<std::string>{"contenu d"}));
    EXPECT_EQ(live_copies("contenu d"), 0);
    return;
  }
  // Nothing of the person's is hidden: it went up, and it is found here too.
  EXPECT_TRUE(a_.quarantine().empty());
  const std::string theirs = GetParam().occupant == Occupant::RenamedHere ? "contenu w.txt" : "fait ici";
  EXPECT_EQ(live_copies(theirs), 1) << diff_trees(cloud_.tree(), {}, "service", "");
  if (GetParam().occupant == Occupant::RenamedHere) {
    // The rename made here keeps the item's id.
    const auto live = cloud_.live();
    EXPECT_TRUE(std::ranges::any_of(live, [&](const auto& e) { return e.second.id == ids_["w.txt"]; }));
  }
}

std::vector<DestinationCase> every_destination_case() {
  std::vector<DestinationCase> cases;
  for (Shape shape : {Shape::Lone, Shape::Chain, Shape::Rotation}) {
    for (Occupant occupant : {Occupant::NewFile, Occupant::NewFolder, Occupant::EditedTrashed,
                              Occupant::UntouchedTrashed, Occupant::RenamedHere}) {
      cases.push_back({shape, occupant, ""});
    }
  }
  // Killed in the batch, then the person makes something at the free end
  // before the next process finishes the journal.
  for (Shape shape : {Shape::Chain, Shape::Rotation}) {
    for (Occupant occupant : {Occupant::NewFile, Occupant::NewFolder}) {
      for (const char* kill :
           {"move_journal.staged:1", "move_journal.marked", "move_journal.placed:1", "move_journal.finished:1"}) {
        cases.push_back({shape, occupant, kill});
      }
    }
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(ShapesAndKills, DestinationOccupant, ::testing::ValuesIn(every_destination_case()),
                         case_name);

// The service moves "Alpha/x.txt" into "Beta", then swaps the two folders'
// names (or renames "Alpha" away and "Beta" to "Alpha"): x lies where it lay
// before, in the other folder; the batch carries its old folder away with it.
// It ends at its place under its own id, once.
class CrossFolderSwap : public MoveStories, public ::testing::WithParamInterface<std::tuple<bool, bool>> {};

TEST_P(CrossFolderSwap, KeepsTheMovedItemsId) {
  const auto [swap, edited] = GetParam();
  const std::string x = carry_x_across(swap);
  if (edited) a_.write("Alpha/x.txt", "x modifié ici");
  // What A planned at x's path (its adoption, or the upload of its edit)
  // follows x to where its old folder's move carried it.
  const PassOutcome out = a_.pass();
  ASSERT_TRUE(out.result) << out.result.error().text();
  EXPECT_EQ(out.result->errors, 0u) << describe(*out.result);
  sync_all();
  EXPECT_EQ(cloud_.id_at("Alpha/x.txt"), x);
  const std::string content = edited ? "x modifié ici" : "contenu x";
  EXPECT_EQ(cloud_.tree().at("Alpha/x.txt"), content);
  EXPECT_EQ(live_copies(content), 1) << diff_trees(cloud_.tree(), {}, "service", "");
  EXPECT_TRUE(a_.quarantine().empty());
  // B keeps only the version the edit replaced.
  EXPECT_EQ(b_.quarantine(), edited ? std::set<std::string>{"contenu x"} : std::set<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(SwapOrRenameAway, CrossFolderSwap, ::testing::Combine(::testing::Bool(), ::testing::Bool()),
                         [](const auto& info) {
                           return fmt::format("{}{}", std::get<0>(info.param) ? "Swap" : "RenameAway",
                                              std::get<1>(info.param) ? "EditedHere" : "");
                         });

// The service swaps two names while A edits one of the files: the edit
// follows its own item, never the other file that left the place its item
// now holds.
TEST_F(MoveStories, AnEditBesideASwapGoesToItsOwnItem) {
  const std::string a = cloud_.create_file("a.txt", "contenu a");
  const std::string b = cloud_.create_file("b.txt", "contenu b");
  sync_all();

  cloud_.rename("a.txt", "tmp");
  cloud_.rename("b.txt", "a.txt");
  cloud_.rename("tmp", "b.txt");
  a_.write("a.txt", "a modifié ici");
  sync_all();
  EXPECT_EQ(cloud_.id_at("b.txt"), a);
  EXPECT_EQ(cloud_.id_at("a.txt"), b);
  EXPECT_EQ(cloud_.tree(), (Tree{{"a.txt", "contenu b"}, {"b.txt", "a modifié ici"}}));
}

// Two folders hold a file of one name, "Alpha/a.txt" and "Beta/a.txt". The
// service moves "Alpha" onto the other's name: behind "Beta" renamed away (a
// chain), in a swap, or over "Beta" trashed (the lone move), while the file of
// "Alpha" is edited here, on the service, on both sides, or the same on both.
// What this device planned for that item (the upload of its edit, its
// conflict's local side, its adoption) follows its own row only: the other
// folder's file, which lay where the item lies now, never goes up as its edit,
// and nothing made here ends only in the quarantine.
enum class Road { Chain, Swap, OverTrashed };
// Who edits the item before the pass (also the stories further down).
enum class Edit { Unchanged, Here, Service, Both, Same };
const char* edit_name(Edit edit) {
  static const char* const names[] = {"Unchanged", "EditedHere", "EditedOnTheService", "EditedOnBothSides",
                                      "SameEditOnBoth"};
  return names[static_cast<int>(edit)];
}
struct NamesakeCase {
  Road road;
  Edit edit;
};

std::string name_of(const NamesakeCase& c) {
  static const char* const roads[] = {"Chain", "Swap", "OverTrashed"};
  return fmt::format("{}{}", roads[static_cast<int>(c.road)], edit_name(c.edit));
}
void PrintTo(const NamesakeCase& c, std::ostream* os) { *os << name_of(c); }

class NamesakeInTheOtherFolder : public MoveStories, public ::testing::WithParamInterface<NamesakeCase> {};

TEST_P(NamesakeInTheOtherFolder, EachItemKeepsItsOwnBytes) {
  const auto [road, edit] = GetParam();
  cloud_.create_folder("Alpha");
  cloud_.create_folder("Beta");
  const std::string alpha = cloud_.create_file("Alpha/a.txt", "alpha a");
  const std::string beta = cloud_.create_file("Beta/a.txt", "beta a");
  sync_all();

  switch (road) {
    case Road::Chain:
      cloud_.rename("Beta", "Gamma");
      cloud_.rename("Alpha", "Beta");
      break;
    case Road::Swap:
      cloud_.rename("Alpha", "tmp");
      cloud_.rename("Beta", "Alpha");
      cloud_.rename("tmp", "Beta");
      break;
    case Road::OverTrashed:
      cloud_.trash("Beta");
      cloud_.rename("Alpha", "Beta");
      break;
  }
  const bool here = edit != Edit::Service, there = edit != Edit::Here;
  const std::string mine = edit == Edit::Same ? "alpha pareil" : "alpha ici";
  const std::string theirs = edit == Edit::Same ? "alpha pareil" : "alpha service";
  if (there) cloud_.edit("Beta/a.txt", theirs);
  if (here) a_.write("Alpha/a.txt", mine);
  sync_all();

  // The item of "Alpha" holds its own last version at "Beta"; the other file
  // stays what it was, where the service holds it.
  EXPECT_EQ(cloud_.id_at("Beta/a.txt"), alpha);
  EXPECT_EQ(cloud_.tree()["Beta/a.txt"], there ? theirs : mine) << diff_trees(cloud_.tree(), {}, "service", "");
  const std::optional<std::string> other = road == Road::Chain  ? std::optional<std::string>("Gamma/a.txt")
                                           : road == Road::Swap ? std::optional<std::string>("Alpha/a.txt")
                                                                : std::nullopt;
  EXPECT_EQ(live_copies("beta a"), other ? 1 : 0) << diff_trees(cloud_.tree(), {}, "service", "");
  if (other) {
    EXPECT_EQ(cloud_.id_at(*other), beta);
  }
  // What was made here is live once, as the item's version or beside it.
  if (here) {
    EXPECT_EQ(live_copies(mine), 1) << diff_trees(cloud_.tree(), {}, "service", "");
  }
  // The quarantines hold only versions as they were synchronised.
  const std::set<std::string> synchronised = {"alpha a", "beta a"};
  for (Device* device : {&a_, &b_}) {
    for (const std::string& kept : device->quarantine()) EXPECT_TRUE(synchronised.contains(kept)) << kept;
  }
}

std::vector<NamesakeCase> every_namesake_case() {
  std::vector<NamesakeCase> cases;
  for (Road road : {Road::Chain, Road::Swap, Road::OverTrashed}) {
    for (Edit edit : {Edit::Here, Edit::Service, Edit::Both, Edit::Same}) cases.push_back({road, edit});
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(RoadsAndEdits, NamesakeInTheOtherFolder, ::testing::ValuesIn(every_namesake_case()),
                         [](const auto& info) { return name_of(info.param); });

// The service moves "Alpha/x.txt" into "Beta" and gives "Beta" the name
// "Alpha" (renaming "Alpha" away, or swapping the two): x lies where it lay,
// and the batch carries its old folder, x's copy in it, away. x is edited
// here, on the service, or on both sides; the edit here is made before the
// pass, or while it runs, once its plan is made, so that the service's
// version coming down meets it where the batch carried it. Whatever reaches
// x there (its upload, its conflict, its download) finds it by its own row:
// every edit lives on, once, on the service, x keeps its id at its place, and
// the quarantines hold only the version both sides had.
enum class CarriedEdit { Here, Both, Service };
struct CarriedCase {
  bool swap;
  CarriedEdit edit;
  bool while_running;  // the edit here comes after the plan
};

std::string name_of(const CarriedCase& c) {
  static const char* const edits[] = {"EditedHere", "EditedOnBothSides", "EditedOnTheService"};
  return fmt::format("{}{}{}", c.swap ? "Swap" : "RenameAway", edits[static_cast<int>(c.edit)],
                     c.while_running ? "WhileThePassRuns" : "");
}
void PrintTo(const CarriedCase& c, std::ostream* os) { *os << name_of(c); }

class CarriedFileEdited : public MoveStories, public ::testing::WithParamInterface<CarriedCase> {};

TEST_P(CarriedFileEdited, EveryEditLivesOnUnderItsId) {
  const auto [swap, edit, while_running] = GetParam();
  const std::string x = carry_x_across(swap);
  const bool here = edit != CarriedEdit::Service, there = edit != CarriedEdit::Here;
  if (there) cloud_.edit("Alpha/x.txt", "x service");
  if (here && !while_running) a_.write("Alpha/x.txt", "x ici");
  // Where the batch leaves A's copy of x: in its old folder, under that folder's new name.
  const std::string carried = swap ? "Beta/x.txt" : "Gamma/x.txt";
  bool edited = false;
  PassOptions options;
  options.on_progress = [&](const sync::SyncProgress& p) {
    if (!here || !while_running || edited || p.phase != "apply" || !a_.exists(carried)) return;
    if (p.current != "Alpha/x.txt" && p.current != carried) return;
    a_.write(carried, "x ici");
    edited = true;
  };
  const PassOutcome out = a_.pass(options);
  ASSERT_TRUE(out.result) << out.result.error().text();
  EXPECT_EQ(edited, here && while_running);
  // An edit the plan saw goes up in this very pass, as the item's version or
  // as its conflict copy: nothing fails, nothing is left for later.
  EXPECT_EQ(out.result->errors, 0u) << describe(*out.result);
  if (here && !while_running) {
    EXPECT_TRUE(cloud_.received("x ici"));
  }
  sync_all();

  EXPECT_EQ(cloud_.id_at("Alpha/x.txt"), x);
  if (there) {
    EXPECT_EQ(cloud_.tree()["Alpha/x.txt"], "x service") << diff_trees(cloud_.tree(), {}, "service", "");
  }
  if (here) {
    EXPECT_EQ(live_copies("x ici"), 1) << diff_trees(cloud_.tree(), {}, "service", "");
  }
  for (Device* device : {&a_, &b_}) {
    for (const std::string& kept : device->quarantine()) EXPECT_EQ(kept, "contenu x");
  }
}

std::vector<CarriedCase> every_carried_case() {
  std::vector<CarriedCase> cases;
  for (const bool swap : {false, true}) {
    for (const bool while_running : {false, true}) {
      for (CarriedEdit edit : {CarriedEdit::Here, CarriedEdit::Both}) cases.push_back({swap, edit, while_running});
    }
    cases.push_back({swap, CarriedEdit::Service, false});
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(EditsAndRoads, CarriedFileEdited, ::testing::ValuesIn(every_carried_case()),
                         [](const auto& info) { return name_of(info.param); });

// The service moves "Alpha/x.txt" into "Beta", trashes "Alpha" and renames
// "Beta" to "Alpha" (and x to "x2.txt", or not), while A edits x, or not, or
// both sides edit it; A's moves run alone, or as a journal batch beside a
// swap of two other names. A's move of "Beta" finds the trashed folder in its
// way, holding x as A left it. x is not the trashed folder's to carry: it
// leaves it here, its edit with it, before the folder goes aside (to the
// quarantine, holding nothing else of the person's: never up as a conflict
// copy), and ends once on the service under its id, at the place the service
// gave it, with the edit sent to its item (beside it as a conflict copy when
// the service edited it too).
struct MovedOutCase {
  Edit edit;
  bool renamed;  // the service renames x too
  bool batch;    // a swap of two other names makes A's moves one journal batch
};
std::string name_of(const MovedOutCase& c) {
  return fmt::format("{}{}{}", edit_name(c.edit), c.renamed ? "AndRenamed" : "",
                     c.batch ? "BesideASwap" : "");
}
void PrintTo(const MovedOutCase& c, std::ostream* os) { *os << name_of(c); }

class MovedOutOfATrashedFolder : public MoveStories, public ::testing::WithParamInterface<MovedOutCase> {};

TEST_P(MovedOutOfATrashedFolder, KeepsItsIdAndItsEdit) {
  const auto [edit, renamed, batch] = GetParam();
  cloud_.create_folder("Alpha");
  cloud_.create_folder("Beta");
  const std::string x = cloud_.create_file("Alpha/x.txt", "contenu x");
  Tree expected = {{"Alpha", kFolder}};
  if (batch) {
    cloud_.create_file("a.txt", "contenu a");
    cloud_.create_file("b.txt", "contenu b");
    expected.insert({{"a.txt", "contenu b"}, {"b.txt", "contenu a"}});
  }
  sync_all();

  if (batch) swap_a_and_b();
  cloud_.move("Alpha/x.txt", "Beta");
  cloud_.trash("Alpha");
  cloud_.rename("Beta", "Alpha");
  if (renamed) cloud_.rename("Alpha/x.txt", "x2.txt");
  const std::string at = renamed ? "Alpha/x2.txt" : "Alpha/x.txt";
  if (edit == Edit::Both) cloud_.edit(at, "x modifié sur le service");
  if (edit != Edit::Unchanged) a_.write("Alpha/x.txt", "x modifié ici");
  const PassOutcome out = a_.pass();
  ASSERT_TRUE(out.result) << out.result.error().text();
  EXPECT_EQ(out.result->errors, 0u) << describe(*out.result);
  // The edit goes up in the same pass, to x's item or beside it.
  EXPECT_EQ(out.result->uploaded, edit == Edit::Here ? 1u : 0u) << describe(*out.result);
  EXPECT_EQ(out.result->conflicts, edit == Edit::Both ? 1u : 0u) << describe(*out.result);
  sync_all();

  EXPECT_EQ(cloud_.id_at(at), x);
  const std::string kept = edit == Edit::Unchanged ? "contenu x"
                           : edit == Edit::Here    ? "x modifié ici"
                           : "x modifié sur le service";
  EXPECT_EQ(a_.read(at), kept);
  EXPECT_EQ(live_copies(kept), 1) << diff_trees(cloud_.tree(), {}, "service", "");
  // Nothing of the trashed folder goes up: only x at its place, and the
  // conflict copy of the edit made here beside it when both sides edited x.
  const Tree remote = cloud_.tree();
  expected.insert({at, kept});
  if (edit == Edit::Both) {
    const auto copy = std::ranges::find(remote, std::string("x modifié ici"), &Tree::value_type::second);
    ASSERT_NE(copy, remote.end()) << diff_trees(remote, {}, "service", "");
    EXPECT_TRUE(copy->first.starts_with(renamed ? "Alpha/x2 (conflit de poste-a" : "Alpha/x (conflit de poste-a"))
        << copy->first;
    expected.insert(*copy);
  }
  EXPECT_EQ(diff_trees(remote, expected, "service", "attendu"), "");
  // x never went to the quarantine with its old folder, edited or not.
  EXPECT_EQ(a_.quarantine(), std::set<std::string>{});
}

std::vector<MovedOutCase> every_moved_out_case() {
  std::vector<MovedOutCase> cases;
  for (Edit edit : {Edit::Unchanged, Edit::Here, Edit::Both}) {
    for (const bool renamed : {false, true}) {
      for (const bool batch : {false, true}) cases.push_back({edit, renamed, batch});
    }
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(EditsRenamesAndRoads, MovedOutOfATrashedFolder, ::testing::ValuesIn(every_moved_out_case()),
                         [](const ::testing::TestParamInfo<MovedOutCase>& info) { return name_of(info.param); });

// The service moves x out of its folder into another folder of the folder it
// trashes, and that folder out to the top: x's folder leaves the trashed copy
// only after x is looked at when its name comes after x's, and x must then
// follow it out, whichever way the names sort.
class MovedOutAfterItsFolder : public MoveStories, public ::testing::WithParamInterface<bool> {};

TEST_P(MovedOutAfterItsFolder, KeepsItsIdAndItsEdit) {
  const bool folder_sorts_after = GetParam();
  const std::string from = folder_sorts_after ? "a" : "b";
  const std::string into = folder_sorts_after ? "b" : "a";
  cloud_.create_folder("Alpha");
  cloud_.create_folder("Alpha/" + from);
  cloud_.create_folder("Alpha/" + into);
  cloud_.create_folder("Beta");
  const std::string x = cloud_.create_file("Alpha/" + from + "/x.txt", "contenu x");
  sync_all();

  cloud_.move("Alpha/" + from + "/x.txt", "Alpha/" + into);
  cloud_.move("Alpha/" + into, "");
  cloud_.trash("Alpha");
  cloud_.rename("Beta", "Alpha");
  a_.write("Alpha/" + from + "/x.txt", "x modifié ici");
  const PassOutcome out = a_.pass();
  ASSERT_TRUE(out.result) << out.result.error().text();
  EXPECT_EQ(out.result->errors, 0u) << describe(*out.result);
  EXPECT_EQ(out.result->uploaded, 1u) << describe(*out.result);
  sync_all();

  const std::string at = into + "/x.txt";
  EXPECT_EQ(cloud_.id_at(at), x);
  EXPECT_EQ(a_.read(at), "x modifié ici");
  const Tree expected = {{"Alpha", kFolder}, {into, kFolder}, {at, "x modifié ici"}};
  EXPECT_EQ(diff_trees(cloud_.tree(), expected, "service", "attendu"), "");
  EXPECT_EQ(a_.quarantine(), std::set<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(EitherOrder, MovedOutAfterItsFolder, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "ItsFolderSortsAfterIt" : "ItsFolderSortsBeforeIt";
                         });

// The service moves x (a file, or a folder "xs" holding "f.txt") out of
// "Alpha" to the top under a new name, trashes "Alpha" and renames "Beta" to
// "Alpha"; before A's pass, the person takes that new name here: with a new
// file, a new folder holding a file "f.txt" of its own, or a tracked file
// renamed there; or the name was a file's that the service trashed. x's copy
// is edited here, on both sides, or not. A's moves run alone, or as one
// journal batch beside a swap of two other names; the pass fails nothing.
// Whatever held x's place is not x: x keeps its id and its own bytes at its
// place (its edit made here going up to it, or beside it when the service
// edited it too), what the person put there lives on under its own identity,
// the trashed file stays trashed, and nothing made here ends only in the
// quarantine.
enum class Taker { NewFile, NewFolder, RenamedHere, TrashedThere };
struct TakenCase {
  Taker taker;
  bool folder;  // x is a folder holding "f.txt"
  Edit edit;
  bool batch;
};
std::string name_of(const TakenCase& c) {
  static const char* const takers[] = {"NewFile", "NewFolder", "RenamedHere", "TrashedThere"};
  return fmt::format("{}Takes{}{}{}", takers[static_cast<int>(c.taker)], c.folder ? "AFolders" : "AFiles",
                     edit_name(c.edit), c.batch ? "BesideASwap" : "Alone");
}
void PrintTo(const TakenCase& c, std::ostream* os) { *os << name_of(c); }

class MovedOutWherePlaceIsTaken : public MoveStories, public ::testing::WithParamInterface<TakenCase> {
 protected:
  // Where the live item `id` lies on the service, or "".
  std::string path_of(const std::string& id) {
    for (const auto& [path, item] : cloud_.live()) {
      if (item.id == id) return path;
    }
    return "";
  }
};

TEST_P(MovedOutWherePlaceIsTaken, EachItemKeepsItsIdAndItsBytes) {
  const auto [taker, folder, edit, batch] = GetParam();
  const std::string from = folder ? "Alpha/xs" : "Alpha/x.txt";
  const std::string to = folder ? "xs2" : "x2.txt";
  const std::string file_from = folder ? from + "/f.txt" : from;
  const std::string file_to = folder ? to + "/f.txt" : to;
  cloud_.create_folder("Alpha");
  cloud_.create_folder("Beta");
  const std::string moved = folder ? cloud_.create_folder(from) : "";
  const std::string file = cloud_.create_file(file_from, "contenu x");
  const std::string w = cloud_.create_file("w.txt", "contenu w");
  if (taker == Taker::TrashedThere) cloud_.create_file(to, "contenu y");
  if (batch) make_a_and_b();
  sync_all();

  if (batch) swap_a_and_b();
  if (taker == Taker::TrashedThere) cloud_.trash(to);
  cloud_.move(from, "");
  cloud_.rename(folder ? "xs" : "x.txt", to);
  cloud_.trash("Alpha");
  cloud_.rename("Beta", "Alpha");
  if (edit == Edit::Both) cloud_.edit(file_to, "x modifié sur le service");
  if (edit != Edit::Unchanged) a_.write(file_from, "x modifié ici");
  switch (taker) {
    case Taker::NewFile:
      a_.write(to, "fait ici");
      break;
    case Taker::NewFolder:
      a_.mkdir(to);
      a_.write(to + "/f.txt", "fait ici");
      break;
    case Taker::RenamedHere:
      a_.rename("w.txt", to);
      break;
    case Taker::TrashedThere:
      break;
  }
  const PassOutcome out = a_.pass();
  ASSERT_TRUE(out.result) << out.result.error().text();
  EXPECT_EQ(out.result->failed(), 0u) << describe(*out.result);
  sync_all();

  // x at its place under its id, with its own last version.
  const std::string kept = edit == Edit::Unchanged ? "contenu x"
                           : edit == Edit::Here    ? "x modifié ici"
                                                   : "x modifié sur le service";
  const Tree remote = cloud_.tree();
  EXPECT_EQ(path_of(file), file_to) << diff_trees(remote, {}, "service", "");
  if (folder) {
    EXPECT_EQ(path_of(moved), to);
  }
  EXPECT_EQ(remote.contains(file_to) ? remote.at(file_to) : "", kept);
  EXPECT_EQ(live_copies(kept), 1) << diff_trees(remote, {}, "service", "");
  if (edit == Edit::Both) {
    EXPECT_EQ(live_copies("x modifié ici"), 1) << diff_trees(remote, {}, "service", "");
  }
  // What the person put there lives on once, under an identity of its own.
  if (taker == Taker::TrashedThere) {
    EXPECT_EQ(live_copies("contenu y"), 0) << diff_trees(remote, {}, "service", "");
    for (const std::string& q : a_.quarantine()) EXPECT_TRUE(q == "contenu x" || q == "contenu y") << q;
    return;
  }
  const std::string theirs = taker == Taker::RenamedHere ? "contenu w" : "fait ici";
  EXPECT_EQ(live_copies(theirs), 1) << diff_trees(remote, {}, "service", "");
  const auto holder = std::ranges::find(remote, theirs, &Tree::value_type::second);
  if (holder != remote.end()) {
    const std::optional<std::string> id = cloud_.id_at(holder->first);
    EXPECT_NE(id, file);
    EXPECT_NE(id, moved);
    if (taker == Taker::RenamedHere) {
      EXPECT_EQ(id, w);
    }
  }
  // The quarantine holds only x as both sides had it.
  for (const std::string& q : a_.quarantine()) EXPECT_EQ(q, "contenu x");
}

std::vector<TakenCase> every_taken_case() {
  std::vector<TakenCase> cases;
  for (Taker taker : {Taker::NewFile, Taker::NewFolder, Taker::RenamedHere, Taker::TrashedThere}) {
    for (const bool folder : {false, true}) {
      for (Edit edit : {Edit::Here, Edit::Both, Edit::Unchanged}) {
        for (const bool batch : {false, true}) cases.push_back({taker, folder, edit, batch});
      }
    }
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(TakersAndRoads, MovedOutWherePlaceIsTaken, ::testing::ValuesIn(every_taken_case()),
                         [](const ::testing::TestParamInfo<TakenCase>& info) { return name_of(info.param); });

// The service moves the folder "Alpha/xs" out to the top, renames the file
// "f.txt" in it, trashes "Alpha" and renames "Beta" to "Alpha", while f is
// edited here. xs leaves the trashed folder here before it goes aside,
// carrying f: f's own move, alone or in a journal batch beside a swap, starts
// where xs carried it, and f keeps its id with its edit at its new name.
class FolderMovedOutOfATrashedOne : public MoveStories, public ::testing::WithParamInterface<bool> {};

TEST_P(FolderMovedOutOfATrashedOne, CarriesAFileRenamedInItWithItsEdit) {
  const bool batch = GetParam();
  cloud_.create_folder("Alpha");
  cloud_.create_folder("Beta");
  cloud_.create_folder("Alpha/xs");
  const std::string f = cloud_.create_file("Alpha/xs/f.txt", "contenu f");
  if (batch) make_a_and_b();
  sync_all();

  if (batch) swap_a_and_b();
  cloud_.move("Alpha/xs", "");
  cloud_.rename("xs/f.txt", "g.txt");
  cloud_.trash("Alpha");
  cloud_.rename("Beta", "Alpha");
  a_.write("Alpha/xs/f.txt", "f modifié ici");
  const PassOutcome out = a_.pass();
  ASSERT_TRUE(out.result) << out.result.error().text();
  EXPECT_EQ(out.result->errors, 0u) << describe(*out.result);
  EXPECT_EQ(out.result->uploaded, 1u) << describe(*out.result);
  sync_all();

  const Tree remote = cloud_.tree();
  EXPECT_EQ(remote.contains("xs/g.txt") ? remote.at("xs/g.txt") : "", "f modifié ici")
      << diff_trees(remote, {}, "service", "");
  if (remote.contains("xs/g.txt")) {
    EXPECT_EQ(cloud_.id_at("xs/g.txt"), f);
  }
  EXPECT_EQ(live_copies("f modifié ici"), 1);
  EXPECT_EQ(a_.quarantine(), std::set<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(EitherRoad, FolderMovedOutOfATrashedOne, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "BesideASwap" : "Alone";
                         });

// The service rotates three names while the person replaces one of them here
// by a folder of their own: the folder is not the item the rotation moves,
// and it goes up with what it holds, hidden nowhere.
TEST_F(MoveStories, ARotationMemberReplacedHereByAFolderIsKept) {
  for (const char* name : {"a.txt", "b.txt", "c.txt"}) cloud_.create_file(name, fmt::format("contenu {}", name));
  sync_all();

  cloud_.rename("a.txt", "tmp");
  cloud_.rename("c.txt", "a.txt");
  cloud_.rename("b.txt", "c.txt");
  cloud_.rename("tmp", "b.txt");
  a_.remove("b.txt");
  a_.mkdir("b.txt");
  a_.write("b.txt/dedans.txt", "fait ici");
  sync_all();
  EXPECT_EQ(live_copies("fait ici"), 1) << diff_trees(cloud_.tree(), {}, "service", "");
  EXPECT_FALSE(a_.quarantine().contains("fait ici"));
}

// A moves "Photos" into "Projets" on its disk while the service makes the
// same move and then a new folder "Photos" beside it: A's pass makes the new
// folder at the old name before its moves run, and the row of the moved
// folder, still at that name, gives way to it. The move, alone or in a
// journal batch beside a swap, must not take the new folder for the moved
// one: both folders end on each device as the service holds them, the
// moved one with its file and its id, and every pass after runs clean.
TEST_F(MoveStories, AFolderMadeWhereAMovedOneWasIsNotTakenForIt) {
  for (const bool batch : {false, true}) {
    SCOPED_TRACE(batch ? "journal batch" : "lone move");
    test::TempDir dir{temp_parent()};
    Cloud cloud;
    Device a{cloud, dir.path(), "poste-a"};
    Device b{cloud, dir.path(), "poste-b"};
    const std::string photos = cloud.create_folder("Photos");
    const std::string p = cloud.create_file("Photos/p.txt", "contenu p");
    cloud.create_folder("Projets");
    cloud.create_file("a.txt", "contenu a");
    cloud.create_file("b.txt", "contenu b");
    ASSERT_EQ(run_until_quiet({&a, &b}), "");

    a.rename("Photos", "Projets/Photos");
    cloud.move("Photos", "Projets");
    const std::string made = cloud.create_folder("Photos");
    cloud.create_file("Photos/neuf.txt", "contenu neuf");
    if (batch) {
      cloud.rename("a.txt", "tmp");
      cloud.rename("b.txt", "a.txt");
      cloud.rename("tmp", "b.txt");
    }
    ASSERT_EQ(run_until_quiet({&a, &b}), "");
    const Tree remote = cloud.tree();
    EXPECT_EQ(diff_trees(a.tree(), remote, "A", "service"), "");
    EXPECT_EQ(diff_trees(b.tree(), remote, "B", "service"), "");
    const Tree expected = {{"Photos", kFolder},         {"Photos/neuf.txt", "contenu neuf"},
                           {"Projets", kFolder},        {"Projets/Photos", kFolder},
                           {"Projets/Photos/p.txt", "contenu p"}, {"a.txt", batch ? "contenu b" : "contenu a"},
                           {"b.txt", batch ? "contenu a" : "contenu b"}};
    EXPECT_EQ(diff_trees(remote, expected, "service", "attendu"), "");
    if (!remote.contains("Projets/Photos/p.txt")) continue;
    EXPECT_EQ(cloud.id_at("Projets/Photos"), photos);
    EXPECT_EQ(cloud.id_at("Photos"), made);
    EXPECT_EQ(cloud.id_at("Projets/Photos/p.txt"), p);
  }
}

}  // namespace
}  // namespace vorlix::e2e
