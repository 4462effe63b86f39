// The system opener: a web address or a local folder opened with the
// desktop's default handler through GIO (the browser, the file manager). The
// text is handed over as one URI, never through a shell.
//
// Callable from worker threads (GIO, no GTK); the handler is started
// asynchronously and not waited for.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace vorlix::shell {

// A text starting with '/' is a local path, opened as its file:// URI; any
// other text is taken as a URI. The error is GIO's own message.
std::expected<void, std::string> open_with_system_opener(std::string_view path_or_url);

}  // namespace vorlix::shell
