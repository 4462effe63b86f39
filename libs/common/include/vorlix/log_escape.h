// The one escaper of log lines: every output that writes a log line (the
// console, the day file, the default standard-error line) passes the target
// and the message through it, so that whatever they hold (a server's reply, a
// file name) stays on one line and cannot drive a terminal. Pure: thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace vorlix {

// What the two escapers of the program write (debug_escape, vorlix/unicode.h,
// renders texts that are stored or compared; log_escape only has to keep a log
// line one line that a terminal shows as written):
//
//   input                                     log_escape         debug_escape
//   backslash                                 \\                 \\   (never ambiguous)
//   double quote                              raw                \"
//   line feed, carriage return                \n, \r             \n, \r
//   tab                                       raw                \t
//   NUL                                       \x00               \0
//   other C0 controls, DEL                    \xNN (2 hex)       \u{N}
//   C1 controls (U+0080-U+009F)               \u{NN}             \u{NN}
//   line and paragraph separators (U+2028,
//     U+2029), bidirectional controls
//     (U+202A-U+202E, U+2066-U+2069)          \u{NNNN}           \u{NNNN}
//   other Cf, Co, Cn, Zs but the space,
//     Grapheme_Extend                         raw                \u{N}
//   ill-formed UTF-8                          \xNN per byte      U+FFFD
//   anything else                             raw                raw
//
// Hex digits are lower case; \u{N} has no leading zeros.
std::string log_escape(std::string_view s);

}  // namespace vorlix
