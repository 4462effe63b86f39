// What a device holds back from a pass: who owns a path, the narrowing of the
// views, and the rows the builder settles on a real store and folder.
#include "vorlix/sync/held_places.h"

#include <cerrno>

#include <gtest/gtest.h>

#include "vorlix/durable_file.h"

#include "apply_fixture.h"
#include "view_builders.h"

namespace vorlix::sync {
namespace {

using testing::placed;
using testing::tracked;

template <typename View>
std::vector<std::string> keys(const View& view) {
  std::vector<std::string> out;
  for (const auto& [k, v] : view) out.push_back(k);
  return out;
}

// The row of a file tracked at `path`, as it last lay here.
BaseEntry file_row(std::string id, std::string path, std::int64_t size, std::string hash, std::int64_t time) {
  BaseEntry e = tracked(std::move(id), std::move(path));
  e.local_size = size;
  e.local_hash = hash;
  e.local_mtime_ns = time;
  return e;
}

HeldPlaces held_at(std::initializer_list<std::pair<const char*, HeldReason>> places) {
  HeldPlaces held;
  for (const auto& [path, why] : places) held.add(path, why);
  return held;
}

TEST(HeldPlaces, OwnerOfAPath) {
  // "Docs" was renamed "Dossiers" on the service while excluded; A's copy is still at "Docs".
  const HeldPlaces held = held_at({{"Docs", HeldReason::ExcludedHere}, {"Dossiers", HeldReason::ExcludedOnService}});
  const RemoteView remote{{"docs", placed("Dossiers")}, {"moving", placed("Ailleurs")},
                          {"moved-in", placed("Dossiers/Photos")}, {"gone", placed("Vieux")},
                          {"unplaced", RemoteItem{}}};
  RemoteView with_gone = remote;
  with_gone["gone"].deleted = true;
  const BaseView base{{"Dossiers", tracked("moving", "Dossiers")},
                      {"Photos", tracked("moved-in", "Photos")},
                      {"Dossiers/Vieux", tracked("gone", "Dossiers/Vieux")},
                      {"Perdu", tracked("unplaced", "Perdu")},
                      {"Docs/perdu.txt", tracked("unplaced", "Docs/perdu.txt")}};
  struct Case {
    const char* path;
    PlaceOwner owner;
  } cases[] = {
      {"Dossiers", PlaceOwner::TrackedItem},        // the service moves it away: its turn settles the place
      {"Dossiers/Vieux", PlaceOwner::GoneItem},     // gone on the service: its turn removes it
      {"Photos", PlaceOwner::LocalFile},            // the service holds it inside the excluded folder
      {"Perdu", PlaceOwner::LocalFile},             // live, but placed nowhere here: as if no row stood there
      {"Docs/perdu.txt", PlaceOwner::HeldPlace},
      {"Dossiers/autre.txt", PlaceOwner::HeldPlace},
      {"Docs/a.txt", PlaceOwner::HeldPlace},
      {"Docsier", PlaceOwner::LocalFile},
  };
  for (const Case& c : cases) EXPECT_EQ(owner_of(c.path, base, with_gone, held), c.owner) << c.path;
}

TEST(HeldPlaces, NarrowingTakesOutBothPlacesButNotWhatATrackedItemOwns) {
  const HeldPlaces held = held_at({{"Docs", HeldReason::ExcludedHere}, {"Dossiers", HeldReason::ExcludedOnService}});
  RemoteView remote{{"docs", placed("Dossiers")},
                    {"docs-a", placed("Dossiers/a.txt")},
                    {"stray", placed("Docs")},
                    {"photos", placed("Photos")}};
  const BaseView base{{"Photos", tracked("photos", "Photos")}};
  const LocalView local{{"Docs", {}}, {"Docs/local.txt", {}}, {"Dossiers", {}}, {"Dossiers/mine.txt", {}},
                        {"Photos", {}}};
  NarrowedPass n = narrow_held(held, base, local, remote);
  EXPECT_EQ(keys(n.views.local), std::vector<std::string>{"Photos"});
  EXPECT_EQ(keys(n.views.base), std::vector<std::string>{"Photos"});
  EXPECT_EQ(keys(n.removed), (std::vector<std::string>{"docs", "docs-a"}));  // what the guard counts
  // A new item where the copy lies here stays unplaced, to be received again.
  EXPECT_EQ(keys(n.views.remote), (std::vector<std::string>{"photos", "stray"}));
  EXPECT_FALSE(n.views.remote.at("stray").rel_path);

  // A tracked folder still stands at the service's place (the service moved it
  // away in the same pass): what lies there here is its own, and stays.
  remote["moving"] = placed("Ailleurs");
  BaseView standing = base;
  standing.emplace("Dossiers", tracked("moving", "Dossiers"));
  n = narrow_held(held, standing, local, remote);
  EXPECT_EQ(keys(n.views.local), (std::vector<std::string>{"Dossiers", "Dossiers/mine.txt", "Photos"}));

  // The service moved the tracked "Photos" into the excluded folder: its copy
  // here is held back where it lies, not read as deleted there.
  HeldPlaces moved_in = held;
  moved_in.add("Photos", HeldReason::ExcludedHere);
  remote["photos"] = placed("Dossiers/Photos");
  n = narrow_held(moved_in, base, local, remote);
  EXPECT_TRUE(n.views.base.empty());
  EXPECT_TRUE(n.views.local.empty());
}

// The service moves "Photos", which holds the excluded copy "Photos/Photos",
// into "Docs", where another device made a new "Photos/Photos": the copy goes
// with its folder, so the new items there are held with it, not merged into it.
TEST(HeldPlaces, AServiceItemWhereAHeldCopyIsCarriedByItsFolderIsHeld) {
  const HeldPlaces held = held_at({{"Photos/Photos", HeldReason::ExcludedHere}});
  const BaseView base{{"Photos", tracked("photos", "Photos")}, {"Docs", tracked("docs", "Docs")},
                      {"Docs/Photos/Photos", tracked("leaving", "Docs/Photos/Photos")}};
  RemoteView remote{{"photos", placed("Docs/Photos")},
                    {"docs", placed("Docs")},
                    {"new", placed("Docs/Photos/Photos")},
                    {"new-b", placed("Docs/Photos/Photos/b.txt")},
                    {"leaving", placed("Ailleurs")},
                    {"beside", placed("Docs/Photos/Photosier")}};
  const NarrowedPass n = narrow_held(held, base, {}, remote);
  for (const char* id : {"new", "new-b"}) EXPECT_FALSE(n.views.remote.at(id).rel_path) << id;
  for (const char* id : {"photos", "docs", "leaving", "beside"}) EXPECT_TRUE(n.views.remote.at(id).rel_path) << id;
  // A tracked folder that stays put carries nothing: the place below it is free.
  remote["photos"] = placed("Photos");
  remote["new"] = placed("Docs/Photos");
  EXPECT_TRUE(narrow_held(held, base, {}, remote).views.remote.at("new").rel_path);
}

// Tracked items moved here into the held copy "Photos" (a folder by its
// name, a file renamed on the way by its content) are held with it: neither
// moved nor trashed on the service, left unplaced so that they are received
// again, and what lies here at the service's place of one ("Ailleurs") is
// held too. A file deleted here with nothing like it in the copy still goes;
// the copy is found past a sibling whose name sorts between "Photos" and
// "Photos/".
TEST(HeldPlaces, ATrackedItemMovedHereIntoAHeldCopyIsHeldWithIt) {
  auto file = [](const char* id, const char* path, const char* hash) {
    BaseEntry e = tracked(id, path);
    e.local_size = 3;
    e.local_hash = hash;
    return e;
  };
  BaseView base{{"Docs", tracked("docs", "Docs")},
                {"Docs/x", file("x", "Docs/x", "hx")},
                {"a.txt", file("a", "a.txt", "ha")},
                {"gone.txt", file("g", "gone.txt", "hg")},
                {"kept.txt", file("k", "kept.txt", "hk")}};
  base.at("Docs").is_folder = true;
  auto here = [](bool dir, const char* hash = nullptr) {
    return LocalEntry{hash ? std::optional<std::string>(hash) : std::nullopt, 3, 1, dir};
  };
  const LocalView local{{"Ailleurs", here(true)},    {"Photos", here(true)},
                        {"Photos (2)", here(true)},  {"Photos/Docs", here(true)},
                        {"Photos/Docs/x", here(false, "hx")}, {"Photos/renamed.txt", here(false, "ha")},
                        {"kept.txt", here(false, "hk")}};
  const RemoteView remote{{"docs", placed("Ailleurs", true)}, {"x", placed("Ailleurs/x")}, {"a", placed("a.txt")},
                          {"g", placed("gone.txt")},          {"k", placed("kept.txt")}};
  const NarrowedPass n = narrow_held(held_at({{"Photos", HeldReason::ExcludedHere}}), base, local, remote);
  EXPECT_EQ(keys(n.views.base), (std::vector<std::string>{"gone.txt", "kept.txt"}));
  EXPECT_EQ(keys(n.views.local), (std::vector<std::string>{"Photos (2)", "kept.txt"}));
  for (const char* id : {"docs", "x", "a"}) EXPECT_FALSE(n.views.remote.at(id).rel_path) << id;
  for (const char* id : {"g", "k"}) EXPECT_TRUE(n.views.remote.at(id).rel_path) << id;
}

// A tracked folder holding no tracked item has no name or content to be
// found by in a copy: renamed onto the place of the held "Projets", of which
// no copy lies here, it is held with it, and so is what was made in it and
// never sent. Where that place holds what the copy's rows recorded, the copy
// is there and the folder was deleted: its deletion stays in the pass.
TEST(HeldPlaces, AFolderOfNoTrackedItemRenamedOntoAHeldCopysPlaceIsHeldWithIt) {
  BaseEntry photos = tracked("photos", "Photos");
  photos.is_folder = true;
  const BaseView base{{"Photos", photos}};
  const RemoteView remote{{"photos", placed("Photos", true)}};
  const LocalEntry folder{std::nullopt, 0, 1, true};
  const LocalEntry file{"hb", 3, 1, false};
  BaseEntry projets = tracked("projets", "Projets");
  projets.is_folder = true;
  BaseEntry b = tracked("b", "Projets/b.txt");
  b.local_size = 3;
  b.local_hash = "hb";
  struct Case {
    const char* what;
    LocalView local;
    bool recorded;  // "Projets/b.txt" is a row set aside
    bool held;
  };
  const Case cases[] = {
      {"renamed onto the place", {{"Projets", folder}}, false, true},
      {"renamed there with a file made in it", {{"Projets", folder}, {"Projets/b.txt", file}}, false, true},
      {"the copy holds its own file", {{"Projets", folder}, {"Projets/b.txt", file}}, true, false},
  };
  for (const Case& c : cases) {
    HeldPlaces held = held_at({{"Projets", HeldReason::ExcludedHere}});
    held.set_aside = {{"Projets", projets}};
    if (c.recorded) held.set_aside.emplace("Projets/b.txt", b);
    const NarrowedPass n = narrow_held(held, base, c.local, remote);
    EXPECT_EQ(n.views.base.contains("Photos"), !c.held) << c.what;
    EXPECT_EQ(n.views.remote.at("photos").rel_path.has_value(), !c.held) << c.what;
  }
}

// What stands at a tracked item's own path decides before any look-alike in
// the held copy "Photos". A file standing at a file's path is that item: an
// edit, even where the copy holds the item's content and time (copied there
// keeping its time, or moved there with a new file made in its place: the
// new bytes are the item's new version, the copy's file stays held). Only
// something of another kind made there is held with the item the copy holds
// as a move leaves it (its file, content and time; a folder of its name), or
// it would go up as the item's edit.
TEST(HeldPlaces, WhatStandsAtATrackedItemsPathDecidesBeforeALookAlikeInAHeldCopy) {
  const auto file = [](const char* hash, std::int64_t size, std::int64_t time) {
    return LocalEntry{hash, static_cast<std::uint64_t>(size), time, false};
  };
  const LocalEntry folder{std::nullopt, 0, 1, true};
  const BaseEntry a = file_row("a", "a.txt", 3, "ha", 5);
  BaseEntry docs = tracked("a", "Docs");
  docs.is_folder = true;
  struct Case {
    const char* what;
    const BaseEntry& row;
    const char* in_copy;
    LocalEntry there, made_here;
    bool held;
  };
  const Case cases[] = {
      {"copied keeping its time, then edited here", a, "Photos/a.txt", file("ha", 3, 5), file("hn", 4, 9), false},
      {"copied keeping its time under another name, then edited", a, "Photos/b.txt", file("ha", 3, 5),
       file("hn", 4, 9), false},
      {"copied, then edited here", a, "Photos/a.txt", file("ha", 3, 7), file("hn", 4, 9), false},
      {"copied, unchanged here", a, "Photos/a.txt", file("ha", 3, 5), file("ha", 3, 5), false},
      {"moved, a folder made", a, "Photos/a.txt", file("ha", 3, 5), folder, true},
      {"folder moved, a file made", docs, "Photos/Docs", folder, file("hn", 4, 9), true},
  };
  for (const Case& c : cases) {
    const std::string& path = c.row.rel_path;
    const BaseView base{{path, c.row}};
    const LocalView local{{"Photos", folder}, {c.in_copy, c.there}, {path, c.made_here}};
    const RemoteView remote{{"a", placed(path, c.row.is_folder)}};
    const NarrowedPass n = narrow_held(held_at({{"Photos", HeldReason::ExcludedHere}}), base, local, remote);
    EXPECT_EQ(n.views.base.contains(path), !c.held) << c.what;
    EXPECT_EQ(n.views.local.contains(path), !c.held) << c.what;
    EXPECT_EQ(n.views.remote.at("a").rel_path.has_value(), !c.held) << c.what;
  }
}

// The copy of the excluded "garde", which recorded "g.txt", is missing at its
// place. It is the folder seen there last (same device, inode and birth
// time), whatever it holds, also where a row stands (that row's item left
// its place); an inode number given anew to a folder born since is not it,
// told by its birth time, or by its generation where no birth time is kept;
// where neither is, the copy's recorded files decide first, and the folder
// of that number is only a guess (below); with no such folder the copy's
// recorded files decide.
TEST(HeldPlaces, ACopyMovedHereIsTheFolderLastSeenAtItsPlace) {
  const LocalEntry folder{std::nullopt, 0, 1, true, 42};
  HeldPlaces held = held_at({{"garde", HeldReason::ExcludedHere}});
  held.set_aside.emplace("garde", tracked("garde", "garde"));
  held.set_aside.emplace("garde/g.txt", file_row("g", "garde/g.txt", 3, "hg", 1));
  const BaseView base{{"Docs", tracked("docs", "Docs")}};
  const LocalView local{{"Docs", folder},           {"ici", folder},  {"ici/autre.txt", {"hx", 3, 2, false}},
                        {"ailleurs", {std::nullopt, 0, 1, true, 7}},  {"là", folder},
                        {"là/g.txt", {"hg", 3, 1, false}}};
  using Stamp = store::Identity::Stamp;
  const store::Identity seen{8, 42, Stamp::Birth, 1'000};
  const store::Identity seen_by_generation{8, 42, Stamp::Generation, 5};
  const store::Identity seen_unstamped{8, 42};
  const auto at = [](std::map<std::string, store::Identity> identities) -> IdentityOf {
    return [identities](const std::string& path) -> std::optional<store::Identity> {
      const auto i = identities.find(path);
      return i == identities.end() ? std::nullopt : std::optional(i->second);
    };
  };
  struct Case {
    const char* what;
    std::optional<store::Identity> last_seen;
    IdentityOf identity_of;
    std::optional<CopyPlace> lies;
  } cases[] = {
      {"the same folder, nothing in it as recorded", seen, at({{"ici", seen}}), CopyPlace{"ici"}},
      {"the same folder, where a tracked folder's row stands", seen, at({{"Docs", seen}}), CopyPlace{"Docs"}},
      {"its inode number born anew", seen, at({{"ici", {8, 42, Stamp::Birth, 2'000}}}), CopyPlace{"là"}},
      // No birth time kept: the generation tells the copy from a new folder.
      {"the same generation", seen_by_generation, at({{"ici", seen_by_generation}}), CopyPlace{"ici"}},
      {"its inode number's generation drawn anew", seen_by_generation, at({{"ici", {8, 42, Stamp::Generation, 6}}}),
       CopyPlace{"là"}},
      // Neither kept: the folder of its number may be a new one; the copy's files decide first.
      {"no stamp, the same inode number", seen_unstamped, at({{"ici", seen_unstamped}}), CopyPlace{"là"}},
      {"no stamp, another device", seen_unstamped, at({{"ici", {9, 42}}}), CopyPlace{"là"}},
      // The walk read another inode number there: the folder is not asked.
      {"another inode number in the view", seen, at({{"ailleurs", seen}}), CopyPlace{"là"}},
      {"never seen", std::nullopt, at({{"ici", seen}}), CopyPlace{"là"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(where_copy_lies("garde", held, base, local, c.last_seen, c.identity_of), c.lies) << c.what;
  }
}

// Where the file system keeps no stamp, the folder of the copy's inode number
// may be a new one given the number the copy freed. Holding the copy's
// recorded files, it is the copy, also where a row stands; else it is never
// taken from a tracked folder holding its own rows as recorded (one the
// engine made there, moved aside, left its rows synced at a path holding
// nothing), only from a row's place holding nothing of that row (the copy
// renamed there), and a folder of no row is only a guess: held, never followed.
TEST(HeldPlaces, AFolderKnownByItsNumberAloneIsAGuess) {
  const LocalEntry folder{std::nullopt, 0, 1, true, 42};
  HeldPlaces held = held_at({{"garde", HeldReason::ExcludedHere}});
  held.set_aside.emplace("garde", tracked("garde", "garde"));
  held.set_aside.emplace("garde/g.txt", file_row("g", "garde/g.txt", 3, "hg", 1));
  BaseView base{{"X000", tracked("x000", "X000")},
                {"X000/x.txt", file_row("x", "X000/x.txt", 3, "hx", 1)},
                {"X000/g.txt", file_row("xg", "X000/g.txt", 5, "autre", 2)}};
  base.at("X000").is_folder = true;
  const store::Identity unstamped{8, 42};
  const IdentityOf numbered = [&](const std::string&) -> std::optional<store::Identity> { return unstamped; };
  struct Case {
    const char* what;
    LocalView local;
    std::optional<CopyPlace> lies;
  } cases[] = {
      {"a tracked folder holding its own file", {{"X000", folder}, {"X000/x.txt", {"hx", 3, 1, false}}},
       std::nullopt},
      {"a tracked folder holding its own file of the copy's name",
       {{"X000", folder}, {"X000/g.txt", {"autre", 5, 2, false}}}, std::nullopt},
      {"a tracked folder's place holding the copy's files", {{"X000", folder}, {"X000/g.txt", {"hg", 3, 1, false}}},
       CopyPlace{"X000"}},
      {"a tracked folder's place holding nothing of its own", {{"X000", folder}, {"X000/n.txt", {"hn", 5, 2, false}}},
       CopyPlace{"X000"}},
      {"a folder of no row holding a file of the copy's name",
       {{"Projet", folder}, {"Projet/g.txt", {"autre", 5, 2, false}}}, CopyPlace{"Projet", true}},
      {"a folder of no row holding the copy's files", {{"Projet", folder}, {"Projet/g.txt", {"hg", 3, 1, false}}},
       CopyPlace{"Projet"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(where_copy_lies("garde", held, base, c.local, unstamped, numbered), c.lies) << c.what;
  }
  // A copy that recorded no file: no row can take what the folder of its
  // number holds for the copy's own, so that folder is followed (and stays
  // held wherever this device moves it, as inside a folder it sets aside);
  // a tracked folder is still never taken.
  HeldPlaces empty = held_at({{"vide", HeldReason::ExcludedHere}});
  empty.set_aside.emplace("vide", tracked("vide", "vide"));
  const Case empty_cases[] = {
      {"an empty copy: a folder of no row", {{"Docs (conflit)/vide", folder}}, CopyPlace{"Docs (conflit)/vide"}},
      {"an empty copy: a folder of no row holding a file",
       {{"Projet", folder}, {"Projet/g.txt", {"autre", 5, 2, false}}}, CopyPlace{"Projet"}},
      {"an empty copy: a tracked folder holding its own file",
       {{"X000", folder}, {"X000/x.txt", {"hx", 3, 1, false}}}, std::nullopt},
  };
  for (const Case& c : empty_cases) {
    EXPECT_EQ(where_copy_lies("vide", empty, base, c.local, unstamped, numbered), c.lies) << c.what;
  }
}

// The tracked folder "Docs/images" is missing here; a new folder outside and
// the held copy "Archive" may each hold some of its files. The copy holding
// one with its content means the folder went into the copy, whatever lies
// outside; else a new folder outside holding one at its place with its
// content means it was renamed there, and its other files (edited, deleted)
// go with it; look-alikes (same names and sizes, other bytes) are none of its
// files, and the copy's folder of its name then decides.
TEST(HeldPlaces, AMissingFolderIsWhereItsOwnFilesAre) {
  const LocalEntry folder{std::nullopt, 0, 1, true};
  const auto file = [](const char* hash) { return LocalEntry{hash, 3, 1, false}; };
  BaseView base{{"Docs", tracked("docs", "Docs")}, {"Docs/images", tracked("images", "Docs/images")}};
  base.at("Docs").is_folder = base.at("Docs/images").is_folder = true;
  RemoteView remote{{"docs", placed("Docs", true)}, {"images", placed("Docs/images", true)}};
  for (const char* name : {"1.png", "2.png", "3.png"}) {
    const std::string path = std::string("Docs/images/") + name;
    base.emplace(path, file_row(name, path, 3, std::string("h") + name, 1));
    remote.emplace(name, placed(path));
  }
  struct Case {
    const char* what;
    LocalView local;
    bool held;
  };
  const Case cases[] = {
      {"renamed, one file edited",
       {{"Docs/pictures", folder}, {"Docs/pictures/1.png", file("h1.png")}, {"Docs/pictures/2.png", file("h2.png")},
        {"Docs/pictures/3.png", file("autre")}, {"Archive/images", folder}, {"Archive/images/x", file("hx")}},
       false},
      {"renamed, one file deleted",
       {{"Docs/pictures", folder}, {"Docs/pictures/1.png", file("h1.png")}, {"Archive/images", folder}},
       false},
      {"into the copy, one file copied out into a new folder",
       {{"Docs/pictures", folder}, {"Docs/pictures/1.png", file("h1.png")}, {"Archive/images", folder},
        {"Archive/images/2.png", file("h2.png")}, {"Archive/images/3.png", file("h3.png")}},
       true},
      {"into the copy under another name, one file copied out",
       {{"Docs/pictures", folder}, {"Docs/pictures/1.png", file("h1.png")}, {"Archive/imgs", folder},
        {"Archive/imgs/2.png", file("h2.png")}, {"Archive/imgs/3.png", file("h3.png")}},
       true},
      {"look-alikes outside, a folder of its name in the copy",
       {{"Docs/pictures", folder}, {"Docs/pictures/1.png", file("a1")}, {"Docs/pictures/2.png", file("a2")},
        {"Docs/pictures/3.png", file("a3")}, {"Archive/images", folder}},
       true},
  };
  for (const Case& c : cases) {
    LocalView local = c.local;
    local.emplace("Docs", folder);
    local.emplace("Archive", folder);
    const NarrowedPass n = narrow_held(held_at({{"Archive", HeldReason::ExcludedHere}}), base, local, remote);
    for (const char* path : {"Docs/images", "Docs/images/2.png"}) {
      EXPECT_EQ(n.views.base.contains(path), !c.held) << c.what << ": " << path;
    }
    EXPECT_EQ(n.views.remote.at("images").rel_path.has_value(), !c.held) << c.what;
  }
}

// The copy's own file, as its set-aside row recorded it, was never moved in;
// a tracked file moved onto it (same name, other bytes) was, and is held.
TEST(HeldPlaces, ATrackedFileMovedOntoTheCopysOwnFileOfItsNameIsHeld) {
  const LocalEntry folder{std::nullopt, 0, 1, true};
  const BaseEntry r = file_row("r", "Docs/r.txt", 3, "hr", 5);
  const BaseEntry own = file_row("own", "Archive/r.txt", 4, "ho", 1);
  const BaseView base{{"Docs", tracked("docs", "Docs")}, {"Docs/r.txt", r}};
  const RemoteView remote{{"docs", placed("Docs", true)}, {"r", placed("Docs/r.txt")}};
  for (const bool moved_onto : {false, true}) {
    HeldPlaces held = held_at({{"Archive", HeldReason::ExcludedHere}});
    held.set_aside = {{"Archive/r.txt", own}};
    const LocalEntry there = moved_onto ? LocalEntry{"hr", 3, 5, false} : LocalEntry{"ho", 4, 1, false};
    const LocalView local{{"Archive", folder}, {"Archive/r.txt", there}, {"Docs", folder}};
    const NarrowedPass n = narrow_held(held, base, local, remote);
    EXPECT_EQ(n.views.base.contains("Docs/r.txt"), !moved_onto) << moved_onto;
    EXPECT_EQ(n.views.remote.at("r").rel_path.has_value(), !moved_onto) << moved_onto;
  }
}

// The service moves a tracked item into a folder another device made where a
// held copy lies here: the item stays in the pass, which moves it there;
// taken out with what the copy holds, it would read as deleted.
TEST(HeldPlaces, ATrackedItemPlacedWhereAHeldCopyLiesStaysInThePass) {
  const HeldPlaces held = held_at({{"Photos", HeldReason::ExcludedHere}});
  const BaseView base{{"y.txt", tracked("y", "y.txt")}};
  const RemoteView remote{{"new", placed("Photos", true)}, {"y", placed("Photos/y.txt", false, "new")}};
  const NarrowedPass n = narrow_held(held, base, {}, remote);
  EXPECT_EQ(n.views.remote.at("y").rel_path, "Photos/y.txt");
  EXPECT_FALSE(n.views.remote.at("new").rel_path);
  EXPECT_TRUE(n.removed.empty());
}

TEST(HeldPlaces, WhatLiesHereUnderALeftOutNameWithoutARowIsHeldBack) {
  BaseView base;
  for (const char* path : {"Docs", "docs/x.txt", "docs/s"}) base[path] = tracked("id", path);
  LocalView local;
  for (const char* path : {"Docs", "docs", "docs/x.txt", "docs/new.txt", "docs/s", "docs/s/new.txt", "docsier", "a"}) {
    local[path] = LocalEntry{std::nullopt, 1, 1, std::string_view(path).find('.') == std::string_view::npos};
  }
  const RemoteView remote{{"9", placed("docs/s/new.txt")}};  // a twin's child still comes down
  const NarrowedPass n =
      narrow_held(held_at({{"docs", HeldReason::LeftOutTwin}, {"A", HeldReason::LeftOutTwin}}), base, local, remote);
  EXPECT_EQ(n.untracked_here, (std::vector<std::string>{"docs", "docs/new.txt", "docs/s/new.txt"}));
  EXPECT_EQ(keys(n.views.local), (std::vector<std::string>{"Docs", "a", "docs/s", "docs/x.txt", "docsier"}));
  EXPECT_EQ(keys(n.views.remote), std::vector<std::string>{"9"});
  EXPECT_TRUE(n.removed.empty());
}

class HoldBack : public testing::ApplyFixture {};

TEST_F(HoldBack, RowsKeepTheLocalPathAndFollowTheServicesPlace) {
  // "docs" is tracked at "Docs" and set aside; "new" was never synced here;
  // the service moved the tracked "Kept" into "docs" as "Photos".
  ASSERT_TRUE(store::upsert_entry(*store_, {.remote_id = "docs", .item_type = "folder", .name = "Docs",
                                            .rel_path = "Docs", .remote_updated_at = "t0", .status = "ignored"}));
  ASSERT_TRUE(store::upsert_entry(*store_, {.remote_id = "kept", .item_type = "folder", .name = "Kept",
                                            .rel_path = "Kept", .remote_updated_at = "t0"}));
  RemoteView remote{{"docs", placed("Dossiers")}, {"new", placed("Nouveau")}, {"kept", placed("Dossiers/Photos", true, "docs")}};
  BaseView base{{"Kept", tracked("kept", "Kept")}};
  std::vector<api::SyncItem> received(2);
  received[0].id = "docs";
  received[0].name = "Dossiers";
  received[1].id = "kept";
  received[1].name = "Photos";
  received[1].parent_id = "docs";
  const std::vector<std::string> exclusions{"docs", "new", "gone"};
  const std::function<bool(const std::string&)> tracked_id = [](const std::string&) { return true; };
  auto held = hold_back(*engine_, {exclusions, received, {}, {}, tracked_id}, base, remote);
  ASSERT_TRUE(held) << held.error();
  EXPECT_EQ(held->places.with(HeldReason::ExcludedHere), (std::vector<std::string>{"Docs", "Kept", "Nouveau"}));
  EXPECT_EQ(held->places.with(HeldReason::ExcludedOnService), (std::vector<std::string>{"Dossiers", "Nouveau"}));
  auto row = [&](const std::string& id) { return **store::entry_by_id(*store_, id); };
  EXPECT_EQ(row("new").status, "ignored");  // recorded where the service has it
  // Received renamed: the set-aside row takes the service's name, not its
  // path; so does the tracked row held back where it lies here.
  EXPECT_EQ(row("docs").name, "Dossiers");
  EXPECT_EQ(row("docs").rel_path, "Docs");
  EXPECT_EQ(row("kept").name, "Photos");
  EXPECT_EQ(row("kept").rel_path, "Kept");
  EXPECT_EQ(row("kept").status, "synced");
}

// The file system refuses every rename onto one name, as a read-only folder would.
class RefusedRenames : public FileCalls {
 public:
  explicit RefusedRenames(std::string name) : name_(std::move(name)) {}
  int renameat(int from_dir, const char* from, int to_dir, const char* to, unsigned flags) override {
    if (name_ == to) {
      errno = EACCES;
      return -1;
    }
    return FileCalls::renameat(from_dir, from, to_dir, to, flags);
  }

 private:
  std::string name_;
};

// A folder included again whose copy cannot move to the service's place keeps
// its rows where it lies and rejoins the base there, so that the plan's own
// move carries it: forgotten, it would go up as a new folder.
TEST_F(HoldBack, ACopyThatCannotFollowItsFolderRejoinsTheBaseWhereItLies) {
  write("Docs/a.txt", "connu");
  ASSERT_TRUE(store::upsert_entry(*store_, {.remote_id = "docs", .item_type = "folder", .name = "Docs",
                                            .rel_path = "Docs", .remote_updated_at = "t0", .status = "ignored"}));
  ASSERT_TRUE(store::upsert_entry(*store_, {.remote_id = "a", .item_type = "file", .parent_remote_id = "docs",
                                            .name = "a.txt", .rel_path = "Docs/a.txt", .remote_updated_at = "t0",
                                            .local_size = 5, .status = "ignored"}));
  RefusedRenames refused("Dossiers");
  auto mirror = store::Mirror::open(root_.string(), refused);
  ASSERT_TRUE(mirror);
  engine_->mirror = *mirror;
  RemoteView remote{{"docs", placed("Dossiers", true)}, {"a", placed("Dossiers/a.txt", false, "docs")}};
  std::vector<api::SyncItem> received(2);
  received[0].id = "docs";
  received[0].type = api::ItemType::Folder;
  received[0].name = "Dossiers";
  received[1].id = "a";
  received[1].name = "a.txt";
  received[1].parent_id = "docs";
  auto rows = store::load_entries(*store_);
  ASSERT_TRUE(rows);
  BaseView base;
  const std::vector<std::string> none;
  const std::function<bool(const std::string&)> tracked_id = [](const std::string&) { return true; };
  auto held = hold_back(*engine_, {none, received, {}, *rows, tracked_id}, base, remote);
  ASSERT_TRUE(held) << held.error();
  EXPECT_EQ(read("Docs/a.txt"), "connu");
  EXPECT_EQ(keys(base), (std::vector<std::string>{"Docs", "Docs/a.txt"}));
  for (const char* id : {"docs", "a"}) {
    auto row = store::entry_by_id(*store_, id);
    ASSERT_TRUE(row && *row) << id;
    EXPECT_EQ((*row)->status, "synced") << id;
  }
}

}  // namespace
}  // namespace vorlix::sync
