// A service that spells its content hashes in capitals, and may acknowledge
// an upload without one: a hash's spelling is never a change, so a file
// nobody touched never goes down or up again, and every pass settles.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>

#include "harness.h"
#include "support/temp_dir.h"

namespace vorlix::e2e {
namespace {

enum class Change { None, EditHere, EditOnService, RenameOnService };

struct SpellingCase {
  const char* name;
  Change change;
  bool ack_with_hash;  // the reply to an upload carries the hash (in capitals)
  std::uint64_t downloads;  // after the change
  std::uint64_t uploads;    // after the change
};

void PrintTo(const SpellingCase& c, std::ostream* out) { *out << c.name; }

class HashesInCapitals : public ::testing::Test, public ::testing::WithParamInterface<SpellingCase> {
 protected:
  HashesInCapitals() { cloud_.service().list_hashes_in_capitals(true); }

  // Runs `passes` passes of B and answers what they did in all; each must
  // succeed, and the last two must do nothing.
  sync::PassReport passes(int passes) {
    sync::PassReport total;
    for (int i = 1; i <= passes; ++i) {
      SCOPED_TRACE(fmt::format("pass {}", i));
      const PassOutcome out = b_.pass();
      EXPECT_TRUE(out.result) << out.result.error().text();
      if (!out.result) return total;
      EXPECT_EQ(out.result->failed(), 0u) << describe(*out.result);
      if (i >= passes - 1) {
        EXPECT_EQ(describe(*out.result), describe(sync::PassReport{})) << "the passes settle";
      }
      total.downloaded += out.result->downloaded;
      total.uploaded += out.result->uploaded;
    }
    return total;
  }

  test::TempDir dir_{temp_parent()};
  Cloud cloud_;
  Device b_{cloud_, dir_.path(), "poste-b"};
};

INSTANTIATE_TEST_SUITE_P(
    Changes, HashesInCapitals,
    ::testing::Values(SpellingCase{"UnchangedAckWithHash", Change::None, true, 0, 0},
                      SpellingCase{"UnchangedAckWithoutHash", Change::None, false, 0, 0},
                      SpellingCase{"EditHereAckWithHash", Change::EditHere, true, 0, 1},
                      SpellingCase{"EditHereAckWithoutHash", Change::EditHere, false, 0, 1},
                      SpellingCase{"EditOnServiceAckWithHash", Change::EditOnService, true, 1, 0},
                      SpellingCase{"EditOnServiceAckWithoutHash", Change::EditOnService, false, 1, 0},
                      SpellingCase{"RenameOnServiceAckWithHash", Change::RenameOnService, true, 0, 0},
                      SpellingCase{"RenameOnServiceAckWithoutHash", Change::RenameOnService, false, 0, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// The new file comes down once; then the change travels once, and nothing
// else moves over the passes after it.
TEST_P(HashesInCapitals, AFileTravelsOnlyWhenItsContentChanges) {
  constexpr int kPasses = 5;
  const SpellingCase& c = GetParam();
  cloud_.service().acknowledge_uploads_without_hash(!c.ack_with_hash);
  cloud_.create_file("x.txt", "version 0");
  const sync::PassReport first = passes(kPasses);
  EXPECT_EQ(first.downloaded, 1u) << "only the download the new file needs";
  EXPECT_EQ(first.uploaded, 0u) << "an unchanged file never goes up";

  std::string path = "x.txt";
  std::string content = "version 0";
  switch (c.change) {
    case Change::None: break;
    case Change::EditHere:
      content = "modif ici";
      b_.write(path, content);
      break;
    case Change::EditOnService:
      content = "version 1 du service";
      cloud_.edit(path, content);
      break;
    case Change::RenameOnService:
      cloud_.rename(path, "y.txt");
      path = "y.txt";
      break;
  }
  const sync::PassReport after = passes(kPasses);
  EXPECT_EQ(after.downloaded, c.downloads);
  EXPECT_EQ(after.uploaded, c.uploads);
  EXPECT_EQ(cloud_.tree(), (Tree{{path, content}}));
  EXPECT_EQ(b_.tree(), (Tree{{path, content}}));
}

}  // namespace
}  // namespace vorlix::e2e
