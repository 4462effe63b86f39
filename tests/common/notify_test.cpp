#include "vorlix/notify.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace vorlix {
namespace {

using std::chrono::milliseconds;

TEST(Notify, StoresOnePermit) {
  Notify n;
  EXPECT_FALSE(n.wait_for(milliseconds(1)));
  n.notify_one();
  n.notify_one();                            // permits do not accumulate
  EXPECT_TRUE(n.wait_for(milliseconds(0)));  // taken without blocking
  EXPECT_FALSE(n.wait_for(milliseconds(1)));
  n.notify_one();
  n.wait();  // returns at once
  n.notify_one();
  EXPECT_TRUE(n.wait_for(std::chrono::nanoseconds::max()));  // "forever" must not overflow the deadline
}

// The scheduler state letter of one thread of this process ('S': asleep in
// the kernel, as a thread blocked on a condition variable is).
char thread_state(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/stat");
  const std::string stat((std::istreambuf_iterator<char>(in)), {});
  const auto name_end = stat.rfind(')');  // the thread name may hold spaces and ')'
  return name_end == std::string::npos || name_end + 2 >= stat.size() ? '?' : stat[name_end + 2];
}

// The permit is given only once the waiter sleeps inside the call, so a
// notify_one that stores the permit without waking the sleeper is caught.
TEST(Notify, WakesAThreadBlockedInWait) {
  const std::vector<std::pair<const char*, std::function<void(Notify&)>>> waits = {
      {"wait", [](Notify& n) { n.wait(); }},
      {"wait_for", [](Notify& n) { EXPECT_TRUE(n.wait_for(std::chrono::hours(1))); }},
  };
  for (const auto& [name, wait] : waits) {
    SCOPED_TRACE(name);
    // Shared with the waiter, which a failed test leaves asleep behind it.
    auto n = std::make_shared<Notify>();
    auto done = std::make_shared<Notify>();
    auto tid = std::make_shared<std::atomic<pid_t>>(0);
    std::thread t([n, done, tid, wait = wait] {
      tid->store(::gettid());
      wait(*n);
      done->notify_one();
    });
    while (tid->load() == 0 || thread_state(tid->load()) != 'S') std::this_thread::yield();
    n->notify_one();
    const bool woken = done->wait_for(std::chrono::seconds(30));
    EXPECT_TRUE(woken);
    if (woken) {
      t.join();
    } else {
      t.detach();
    }
  }
}

}  // namespace
}  // namespace vorlix
