#include "vorlix/sync/set_aside.h"

#include <gtest/gtest.h>

#include "journal_fixture.h"
#include "vorlix/sync/conflict.h"
#include "vorlix/hash.h"

namespace vorlix::sync {
namespace {

using testing::Space;

constexpr std::string_view kD = "contenu de d";
constexpr std::string_view kF = "contenu de f";
constexpr std::string_view kOther = "autre chose!";  // the size of both

// What went aside (readable or not), and whether it holds back the trash of
// d (a file), of e (a folder holding f), and of d once its row records no
// hash (no rename could pair it: nothing holds it back but a place).
struct Case {
  const char* name;
  const char* file;  // a file set aside, by its content ("" none)
  bool in_folder;    // ... inside a folder set aside
  const char* place;  // where it stood
  // It was the copy of r, an item the service trashed (unchanged: `file` is
  // r's content as its row recorded it; changed: a folder holding `file`).
  bool of_a_trashed_item;
  bool unreadable;  // the engine cannot open `file` (as a file the person may not read)
  bool holds_d;
  bool holds_e;
  bool holds_d_without_hash;
};

class SetAsideCases : public ::testing::TestWithParam<Case> {};

// Files the process may not read: every open of one fails.
class RefusedOpens : public FileCalls {
 public:
  int openat(int, const char*, int, mode_t) override {
    errno = EACCES;
    return -1;
  }
};

INSTANTIATE_TEST_SUITE_P(
    Shapes, SetAsideCases,
    ::testing::Values(
        Case{"DsContent", "contenu de d", false, "b.txt", false, false, true, false, false},
        Case{"DsSizeOtherContent", "autre chose!", false, "b.txt", false, false, false, false, false},
        Case{"OtherSize", "plus long que d", false, "b.txt", false, false, false, false, false},
        Case{"DsContentInAFolder", "contenu de d", true, "b", false, false, true, false, false},
        Case{"OtherContentInAFolder", "autre chose!", true, "b", false, false, false, false, false},
        Case{"FsContent", "contenu de f", false, "b.txt", false, false, false, true, false},
        Case{"FsContentInAFolder", "contenu de f", true, "b", false, false, false, true, false},
        Case{"AtAPlaceInsideE", "plus long que d", false, "e/g.txt", false, false, false, true, false},
        Case{"AnUnchangedCopyOfAnItemTheServiceTrashed", "contenu de d", false, "r.txt", true, false, false, false,
             false},
        Case{"AChangedCopyOfAFolderTheServiceTrashed", "contenu de d", true, "r", true, false, false, false, false},
        // Unread, a file could be any file of its size (its size needs no read).
        Case{"DsSizeUnreadable", "autre chose!", false, "b.txt", false, true, true, true, false},
        Case{"DsSizeUnreadableInAFolder", "autre chose!", true, "b", false, true, true, true, false},
        Case{"OtherSizeUnreadable", "plus long que d", false, "b.txt", false, true, false, false, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_P(SetAsideCases, HoldsBackOnlyTheTrashOfWhatItCouldBe) {
  const Case& c = GetParam();
  ASSERT_EQ(kD.size(), kOther.size());
  ASSERT_EQ(kF.size(), kOther.size());
  RefusedOpens refused;  // outlives the space's mirror
  Space s;
  s.write("d.txt", kD);
  s.track("d", "d.txt");
  s.write("e/f.txt", kF);
  s.track("e", "e", true);
  s.track("f", "e/f.txt");
  for (const auto& [id, content] : {std::pair{"d", kD}, std::pair{"f", kF}}) {
    store::Entry row = *s.row(id);
    row.local_hash = sha256_hex(content);
    ASSERT_TRUE(store::upsert_entry(s.store(), row));
  }

  if (c.unreadable) {
    auto mirror = store::Mirror::open(s.engine().root, refused);
    ASSERT_TRUE(mirror) << mirror.error().text();
    s.engine().mirror = std::move(*mirror);
  }
  SetAside aside;
  if (c.of_a_trashed_item) {
    s.write(c.in_folder ? std::string(c.place) + "/dedans/x.txt" : c.place, c.file);
    s.track("r", c.place, c.in_folder);
    const store::Entry r = *s.row("r");
    ASSERT_TRUE(set_occupant_aside(s.engine(), *s.engine().mirror, c.place, &r, aside));
  } else {
    const std::string now = c.in_folder ? "copie" : "copie.txt";
    s.write(c.in_folder ? now + "/dedans/x.txt" : now, c.file);
    aside.add(c.place, now, *s.engine().mirror->symlink_metadata(now));
  }
  const auto holds = [&](const store::Entry& row, std::string_view service_path) {
    const std::string trashed[] = {row.rel_path, std::string(service_path)};
    auto r = aside.holds_back(s.engine(), row, trashed);
    EXPECT_TRUE(r) << r.error();
    return r.value_or(false);
  };
  EXPECT_EQ(holds(*s.row("d"), "d.txt"), c.holds_d);
  EXPECT_EQ(holds(*s.row("e"), "e"), c.holds_e);
  store::Entry unhashed = *s.row("d");
  unhashed.local_hash.reset();
  EXPECT_EQ(holds(unhashed, "d.txt"), c.holds_d_without_hash);
  if (!c.of_a_trashed_item) {
    auto newest = aside.newest_could_be(s.engine(), *s.row("d"));
    ASSERT_TRUE(newest);
    EXPECT_EQ(*newest, c.holds_d);
  }
}

}  // namespace
}  // namespace vorlix::sync
