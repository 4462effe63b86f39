// Handing work to the GTK main loop (the main thread), where every GTK and
// WebKit call must run. Both calls are safe from any thread and never wait.
#pragma once

#include <functional>

namespace vorlix::shell {

// Runs `fn` on the main thread: at once when the caller is on it, else as
// soon as the main loop gets to it.
void run_on_main(std::move_only_function<void()> fn);

// Queues `fn` to the main loop behind everything queued before it; never runs
// it inline, even when called on the main thread.
void post_to_main(std::move_only_function<void()> fn);

}  // namespace vorlix::shell
