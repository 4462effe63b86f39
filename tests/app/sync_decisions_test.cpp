/*
 * Table-driven tests of the sync loop's pure decisions: the capped doubling of the retry delay,
 * when a cycle does a full scan, how per-space messages become one status detail, what each kind
 * of iteration ending publishes and schedules, and whether a state must be re-published.
 * decide_outcome takes a NotificationMemory by reference and updates it, so the notice tests call
 * it several times in a row on one memory to check that a notice appears once and only comes back
 * after the condition has cleared.
 */
#include "app/sync_service/sync_decisions.h"

#include <chrono>

#include <gtest/gtest.h>

namespace vorlix::app {
namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

// Default timing. The cases below pin its values: a 30s base delay, a 300s cap on the delay and a
// 300s full-scan interval.
const LoopTiming kTiming{};
// These two texts must match, character for character, the ones the sync code produces;
// messages_detail recognises them after the "Space : " prefix.
const std::string kNet = "Impossible de joindre le serveur. Nouvelle tentative automatique.";
const std::string kBrowser = "Vérification requise — poursuivez la connexion dans votre navigateur.";

// The cases show that doubling is exact even below a second (30s+1ns gives 60s+2ns). Any result
// past 300s is clamped, as with 150s and 240s. Delay::max() also yields the cap rather than
// overflowing.
TEST(DoubledDelayTest, DoublesExactlyUpToTheCap) {
  struct Case {
    Delay in, out;
  };
  const Case cases[] = {{30s, 60s}, {60s, 120s}, {120s, 240s}, {240s, 300s}, {300s, 300s},
                        {30s + 1ns, 60s + 2ns}, {150s, 300s}, {Delay::max(), 300s}};
  for (const auto& c : cases) EXPECT_EQ(doubled_delay(c.in, kTiming), c.out) << c.in.count();
  // With a custom timing, 7ms doubles to 14ms, so the doubling is not tied to the default values.
  EXPECT_EQ(doubled_delay(7ms, LoopTiming{5ms, 50ms, 50ms}), 14ms);
}

// A full scan happens when no scan has been done yet, when the loop was woken, or when at least
// 300s have passed: 299s is too early and 300s is enough. A clock reading earlier than the last
// scan never forces a full scan.
TEST(DecideFullScanTest, WokenFirstOrIntervalPassed) {
  const Steady::time_point t0{1000s};
  struct Case {
    bool woken;
    std::optional<Steady::time_point> last;
    Steady::time_point now;
    bool full;
  };
  const Case cases[] = {
      {false, std::nullopt, t0, true},       {true, t0, t0 + 1s, true},       {false, t0, t0 + 30s, false},
      {false, t0, t0 + 299s, false},         {false, t0, t0 + 300s, true},    {false, t0, t0 + 301s, true},
      {false, t0, t0 - 1s, false},  // a clock reading earlier than the last scan
  };
  for (const auto& c : cases) EXPECT_EQ(decide_full_scan(c.woken, c.last, c.now, kTiming), c.full);
}

// Network or browser-check messages collapse to the bare text, without the space prefix, but only
// when every message is of that one kind. Anything else is joined with " · ", and only consecutive
// duplicates are dropped: x, x, y, x gives "x · y · x".
TEST(MessagesDetailTest, NetworkOrVerificationAloneElseJoinedWithoutConsecutiveRepeats) {
  struct Case {
    std::vector<std::string> messages;
    std::string detail;
  };
  const Case cases[] = {
      {{"A : " + kNet, "B : " + kNet}, kNet},
      {{"A : " + kBrowser}, kBrowser},
      {{"A : " + kNet, "B : " + kBrowser}, "A : " + kNet + " · B : " + kBrowser},
      {{"x", "x", "y", "x"}, "x · y · x"},
      {{"seul"}, "seul"},
  };
  for (const auto& c : cases) EXPECT_EQ(messages_detail(c.messages), c.detail);
}

// Builds the "error" publication the cases expect, with its detail, optional guard and two-factor
// flag.
Publication error(std::optional<std::string> detail, std::optional<SyncGuard> guard = std::nullopt,
                  bool needs_2fa = false) {
  return Publication{"error", std::move(detail), std::move(guard), needs_2fa};
}

// Each case passes the previous delay and checks the next one. A cancelled end publishes nothing
// and resets to 30s. Network, guard and two-factor endings double the delay (60s to 120s, 30s to
// 60s, 240s capped at 300s). A refused folder alone, item errors and success reset it to 30s.
TEST(DecideOutcomeTest, PublicationAndDelayPerEnding) {
  const SyncGuard guard{"acme", "Acme", "suspendue par sécurité"};
  struct Case {
    const char* name;
    IterationResult result;
    bool cancelled;
    Delay delay;
    Outcome expected;
  };
  const Case cases[] = {
      {"cancelled wins over everything", {{"m"}, true, guard, false, true, 3, 0}, true, 120s, {false, false, {}, {}, 30s}},
      {"two network failures", {{"A : " + kNet, "B : " + kNet}, false, {}, false, false, 0, 0}, false, 60s,
       {false, false, error(kNet), {}, 120s}},
      {"network failure and refused folder",
       {{"R : refusé", "A : " + kNet}, false, {}, false, false, 0, 1}, false, 30s,
       {false, false, error("R : refusé · A : " + kNet), {}, 60s}},
      {"only a refused folder", {{"R : refusé"}, false, {}, false, false, 0, 1}, false, 120s,
       {false, false, error("R : refusé"), {}, 30s}},
      {"refused folder and a guard back off",
       {{"R : refusé"}, false, guard, false, false, 0, 1}, false, 30s,
       {false, false, error("R : refusé", guard), {}, 60s}},
      {"2fa failure", {{"A : v"}, false, {}, true, false, 0, 0}, false, 30s,
       {false, false, error("A : v", std::nullopt, true), {}, 60s}},
      {"guard alone", {{}, false, guard, true, false, 0, 0}, false, 240s,
       {false, false, error(std::nullopt, guard), {}, 300s}},
      {"item errors", {{}, false, {}, false, false, 3, 0}, false, 60s,
       {false, false, error("3 élément(s) en erreur"), {}, 30s}},
      {"success", {}, false, 300s, {false, true, Publication{"idle", {}, {}, false}, {}, 30s}},
  };
  for (const auto& c : cases) {
    // The memory already holds this guard's slug, so the guard cases expect no notice and only the
    // publication and delay are compared.
    NotificationMemory memory{false, false, guard.slug};  // no new notice for this guard
    Outcome out = decide_outcome(c.result, c.cancelled, c.delay, kTiming, memory);
    EXPECT_EQ(out, c.expected) << c.name;
  }
}

// An expired session drops the client and publishes "signed_out". It shows one notice and jumps
// straight to the 300s cap rather than doubling 60s. Repeats stay silent, and so does a cancelled
// end. Only an ordinary, uncancelled end clears the memory, after which expiry notifies again.
TEST(DecideOutcomeTest, ExpiredSessionDropsItAndNotifiesOnceUntilANormalEnd) {
  IterationResult expired;
  expired.session_expired = true;
  NotificationMemory memory;
  Outcome first = decide_outcome(expired, false, 60s, kTiming, memory);
  EXPECT_TRUE(first.drop_session);
  EXPECT_EQ(first.publication, (Publication{"signed_out", "Session expirée — reconnectez-vous.", {}, false}));
  ASSERT_EQ(first.notices.size(), 1u);
  EXPECT_EQ(first.notices[0], (DesktopNotice{"Vórlix Fichiers — session expirée",
                                             "Reconnectez-vous pour reprendre la synchronisation de vos fichiers."}));
  EXPECT_EQ(first.next_delay, 300s);

  EXPECT_TRUE(decide_outcome(expired, false, 300s, kTiming, memory).notices.empty());
  (void)decide_outcome(IterationResult{}, true, 300s, kTiming, memory);  // a cancelled end changes nothing
  EXPECT_TRUE(decide_outcome(expired, false, 300s, kTiming, memory).notices.empty());
  (void)decide_outcome(IterationResult{}, false, 300s, kTiming, memory);
  EXPECT_EQ(decide_outcome(expired, false, 30s, kTiming, memory).notices.size(), 1u);
}

// Suspension notices are keyed by space slug. A repeat for the same space is silent, an absent
// slug equals another absent slug, and one iteration with no guard forgets the remembered space.
TEST(DecideOutcomeTest, SuspensionNotifiedOncePerSpaceUntilAnIterationWithout) {
  const SyncGuard acme{"acme", "Acme", "m"};
  const SyncGuard personal{std::nullopt, "Personnel", "m"};
  auto with = [](const SyncGuard& g) {
    IterationResult r;
    r.guard = g;
    return r;
  };
  NotificationMemory memory;
  auto notices = [&](const IterationResult& r) { return decide_outcome(r, false, 30s, kTiming, memory).notices; };

  auto first = notices(with(acme));
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].title, "Vórlix Fichiers — synchronisation suspendue");
  EXPECT_EQ(first[0].body,
            "Espace « Acme » : suspension de sécurité (dossier local vide alors que des éléments sont attendus). "
            "Ouvrez Vórlix Fichiers pour resynchroniser.");
  EXPECT_TRUE(notices(with(acme)).empty());
  EXPECT_EQ(notices(with(personal)).size(), 1u);  // another space
  EXPECT_TRUE(notices(with(personal)).empty());   // absent slug matches absent slug
  EXPECT_TRUE(notices(IterationResult{}).empty());
  EXPECT_EQ(notices(with(personal)).size(), 1u);  // forgotten after an iteration without
}

// Only the first iteration of a full-storage run notifies. The run ends at an iteration without
// it, so the fifth call notifies again.
TEST(DecideOutcomeTest, StorageFullNotifiedWhenItBegins) {
  IterationResult full;
  full.messages = {"A : stockage plein"};
  full.storage_full = true;
  IterationResult none;
  NotificationMemory memory;
  std::vector<std::vector<DesktopNotice>> shown;
  for (const auto* r : {&full, &full, &full, &none, &full})
    shown.push_back(decide_outcome(*r, false, 30s, kTiming, memory).notices);
  const DesktopNotice storage{"Vórlix Fichiers — stockage plein",
                              "Stockage plein — libérez de l'espace ou gérez votre stockage sur le web."};
  EXPECT_EQ(shown, (std::vector<std::vector<DesktopNotice>>{{storage}, {}, {}, {}, {storage}}));
}

// nullopt means the published state is already right: "signed_out" while signed out, "idle" while
// signed in. Pause wins over the sign-in state. A stale "paused" while not paused is replaced by
// "idle".
TEST(GatePublicationTest, KeepsThePublishedStateTrue) {
  const Publication paused{"paused", {}, {}, false};
  const Publication signed_out{"signed_out", {}, {}, false};
  const Publication idle{"idle", {}, {}, false};
  struct Case {
    bool paused, signed_in;
    std::optional<std::string> published;
    std::optional<Publication> expected;
  };
  const Case cases[] = {
      {true, false, "paused", paused},          {true, true, std::nullopt, paused},
      {false, false, std::nullopt, signed_out}, {false, false, "syncing", signed_out},
      {false, false, "error", signed_out},      {false, false, "signed_out", std::nullopt},
      {false, true, std::nullopt, idle},        {false, true, "syncing", idle},
      {false, true, "signed_out", idle},        {false, true, "error", idle},
      {false, true, "idle", std::nullopt},      {false, true, "paused", idle},
  };
  for (const auto& c : cases)
    EXPECT_EQ(gate_publication(c.paused, c.signed_in, c.published), c.expected)
        << c.paused << c.signed_in << c.published.value_or("-");
}

}  // namespace
}  // namespace vorlix::app
