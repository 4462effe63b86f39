// Desktop notifications through the session's notification service
// (libnotify over D-Bus). No main loop is needed: each call is a synchronous
// D-Bus exchange.
//
// Thread-safe: calls are serialised by one mutex; the library is initialised
// once, at the first call.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace vorlix::shell {

// Shows one notification with the service's default icon, urgency and
// lifetime; the body goes through notification_body_text. An error carries the library's or the bus's own text (no service
// on the bus, no bus at all).
// The body as sent to a daemon: where the daemon renders body markup, every
// character that markup would read ("<", ">", "&", quotes) is escaped, so that
// a name from the service (a space's, a version's) shows as written and never
// as a link or a tag; elsewhere the body goes as it is. Titles are plain text
// to every daemon.
std::string notification_body_text(std::string_view body, bool markup);

std::expected<void, std::string> show_desktop_notification(std::string_view title, std::string_view body);

}  // namespace vorlix::shell
