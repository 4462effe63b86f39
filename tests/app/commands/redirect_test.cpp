// The loopback listener of the browser sign-in, driven by real HTTP requests:
// what each request gets, which one decides, the time limits, the connections
// it holds against a local flood, and the closed port.
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>

#include "app/commands/browser_signin.h"
#include "vorlix/files.h"

namespace vorlix::app {
namespace {

using namespace std::chrono_literals;

constexpr const char* kState = "expected-state_0123456789abcdefX";

struct Request {
  std::string target;
  int status;
  std::string body;
};

struct Listening {
  std::uint16_t port = 0;
  std::future<std::expected<std::string, api::ApiError>> outcome;

  // `before_the_wait` connects to the port before the wait begins: the
  // listener then finds those connections queued, in the order they came.
  explicit Listening(std::chrono::milliseconds wait = 20s, RedirectLimits limits = {},
                     const std::function<void(std::uint16_t)>& before_the_wait = {}) {
    auto listener = RedirectListener::open();
    EXPECT_TRUE(listener.has_value());
    port = (*listener)->port();
    if (before_the_wait) before_the_wait(port);
    outcome = std::async(std::launch::async, [l = std::move(*listener), wait, limits]() mutable {
      return wait_for_redirect(std::move(l), kState, wait, limits);
    });
  }
  httplib::Result get(const std::string& target) const {
    httplib::Client client("127.0.0.1", port);
    client.set_connection_timeout(2s);
    client.set_url_encode(false);  // the target goes as written
    return client.Get(target.c_str());
  }
  bool finished() { return outcome.wait_for(50ms) == std::future_status::ready; }
};

std::string with_state(const std::string& query) { return "/callback?" + query + "&state=" + kState; }

// The browser's request for `target`, whole.
std::string request_for(const std::string& target) { return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"; }

// The browser's request for the good code, `bytes` long with its cookies.
std::string long_request(std::size_t bytes) {
  const std::string line = "GET " + with_state("code=good") + " HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: ";
  const std::string end = "\r\n\r\n";
  return line + std::string(bytes - line.size() - end.size(), 'c') + end;
}

// A connection to the listener on which `bytes` have been sent (none: it stays idle).
UniqueFd connect_and_send(std::uint16_t port, const std::string& bytes = "") {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  EXPECT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  const timeval limit{5, 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  if (!bytes.empty()) (void)::send(fd.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
  return fd;
}

// What the listener sends on `fd` up to the connection's end.
std::string read_answer(int fd) {
  std::string answer;
  char buf[4096];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) answer.append(buf, static_cast<std::size_t>(n));
  return answer;
}

// Sends `bytes` as one request and reads the answer up to the connection's end.
std::string raw_exchange(std::uint16_t port, const std::string& bytes) {
  UniqueFd fd = connect_and_send(port, bytes);
  return read_answer(fd.get());
}

// Whether the listener closed `fd` (waiting up to its receive time-out).
bool closed_by_listener(int fd) {
  char byte = 0;
  return ::recv(fd, &byte, 1, 0) == 0;
}

TEST(WaitForRedirect, RequestsThatDoNotDecideAreAnsweredAndTheWaitGoesOn) {
  const std::vector<Request> requests = {
      {"/favicon.ico", 404, ""},
      {"/callback", 400, ""},
      {"/callback?code=c&state=other", 400, ""},
      {"/callback?code=c&error=e", 400, ""},                                  // no state: error ignored too
      {std::string("/callback?state=") + kState + "x&code=c", 400, ""},        // a longer state
      {std::string("/callback?state=") + kState, 400, ""},                     // state only
      {std::string("/callback?state=") + kState + "&state=wrong&code=c", 400, ""},  // the last one counts
      {"/other?state=x", 404, ""},
  };
  Listening listening;
  for (const auto& r : requests) {
    auto answer = listening.get(r.target);
    ASSERT_TRUE(answer) << r.target;
    EXPECT_EQ(answer->status, r.status) << r.target;
    EXPECT_EQ(answer->body, r.body) << r.target;
    EXPECT_FALSE(listening.finished()) << r.target;
  }
  ASSERT_TRUE(listening.get(with_state("code=good")));
  EXPECT_EQ(listening.outcome.get().value(), "good");
}

// Any local process can reach the port: a request that is not a GET, or
// whose target has control bytes or is not even a URL, gets 400 like a wrong
// state, and the sign-in goes on (a target cleaned of its control bytes would
// otherwise decide it).
TEST(WaitForRedirect, MalformedRequestsAreRefusedAndTheWaitGoesOn) {
  const std::string deciding = with_state("code=c");
  const struct {
    std::string request;
    bool answered;  // else the connection may be reset before the answer is read
  } malformed[] = {
      {"GET :x HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", true},
      {"GET :99999/callback HTTP/1.1\r\n\r\n", true},
      {"GET /callback\r\n\r\n", true},  // no version: no target either
      {"\r\n\r\n", true},
      {"GET /" + std::string(20'000, 'a'), false},  // a head that never ends
      {"POST " + deciding + " HTTP/1.1\r\n\r\n", true},
      {"get " + deciding + " HTTP/1.1\r\n\r\n", true},
      {"GET\t" + deciding + " HTTP/1.1\r\n\r\n", true},
      {request_for("/callback?code=c&state=\t" + std::string(kState)), true},
      {request_for("/call\tback?code=c&state=" + std::string(kState)), true},
      {request_for(deciding + std::string(1, '\0')), true},
      {request_for(deciding + "\x1b"), true},
      {request_for(deciding + "\x7f"), true},
  };
  Listening listening;
  for (const auto& m : malformed) {
    SCOPED_TRACE(m.request.substr(0, 40));
    const std::string answer = raw_exchange(listening.port, m.request);
    if (m.answered) {
      EXPECT_TRUE(answer.starts_with("HTTP/1.1 400 Bad Request\r\n")) << answer;
    }
    EXPECT_FALSE(listening.finished());
  }
  ASSERT_TRUE(listening.get(with_state("code=good")));
  EXPECT_EQ(listening.outcome.get().value(), "good");
}

// Connections that never finish their request are read side by side with the
// browser's, which is answered at once instead of after their time runs out.
TEST(WaitForRedirect, IdleConnectionsDoNotHoldTheBrowsersRequest) {
  Listening listening;
  std::vector<UniqueFd> idle;
  for (int i = 0; i < 200; ++i) idle.push_back(connect_and_send(listening.port, i % 2 ? "GET /callback?sta" : ""));
  const auto start = std::chrono::steady_clock::now();
  auto answer = listening.get(with_state("code=good"));
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(listening.outcome.get().value(), "good");
  // Well under the 10 s a connection has to send its request, even on a loaded machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

// Local processes that connect and close at once, as fast as they can,
// cannot push the browser's connection out: its request is answered every time.
TEST(WaitForRedirect, AConnectAndCloseFloodLeavesTheBrowsersRequestAnswered) {
  for (int trial = 0; trial < 20; ++trial) {
    SCOPED_TRACE(trial);
    Listening listening;
    std::atomic<bool> stop = false;
    auto flood = [&stop, port = listening.port] {
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      addr.sin_port = htons(port);
      while (!stop) {
        UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        (void)::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
      }
    };
    std::vector<std::jthread> flooders;
    for (int i = 0; i < 2; ++i) flooders.emplace_back(flood);
    std::this_thread::sleep_for(20ms);
    auto answer = listening.get(with_state("code=good"));
    stop = true;
    flooders.clear();
    ASSERT_TRUE(answer) << httplib::to_string(answer.error());
    EXPECT_EQ(answer->status, 200);
    EXPECT_EQ(listening.outcome.get().value(), "good");
  }
}

// At the cap a newcomer pushes out a connection whose head came in parts and
// stopped (no browser's), then the oldest silent one: the newest silent
// connection, a browser whose head is on its way, is answered when its head comes.
TEST(WaitForRedirect, AtTheCapAHeadInPartsMakesRoomBeforeTheSilentConnections) {
  Listening listening;
  UniqueFd in_parts = connect_and_send(listening.port, "GET " + with_state("code=bad") + " HTTP/1.1\r\n");
  std::vector<UniqueFd> silent;
  for (std::size_t i = 0; i < RedirectLimits{}.connections + 1; ++i) silent.push_back(connect_and_send(listening.port));
  // 66 connections for 64 places: the head in parts made room, then the oldest silent one.
  EXPECT_TRUE(closed_by_listener(in_parts.get()));
  EXPECT_TRUE(closed_by_listener(silent[0].get()));
  const auto still_held = std::ranges::count_if(silent, [](const UniqueFd& fd) {
    pollfd p{fd.get(), POLLIN, 0};
    return ::poll(&p, 1, 0) == 0;
  });
  EXPECT_EQ(still_held, static_cast<std::ptrdiff_t>(silent.size()) - 1);
  const std::string request = request_for(with_state("code=good"));
  ASSERT_EQ(::send(silent.back().get(), request.data(), request.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(request.size()));
  EXPECT_TRUE(read_answer(silent.back().get()).starts_with("HTTP/1.1 200 OK\r\n"));
  EXPECT_EQ(listening.outcome.get().value(), "good");
}

// A browser's head may pass the size of one read (cookies of other local web
// apps come along, since cookies ignore the port): sent at once, it is taken
// whole and answered, even when it arrives at the cap behind silent
// connections that a local process holds.
TEST(WaitForRedirect, ALongHeadSentAtOnceIsAnsweredBehindSilentConnections) {
  const struct {
    std::size_t head_bytes;
    std::size_t silent;
  } cases[] = {{6'000, 64}, {6'000, 200}, {12'000, 64}, {12'000, 200}};
  for (const auto& c : cases) {
    for (int trial = 0; trial < 5; ++trial) {
      SCOPED_TRACE(::testing::Message() << c.head_bytes << " bytes behind " << c.silent << " silent, trial " << trial);
      Listening listening;
      std::vector<UniqueFd> silent;
      for (std::size_t i = 0; i < c.silent; ++i) silent.push_back(connect_and_send(listening.port));
      const std::string head = long_request(c.head_bytes);
      ASSERT_EQ(head.size(), c.head_bytes);
      UniqueFd browser = connect_and_send(listening.port, head);
      const std::string answer = read_answer(browser.get());
      EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer;
      silent.clear();  // a listener that dropped the browser ends on a late request
      if (listening.outcome.wait_for(2s) != std::future_status::ready) (void)listening.get(with_state("code=late"));
      EXPECT_EQ(listening.outcome.get().value(), "good");
    }
  }
}

// A local process holding the listener at its cap of silent connections
// may open more after the browser's, before the listener reads the
// browser's again: its long head, sent at once, is taken whole at once and
// answered. Taken one read at a time, it read as a head that came in parts
// and stopped, and the next newcomer pushed it out. The connections are
// queued before the wait begins, as a process quicker than the listener
// leaves them.
TEST(WaitForRedirect, ALongHeadIsAnsweredWhileConnectionsKeepComingAfterIt) {
  const struct {
    std::size_t before;
    std::size_t after;
  } cases[] = {{64, 1}, {64, 200}, {200, 200}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.before << " silent before, " << c.after << " after");
    std::vector<UniqueFd> silent;
    UniqueFd browser;
    Listening listening(20s, {}, [&](std::uint16_t port) {
      for (std::size_t i = 0; i < c.before; ++i) silent.push_back(connect_and_send(port));
      browser = connect_and_send(port, long_request(12'000));
      for (std::size_t i = 0; i < c.after; ++i) silent.push_back(connect_and_send(port));
    });
    const std::string answer = read_answer(browser.get());
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer;
    silent.clear();  // a listener that dropped the browser ends on a late request
    if (listening.outcome.wait_for(2s) != std::future_status::ready) (void)listening.get(with_state("code=late"));
    EXPECT_EQ(listening.outcome.get().value(), "good");
  }
}

// Local processes that send only a request line, on 2,000 connections queued
// before the browser's, cannot starve it at the production limits: the
// listener pushes them out as it takes newcomers (their heads would never
// end), and the browser's request is answered within seconds every time.
TEST(WaitForRedirect, HalfSentRequestsQueuedBeforeTheBrowsersDoNotStarveIt) {
  constexpr std::size_t kHalfSent = 2'000;
  rlimit files{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
  files.rlim_cur = std::max<rlim_t>(files.rlim_cur, std::min<rlim_t>(files.rlim_max, 2 * kHalfSent + 1'000));
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &files), 0);
  ASSERT_GE(files.rlim_cur, 2 * kHalfSent + 1'000) << "too few descriptors for the flood";
  auto slowest = std::chrono::steady_clock::duration::zero();
  for (int trial = 0; trial < 20 && !HasFailure(); ++trial) {
    SCOPED_TRACE(trial);
    Listening listening(kRedirectWait);
    std::vector<UniqueFd> half_sent;
    for (std::size_t i = 0; i < kHalfSent; ++i) half_sent.push_back(connect_and_send(listening.port, "GET / HTTP/1.1\r\n"));
    const auto start = std::chrono::steady_clock::now();
    // Read for up to 5 s (connect_and_send's receive time-out).
    UniqueFd browser = connect_and_send(listening.port, request_for(with_state("code=good")));
    const std::string answer = read_answer(browser.get());
    const auto took = std::chrono::steady_clock::now() - start;
    slowest = std::max(slowest, took);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer;
    // Closing the flood lets a listener that starved the browser take its
    // request, or a new one if it dropped the browser's, and end.
    half_sent.clear();
    if (listening.outcome.wait_for(5s) != std::future_status::ready) (void)listening.get(with_state("code=good"));
    EXPECT_EQ(listening.outcome.get().value(), "good");
  }
  EXPECT_LT(slowest, 5s);
  RecordProperty("slowest_answer_ms",
                 static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(slowest).count()));
}

// A connection that begins its head and does not end it is closed soon after
// its first bytes, long before its time to send a request runs out, while a
// silent one is held until then.
TEST(WaitForRedirect, AHeadBegunIsClosedShortlyUnlessItEnds) {
  Listening listening(20s, {.request_time = 10s, .head_time = 200ms});
  UniqueFd begun = connect_and_send(listening.port, "GET / HTTP/1.1\r\n");
  UniqueFd silent = connect_and_send(listening.port);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(closed_by_listener(begun.get()));  // within its 5 s receive time-out
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  pollfd p{silent.get(), POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 0), 0) << "the silent connection was closed too";
  ASSERT_TRUE(listening.get(with_state("code=good")));
  EXPECT_EQ(listening.outcome.get().value(), "good");
}

// A connection that sends nothing is closed when its time runs out, well
// before the wait ends, and once stale it cannot keep the wait (which holds
// the sync lock) past its deadline.
TEST(WaitForRedirect, ASilentConnectionIsClosedAtItsLimitAndTheWaitStillEndsOnTime) {
  Listening listening(1500ms, {.request_time = 100ms});
  UniqueFd silent = connect_and_send(listening.port);
  const timeval before_the_deadline{1, 0};
  ::setsockopt(silent.get(), SOL_SOCKET, SO_RCVTIMEO, &before_the_deadline, sizeof before_the_deadline);
  EXPECT_TRUE(closed_by_listener(silent.get()));
  if (listening.outcome.wait_for(20s) != std::future_status::ready) {
    (void)listening.get(with_state("code=late"));  // ends a wait that ignored its deadline
    FAIL() << "the wait went on past its deadline";
  }
  auto outcome = listening.outcome.get();
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().detail(), "délai de connexion dépassé");
}

// With no descriptor left the listener cannot take the browser's connection:
// it waits and takes it once descriptors are free again, instead of ending
// the sign-in with "Too many open files". In a process of its own, since the
// descriptor limit is the whole process's.
bool browser_answered_after_descriptors_ran_out() {
  auto listener = RedirectListener::open();
  if (!listener) return false;
  UniqueFd browser = connect_and_send((*listener)->port(), request_for(with_state("code=good")));
  const rlimit low{256, 256};
  if (::setrlimit(RLIMIT_NOFILE, &low) != 0) return false;
  std::vector<UniqueFd> fillers;
  for (int fd; (fd = ::dup(STDIN_FILENO)) >= 0;) fillers.emplace_back(fd);
  if (errno != EMFILE) return false;
  auto outcome = std::async(std::launch::async, [l = std::move(*listener)]() mutable {
    return wait_for_redirect(std::move(l), kState, 20s);
  });
  if (outcome.wait_for(500ms) == std::future_status::ready) {
    auto early = outcome.get();
    std::fprintf(stderr, "the wait ended: %s\n", early ? early->c_str() : early.error().detail().c_str());
    return false;
  }
  fillers.clear();
  const bool answered = read_answer(browser.get()).starts_with("HTTP/1.1 200 OK\r\n");
  auto code = outcome.get();
  return answered && code && *code == "good";
}

TEST(WaitForRedirect, NoDescriptorLeftPausesTheWaitInsteadOfEndingIt) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::exit(browser_answered_after_descriptors_ran_out() ? 0 : 1), ::testing::ExitedWithCode(0), "");
}

TEST(WaitForRedirect, TheCodeIsAnsweredWithTheConfirmationPageAndTheLastValueWins) {
  Listening listening;
  auto answer = listening.get(with_state("code=c&code=d%2B+e"));
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(answer->body, kSignInReceivedPage);
  EXPECT_EQ(answer->body.size(), 141u);
  EXPECT_EQ(answer->get_header_value("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(answer->get_header_value("Cache-Control"), "no-store");
  EXPECT_EQ(listening.outcome.get().value(), "d+ e");
  // The wait is over and the port closed: a later request changes nothing.
  EXPECT_FALSE(listening.get(with_state("code=late")));
}

TEST(WaitForRedirect, AnErrorWithTheRightStateCancelsEvenWithACode) {
  Listening listening;
  auto answer = listening.get(with_state("error=access_denied&code=c"));
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 400);
  EXPECT_EQ(answer->body, "Connexion annulée.");
  auto outcome = listening.outcome.get();
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().kind(), api::ApiError::Kind::Auth);
  EXPECT_EQ(outcome.error().detail(), "autorisation refusée: access_denied");
}

TEST(WaitForRedirect, NoDecisionWithinTheLimitFailsAndClosesThePort) {
  const auto start = std::chrono::steady_clock::now();
  Listening listening(1s);
  // Stray requests do not extend the limit.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(listening.get("/favicon.ico"));
  auto outcome = listening.outcome.get();
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().detail(), "délai de connexion dépassé");
  EXPECT_GE(took, 1s);
  EXPECT_LT(took, 5s);
  EXPECT_FALSE(listening.get(with_state("code=late")));
}

TEST(WaitForRedirect, AListenerThatNeverWaitsStillClosesItsPort) {
  std::uint16_t port = 0;
  {
    auto listener = RedirectListener::open();
    ASSERT_TRUE(listener);
    port = (*listener)->port();
    EXPECT_NE(port, 0);
  }
  httplib::Client client("127.0.0.1", port);
  client.set_connection_timeout(1s);
  EXPECT_FALSE(client.Get("/callback"));
}

}  // namespace
}  // namespace vorlix::app
