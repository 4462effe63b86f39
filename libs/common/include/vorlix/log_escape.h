// The one escaper of log lines: every output that writes a log line (the
// console, the day file, the default standard-error line) passes the target
// and the message through it, so that whatever they hold (a server's reply, a
// file name) stays on one line and cannot drive a terminal. Pure: thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace vorlix {

// Line feed and carriage return as `\n` and `\r`, the other C0 controls (tab
// excepted) and DEL as `\xNN`, C1 controls as `\u{NN}`, each byte of an
// ill-formed UTF-8 sequence as `\xNN`, and the backslash as `\\` (so an escape
// is never ambiguous). Everything else is written raw.
std::string log_escape(std::string_view s);

}  // namespace vorlix
