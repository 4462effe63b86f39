#include "vorlix/notify.h"

#include <gtest/gtest.h>

#include <thread>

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

TEST(Notify, WakesAWaitingThread) {
  Notify ready;
  Notify done;
  std::thread t([&] {
    ready.wait();
    done.notify_one();
  });
  ready.notify_one();
  EXPECT_TRUE(done.wait_for(std::chrono::seconds(30)));
  t.join();
}

}  // namespace
}  // namespace vorlix
