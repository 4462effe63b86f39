/*
 * Looks up the application state registered on a handle, and aborts the process when none is
 * registered.
 */
#include "app/app_handle.h"

#include <cstdio>
#include <cstdlib>

namespace vorlix::app {

AppState& app_state(const AppHandle& app) {
  AppState* state = app.registered_state();
  if (state == nullptr) {
    std::fputs("application state not registered: vorlix::app::AppState\n", stderr);
    std::abort();
  }
  return *state;
}

}  // namespace vorlix::app
