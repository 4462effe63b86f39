// The router and the wrapper: exact names, one answer per call, inline rows
// answered before dispatch returns, tasks on threads of their own, and the
// argument texts.
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/commands/command_dispatcher.h"
#include "app/commands/command_table.h"
#include "support/registered_app.h"
#include "support/scripted_desktop.h"

namespace vorlix::app {

namespace {

// An answer as (succeeded, JSON the page receives): the failure text as a JSON string.
using Flat = std::pair<bool, std::string>;
// A failure becomes a JSON string, so its text is compared quoted and escaped, as the page
// receives it, and success and failure fit one EXPECT_EQ.
Flat flat(const CommandAnswer& answer) { return answer ? Flat{true, *answer} : Flat{false, json::write_string(answer.error())}; }

using testing::RegisteredApp;
using testing::ScriptedDesktop;

// Collects the answers of one call.
struct Answers {
  // Guards got, because task responders answer from threads other than the test's.
  std::mutex mu;
  std::vector<CommandAnswer> got;
  // Set only on the first answer, since a second set_value on a promise would throw.
  std::promise<void> first;

  // The responder captures this, so the Answers must outlive every task that may still answer
  // through it.
  CommandResponder responder() {
    return [this](CommandAnswer answer) {
      std::lock_guard lock(mu);
      got.push_back(std::move(answer));
      if (got.size() == 1) first.set_value();
    };
  }
  // A promise's future can be taken only once, so wait is called at most once per Answers.
  Flat wait() {
    EXPECT_EQ(first.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // a second answer would show now
    std::lock_guard lock(mu);
    EXPECT_EQ(got.size(), 1u);
    // With no answer at all the check above already fails, and an empty Flat is returned instead
    // of reading got.front().
    return got.empty() ? Flat{} : flat(got.front());
  }
};

// A row per key kind whose body answers what it was given.
std::vector<CommandRow> echo_rows() {
  // Each body writes back what it received as one string: slug "a" with excluded ["x"] gives
  // "slug=a x:x", while false flags and empty lists add nothing and a missing slug reads
  // "slug=null".
  auto echo = [](CommandContext& c) -> CommandResult {
    std::string out = c.args.slug ? "slug=" + *c.args.slug : "slug=null";
    out += c.args.paused ? " paused" : "";
    out += c.args.enabled ? " enabled" : "";
    for (const auto& id : c.args.excluded) out += " x:" + id;
    for (const auto& u : c.args.contexts) out += " c:" + u.slug.value_or("null") + (u.enabled ? "+" : "-");
    out += c.args.version.empty() ? "" : " v:" + c.args.version;
    return json::write_string(out);
  };
  // The third field marks rows that need the registered state; "version" and "inline" are false,
  // which the state test below relies on.
  return {
      {"with_slug", Runs::Task, true, {ArgKey::Slug}, echo},
      {"set_paused", Runs::Task, true, {ArgKey::Paused}, echo},
      {"two_keys", Runs::Task, true, {ArgKey::Slug, ArgKey::Excluded}, echo},
      {"contexts", Runs::Task, true, {ArgKey::Contexts}, echo},
      {"version", Runs::Task, false, {ArgKey::Version, ArgKey::Enabled}, echo},
      {"fails", Runs::Task, true, {}, [](CommandContext&) -> CommandResult { return std::unexpected("échec « x »"); }},
      {"inline", Runs::Inline, false, {}, [](CommandContext&) -> CommandResult { return "7"; }},
  };
}

struct RouterTest : ::testing::Test {
  RegisteredApp fx;
  ScriptedDesktop desktop;
  // Declared after fx and desktop, so both are built before the router that uses them.
  CommandDispatcher router{fx.app, desktop, echo_rows()};

  // Dispatch must take the name, and the call waits for exactly one answer.
  Flat call(const std::string& name, const std::string& args) {
    Answers answers;
    EXPECT_TRUE(router.dispatch_command({name, json::parse(args).value(), answers.responder()}));
    return answers.wait();
  }
};

TEST_F(RouterTest, NamesMatchExactlyAndUnknownCallsAreLeftToTheBridge) {
  CommandDispatcher real(fx.app, desktop, app_command_rows());
  // Case, a trailing space, a prefix, the empty name and a trailing newline all miss against the
  // program's own table: a missed name returns false and gets no answer, leaving the reply to the
  // bridge.
  for (const std::string name : {"Login", "login ", "logi", "", "logout\n"}) {
    bool answered = false;
    EXPECT_FALSE(real.dispatch_command({name, {}, [&](CommandAnswer) { answered = true; }})) << name;
    EXPECT_FALSE(answered) << name;
  }
  // A failing body's text reaches the page as a JSON string with its non-ASCII characters kept as
  // they are.
  EXPECT_EQ(call("fails", "{}"), (Flat{false, "\"échec « x »\""}));
}

TEST_F(RouterTest, InlineRowsAnswerBeforeReturningAndTasksRunOnTheirOwnThread) {
  std::vector<CommandAnswer> inline_answers;
  // The inline answer is already recorded when dispatch_command returns, so it is checked without
  // waiting.
  EXPECT_TRUE(router.dispatch_command({"inline", {}, [&](CommandAnswer a) { inline_answers.push_back(a); }}));
  EXPECT_EQ(inline_answers, std::vector<CommandAnswer>{"7"});

  // A task that blocks does not hold the caller, nor another task.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<std::thread::id> ran_on;
  // The body reports its thread and then waits on released, so its answer can only come after
  // release is set.
  CommandDispatcher blocking(fx.app, desktop,
                         {{"block", Runs::Task, false, {}, [&](CommandContext&) -> CommandResult {
                             ran_on.set_value(std::this_thread::get_id());
                             released.wait();
                             return std::string(kJsonNull);
                           }}});
  Answers answers;
  EXPECT_TRUE(blocking.dispatch_command({"block", {}, answers.responder()}));
  // The body ran off the test's thread, and while it is still blocked the "with_slug" call below
  // completes, so one task does not hold another.
  EXPECT_NE(ran_on.get_future().get(), std::this_thread::get_id());
  EXPECT_EQ(call("with_slug", "{}").second, "\"slug=null\"");
  release.set_value();
  EXPECT_EQ(answers.wait(), (Flat{true, "null"}));
}

TEST_F(RouterTest, ArgumentsAreReadByKeyWithTheirTypes) {
  struct Case {
    std::string command, args;
    Flat answer;
  };
  // An optional key that is absent or null reads as none, and unknown keys are ignored; a required
  // key that is absent gives "missing required key". The column in a type error is the last
  // character read: 9 is the 1 in {"slug":1}, and 25 is the closing brace of the context that
  // lacks enabled. Excluded ids keep duplicates and empty ids in order, and a context's slug may
  // be null.
  const std::vector<Case> cases = {
      {"with_slug", R"({})", {true, R"("slug=null")"}},
      {"with_slug", R"({"slug":null,"other":[1]})", {true, R"("slug=null")"}},
      {"with_slug", R"({"slug":"atelier"})", {true, R"("slug=atelier")"}},
      {"with_slug", R"({"slug":1})",
       {false, R"("invalid args `slug` for command `with_slug`: invalid type: integer, expected a string at line 1 column 9")"}},
      {"set_paused", R"({"paused":true,"extra":"x"})", {true, R"("slug=null paused")"}},
      {"set_paused", R"({})",
       {false, R"("invalid args `paused` for command `set_paused`: command set_paused missing required key paused")"}},
      {"set_paused", R"({"paused":"true"})",
       {false, R"("invalid args `paused` for command `set_paused`: invalid type: string, expected a boolean at line 1 column 16")"}},
      {"set_paused", R"({"paused":null})",
       {false, R"("invalid args `paused` for command `set_paused`: invalid type: null, expected a boolean at line 1 column 14")"}},
      // Keys are read in declared order: the first failure is answered.
      {"two_keys", R"({"slug":2})",
       {false, R"("invalid args `slug` for command `two_keys`: invalid type: integer, expected a string at line 1 column 9")"}},
      {"two_keys", R"({"excluded":["a","a",""]})", {true, R"("slug=null x:a x:a x:")"}},
      {"two_keys", R"({"excluded":"a"})",
       {false, R"("invalid args `excluded` for command `two_keys`: invalid type: string, expected a sequence at line 1 column 15")"}},
      {"contexts", R"({"contexts":[{"slug":null,"enabled":true},{"slug":"a","enabled":false,"name":"n"}]})",
       {true, R"("slug=null c:null+ c:a-")"}},
      {"contexts", R"({"contexts":[{"slug":"a"}]})",
       {false, R"("invalid args `contexts` for command `contexts`: missing field `enabled` at line 1 column 25")"}},
      {"version", R"({"version":"1.2.0","enabled":false})", {true, R"("slug=null v:1.2.0")"}},
      {"version", R"({"enabled":true})",
       {false, R"("invalid args `version` for command `version`: command version missing required key version")"}},
  };
  // Each case goes through call, so it also checks that every row answers once; the streamed text
  // names the failing case.
  for (const auto& c : cases) EXPECT_EQ(call(c.command, c.args), c.answer) << c.command << " " << c.args;
}

TEST_F(RouterTest, ACommandNeedingTheStateFailsWithoutOneAndItsBodyDoesNotRun) {
  // With no state registered, set_paused answers the registration error instead of its echo
  // "slug=null paused", so its body never ran.
  fx.app.set_state(nullptr);
  EXPECT_EQ(call("set_paused", R"({"paused":true})"),
            (Flat{false, R"("application state not registered for command `set_paused`")"}));
  // "version" does not need the state and still runs; "enabled" appears because the argument was
  // true.
  EXPECT_EQ(call("version", R"({"version":"1","enabled":true})").second, R"("slug=null enabled v:1")");
}

// The bridge's side: a taken invocation is answered through its own reply; an
// unknown one keeps its name, arguments and a live reply for the bridge.
TEST(PageRouter, KnownNamesAreAnsweredAndUnknownOnesLeftUntouched) {
  RegisteredApp fx;
  ScriptedDesktop desktop;
  // page_router turns a shared dispatcher into the bridge's route function, which returns whether
  // it took the invocation.
  const CommandRouter route = page_router(std::make_shared<const CommandDispatcher>(fx.app, desktop, echo_rows()));
  struct Case {
    std::string name;
    bool taken;
    std::expected<std::string, std::string> outcome;  // what the reply carries
  };
  const std::vector<Case> cases = {
      {"inline", true, "7"},
      {"with_slug", true, R"("slug=a")"},
      {"fails", true, std::unexpected("échec « x »")},
      {"Inline", false, std::unexpected("Command Inline not found")},
      {"", false, std::unexpected("Command  not found")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::promise<std::expected<std::string, std::string>> outcome;
    // Every case carries the same arguments and page text, so an untaken invocation can be checked
    // to still hold them.
    CommandInvocation invocation{c.name, json::parse(R"({"slug":"a"})").value(), "onboarding",
                                 CommandReply(c.name, [&outcome](auto answer) { outcome.set_value(std::move(answer)); })};
    EXPECT_EQ(route(invocation), c.taken);
    if (!c.taken) {
      EXPECT_EQ(invocation.name, c.name);
      const json::Value* slug = invocation.args.find("slug");
      ASSERT_NE(slug, nullptr);
      EXPECT_EQ(json::read_string(*slug), "a");
      // command_not_found puts the name between "Command " and " not found", so the empty name
      // leaves two spaces; answering here as the bridge would means every case ends with one
      // outcome.
      invocation.reply.reject(command_not_found(invocation.name));  // the bridge's answer still reaches the page
    }
    auto got = outcome.get_future();
    // Taken names are awaited too, since task rows such as "with_slug" answer on another thread.
    ASSERT_EQ(got.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(got.get(), c.outcome);
  }
}

TEST(UpdateRows, TheShellsBodiesAreRoutedWithTheirArguments) {
  RegisteredApp fx;
  ScriptedDesktop desktop;
  std::vector<std::string> installed;
  // The three bodies serve get_update_status, check_update and install_update in that order; the
  // two taking an AppHandle return expected<void, string>, whose success reaches the page as
  // "null".
  CommandDispatcher router(fx.app, desktop,
                           update_command_rows({[] { return CommandResult(R"({"phase":"current"})"); },
                                            [](AppHandle&) { return std::expected<void, std::string>(); },
                                            [&](AppHandle&, const std::string& version) {
                                              installed.push_back(version);
                                              return std::expected<void, std::string>(std::unexpected("signature"));
                                            }}));
  std::vector<CommandAnswer> got;
  // The status answer is recorded before dispatch returns, so it is checked without waiting,
  // unlike check and install.
  EXPECT_TRUE(router.dispatch_command({"get_update_status", {}, [&](CommandAnswer a) { got.push_back(a); }}));
  EXPECT_EQ(got, std::vector<CommandAnswer>{R"({"phase":"current"})"});
  Answers check, install;
  EXPECT_TRUE(router.dispatch_command({"check_update", {}, check.responder()}));
  EXPECT_EQ(check.wait(), (Flat{true, "null"}));
  EXPECT_TRUE(router.dispatch_command({"install_update", json::parse(R"({"version":"0.2.0"})").value(), install.responder()}));
  EXPECT_EQ(install.wait(), (Flat{false, R"("signature")"}));
  // The install body got the version text from the arguments, and its failure text was answered as
  // a JSON string.
  EXPECT_EQ(installed, std::vector<std::string>{"0.2.0"});
}

}  // namespace
}  // namespace vorlix::app
