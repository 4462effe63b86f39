/*
 * Checks that asking a handle with no registered application state for it ends the process with a
 * fixed message.
 */
#include "app/app_handle.h"

#include <gtest/gtest.h>

#include "support/recording_app_handle.h"

namespace vorlix::app {
namespace {

TEST(AppHandleDeathTest, LookupWithoutRegisteredStateStopsWithFixedText) {
  testing::RecordingAppHandle app;
  EXPECT_DEATH(app_state(app), "application state not registered: vorlix::app::AppState");
}

}  // namespace
}  // namespace vorlix::app
