// The core's end of the bridge between the page and the program.
//
// The page posts `{cmd, args}` to the script message handler "vorlix" and gets
// back the JSON text of an envelope, {"ok":true,"value":…} or
// {"ok":false,"error":"<text>"}. Names beginning "shell." are the shell's own
// operations ("shell.listen" {event, handler} → event id, "shell.unlisten"
// {event, id} → null, "shell.message_box" {title, message, kind,
// buttons: [confirm, cancel]} with kind "info", "warning" or "error" → the
// label pressed, the cancel label when the box is closed), each checked against the
// grants; every other name goes to the command router. Events reach each
// subscription by a call of the page's `window.__vorlixDeliver(handler, event,
// id, payload)` with the payload as a JSON text argument.
//
// Only the program's own page may call: while the view shows anything other
// than vorlix://app/, every call is refused and nothing runs.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "app/commands/command_invocation.h"

typedef struct _WebKitWebView WebKitWebView;

namespace vorlix::shell {

class PageBridge {
 public:
  // Registers the handler on `view`'s user content manager; main thread. The
  // bridge keeps a reference to the view and must be destroyed on the main
  // thread; calls still running then are answered, events still queued are
  // dropped.
  PageBridge(WebKitWebView* view, app::CommandRouter router);
  ~PageBridge();
  PageBridge(const PageBridge&) = delete;
  PageBridge& operator=(const PageBridge&) = delete;

  // Sends the event to every subscription of that name. Any thread; never
  // waits and never runs inline: deliveries keep the order of the calls.
  void emit(std::string event, std::string payload_json);

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace vorlix::shell
