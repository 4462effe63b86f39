// A held copy's identity, saved on its excluded folder's row and read back
// by a later pass, on a real store file.
#include "held_copy_identities.h"

#include <stdexcept>

#include <gtest/gtest.h>

#include "support/temp_dir.h"
#include "vorlix/store/entries.h"

namespace vorlix::sync {
namespace {

using Stamp = store::Identity::Stamp;

class HeldCopyIdentitiesTest : public ::testing::Test {
 protected:
  HeldCopyIdentitiesTest() {
    auto opened = store::open_store((dir_.path() / "space.db").string());
    if (!opened) throw std::runtime_error(opened.error().text());
    store_ = *opened;
  }
  test::TempDir dir_;
  std::shared_ptr<store::Store> store_;
};

// Each stamp kind reads back as it was saved, of its own kind: compared with
// a folder of the same device and number, it is that folder only with the
// same stamp; a stamp of the same kind drawn anew is another folder; with no
// stamp kept, the number alone may be it, never surely. Read back as
// another kind (a generation read as a birth time), the saved value compared
// with no stamp of that kind, and a folder born since was taken for the copy.
TEST_F(HeldCopyIdentitiesTest, EachStampReadsBackOfItsOwnKind) {
  struct Case {
    const char* what;
    store::Identity saved;
    store::Identity now;  // the folder of that number as the file system answers today
    bool may_be, is;
  };
  const Case cases[] = {
      {"birth time, the same", {8, 42, Stamp::Birth, 1'000}, {8, 42, Stamp::Birth, 1'000}, true, true},
      {"birth time, born anew", {8, 42, Stamp::Birth, 1'000}, {8, 42, Stamp::Birth, 2'000}, false, false},
      {"generation, the same", {8, 42, Stamp::Generation, 5}, {8, 42, Stamp::Generation, 5}, true, true},
      {"generation, drawn anew", {8, 42, Stamp::Generation, 5}, {8, 42, Stamp::Generation, 6}, false, false},
      {"generation of a birth time's value", {8, 42, Stamp::Generation, 1'000}, {8, 42, Stamp::Birth, 1'000}, true,
       false},
      {"no stamp, the same number", {8, 42}, {8, 42}, true, false},
      {"no stamp, another number", {8, 42}, {8, 43}, false, false},
      {"no stamp, another device", {8, 42}, {9, 42}, false, false},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(store::upsert_entry(*store_, store::Entry{.remote_id = "g", .item_type = "folder", .name = "garde",
                                                          .rel_path = "garde", .remote_updated_at = "2024-01-01"}));
    ASSERT_TRUE(save_held_copy_identities(*store_, {{"g", c.saved}}));
    const auto read = load_held_copy_identities(*store_);
    ASSERT_TRUE(read) << read.error();
    ASSERT_TRUE(read->contains("g")) << c.what;
    const store::Identity& back = read->at("g");
    EXPECT_EQ(back, c.saved) << c.what;
    EXPECT_EQ(c.now.may_be(back), c.may_be) << c.what;
    EXPECT_EQ(c.now.is(back), c.is) << c.what;
  }
}

}  // namespace
}  // namespace vorlix::sync
