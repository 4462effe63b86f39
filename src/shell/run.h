// The program's entry: one desktop application per session bus. A second
// launch hands its command line to the running instance and ends with status
// 0 before any window, log or database; the running instance shows its window
// unless that launch carried "--autostart". Returns only when the application
// cannot be built (status 0, one line on stderr); otherwise the process ends
// through AppHandle::exit with a status. Main thread, once.
#pragma once

namespace vorlix::shell {

int run(int argc, char** argv);

}  // namespace vorlix::shell
