// The answer channel of one page call: exactly one answer, whatever happens.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "app/commands/command_invocation.h"

namespace vorlix::app {
namespace {

using Outcome = std::expected<std::string, std::string>;

// Collects every outcome the reply's callback delivers, so a test can count how many answers one
// reply gave.
struct Recorder {
  std::vector<Outcome> outcomes;
  CommandReply reply(std::string name = "cmd") {
    return CommandReply(std::move(name), [this](Outcome o) { outcomes.push_back(std::move(o)); });
  }
};

TEST(CommandReply, AnswersOnceFromAnyThread) {
  Recorder r;
  CommandReply reply = r.reply();
  // The reply is moved into another thread. The reject that follows the resolve is dropped, so one
  // outcome is recorded.
  std::thread([reply = std::move(reply)]() mutable {
    reply.resolve("42");
    reply.reject("trop tard");
  }).join();
  ASSERT_EQ(r.outcomes.size(), 1u);
  EXPECT_EQ(r.outcomes[0], Outcome("42"));
}

// Destroying a reply without resolve or reject still delivers a failure that names the command.
TEST(CommandReply, DroppedUnansweredAnswersAFailure) {
  Recorder r;
  { CommandReply reply = r.reply("list_sync_contexts"); }
  ASSERT_EQ(r.outcomes.size(), 1u);
  EXPECT_EQ(r.outcomes[0], Outcome(std::unexpected("Command list_sync_contexts ended without an answer")));
}

TEST(CommandReply, MovingKeepsOneAnswerAndReplacingAnswersTheReplaced) {
  Recorder r;
  CommandReply a = r.reply("a");
  CommandReply b = std::move(a);
  // Move-assigning over a live, unanswered reply answers it first. So call "a" gets its failure
  // before "c" receives "non".
  b = r.reply("c");  // "b" (holding a's call) is replaced unanswered
  b.reject("non");
  ASSERT_EQ(r.outcomes.size(), 2u);
  EXPECT_EQ(r.outcomes[0], Outcome(std::unexpected("Command a ended without an answer")));
  EXPECT_EQ(r.outcomes[1], Outcome(std::unexpected("non")));
}

}  // namespace
}  // namespace vorlix::app
