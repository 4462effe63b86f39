/*
 * Connects a WebKit view's "vorlix" script-message channel to the command router. Each page
 * message is parsed as {cmd, args} and refused unless the view shows an app page. It is then
 * handled either as a shell operation (listen, unlisten, message box) or by the router. Every
 * answer is an {ok, value|error} JSON envelope returned to the page's promise on the main thread.
 * Subscriptions made by listen live in State and are fed by emit, through a main-loop task that
 * holds only a weak pointer. A committed load clears them all.
 */
#include "shell/page_bridge.h"

#include <webkit2/webkit2.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include <fmt/format.h>

#include "shell/app_context.h"
#include "shell/main_loop.h"
#include "shell/message_box.h"
#include "shell/page_view.h"
#include "vorlix/log.h"

namespace vorlix::shell {
namespace {

constexpr std::string_view kLogTarget = "vorlix_drive_lib::bridge";

struct Subscription {
  std::string event;
  std::uint64_t id = 0;
  std::uint64_t handler = 0;
};

// The value must already be JSON text and is inserted verbatim, while the error is escaped as a
// JSON string. For example, value "3" gives {"ok":true,"value":3}.
std::string envelope(const std::expected<std::string, std::string>& outcome) {
  if (outcome) return "{\"ok\":true,\"value\":" + *outcome + "}";
  return "{\"ok\":false,\"error\":" + json::write_string(outcome.error()) + "}";
}

// A reply channel that answers the page's promise on the main thread.
app::CommandReply reply_channel(std::string command, WebKitScriptMessageReply* reply, JSCContext* context) {
  // These references keep the reply and its JS context alive while a command may run on another
  // thread; the main-thread task below releases both.
  webkit_script_message_reply_ref(reply);
  g_object_ref(context);
  return app::CommandReply(std::move(command), [reply, context](std::expected<std::string, std::string> outcome) {
    // The envelope is built on the answering thread, and only the JSC and WebKit calls are sent to
    // the main thread. run_on_main runs them inline when already there.
    run_on_main([reply, context, text = envelope(outcome)] {
      JSCValue* value = jsc_value_new_string(context, text.c_str());
      webkit_script_message_reply_return_value(reply, value);
      g_object_unref(value);
      webkit_script_message_reply_unref(reply);
      g_object_unref(context);
    });
  });
}

struct Message {
  std::string cmd;
  json::Value args;
};

// Goes through JSON text so that validation works on json::Value. A non-object message, a missing
// or non-string cmd, or non-object args all give none. Missing args become an empty object.
std::optional<Message> read_message(JSCValue* value) {
  char* text = jsc_value_to_json(value, 0);
  if (text == nullptr) return std::nullopt;
  auto parsed = json::parse(text);
  g_free(text);
  if (!parsed || parsed->kind() != json::Value::Kind::Object) return std::nullopt;
  const json::Value* cmd = parsed->find("cmd");
  const json::Value* args = parsed->find("args");
  if (cmd == nullptr || cmd->kind() != json::Value::Kind::String) return std::nullopt;
  if (args != nullptr && args->kind() != json::Value::Kind::Object) return std::nullopt;
  return Message{cmd->as_string(), args != nullptr ? *args : *json::parse("{}")};
}

const std::string* string_arg(const json::Value& args, std::string_view key) {
  const json::Value* v = args.find(key);
  return v != nullptr && v->kind() == json::Value::Kind::String ? &v->as_string() : nullptr;
}

// Gives a value only for a Number that json::read_u64 accepts; anything else is treated like a
// missing argument.
std::optional<std::uint64_t> id_arg(const json::Value& args, std::string_view key) {
  const json::Value* v = args.find(key);
  if (v == nullptr || v->kind() != json::Value::Kind::Number) return std::nullopt;
  auto n = json::read_u64(*v);
  return n ? std::optional(*n) : std::nullopt;
}

}  // namespace

// Held by shared_ptr so that emit's posted tasks can keep a weak_ptr. The signal handlers get the
// raw pointer, which stays valid until the destructor disconnects them.
struct PageBridge::State {
  WebKitWebView* view = nullptr;
  app::CommandRouter router;
  std::vector<Subscription> subscriptions;
  // Starts at 1 and only grows. Clearing subscriptions on a new load does not reset it, so ids are
  // never reused within one bridge.
  std::uint64_t next_event_id = 1;
  gulong message_handler = 0;
  gulong load_handler = 0;

  void receive(JSCValue* value, WebKitScriptMessageReply* reply);
  void run_shell_operation(const Message& message, app::CommandReply reply);
  void listen(const Message& message, app::CommandReply reply);
  void unlisten(const Message& message, app::CommandReply reply);
  void show_message_box(const Message& message, app::CommandReply reply);
  void deliver(const std::string& event, const std::string& payload_json);
};

void PageBridge::State::receive(JSCValue* value, WebKitScriptMessageReply* reply) {
  std::optional<Message> message = read_message(value);
  // Built before validation so that every message gets an answer, even an unparseable one, which
  // is named "?".
  app::CommandReply channel =
      reply_channel(message ? message->cmd : std::string("?"), reply, jsc_value_get_context(value));
  if (!message) {
    channel.reject("message invalide : {cmd, args} attendu");
    return;
  }
  const char* uri = webkit_web_view_get_uri(view);
  // The origin check comes before any dispatch, so a foreign page is refused for shell operations
  // and routed commands alike.
  if (!is_app_page(uri != nullptr ? uri : "")) {
    logf(LogLevel::Warn, kLogTarget, "appel refusé depuis une page étrangère : {}", message->cmd);
    channel.reject(command_not_allowed(message->cmd));
    return;
  }
  if (message->cmd.starts_with("shell.")) {
    run_shell_operation(*message, std::move(channel));
    return;
  }
  // Routed commands always run as coming from the main window's label.
  app::CommandInvocation invocation{message->cmd, message->args, std::string(kMainWindowLabel), std::move(channel)};
  // A false result from the router means no handler took the command, answered as not found.
  if (!router(invocation)) invocation.reply.reject(app::command_not_found(message->cmd));
}

void PageBridge::State::run_shell_operation(const Message& message, app::CommandReply reply) {
  // A granted shell command that is neither listen nor unlisten falls through to the message box.
  if (!is_granted(message.cmd, true, kMainWindowLabel)) {
    logf(LogLevel::Warn, kLogTarget, "opération du shell refusée : {}", message.cmd);
    reply.reject(command_not_allowed(message.cmd));
  } else if (message.cmd == kOpListen) {
    listen(message, std::move(reply));
  } else if (message.cmd == kOpUnlisten) {
    unlisten(message, std::move(reply));
  } else {
    show_message_box(message, std::move(reply));
  }
}

void PageBridge::State::listen(const Message& message, app::CommandReply reply) {
  const std::string* event = string_arg(message.args, "event");
  const std::optional<std::uint64_t> handler = id_arg(message.args, "handler");
  if (event == nullptr) return reply.reject(app::invalid_argument(message.cmd, "event"));
  if (!handler) return reply.reject(app::invalid_argument(message.cmd, "handler"));
  // Listening twice with the same event and handler yields two ids, and each matching event is
  // then delivered twice.
  const std::uint64_t id = next_event_id++;
  subscriptions.push_back({*event, id, *handler});
  reply.resolve(std::to_string(id));
}

void PageBridge::State::unlisten(const Message& message, app::CommandReply reply) {
  const std::string* event = string_arg(message.args, "event");
  const std::optional<std::uint64_t> id = id_arg(message.args, "id");
  if (event == nullptr) return reply.reject(app::invalid_argument(message.cmd, "event"));
  if (!id) return reply.reject(app::invalid_argument(message.cmd, "id"));
  // Removes only the entry matching both event and id; an unknown pair still resolves null.
  std::erase_if(subscriptions, [&](const Subscription& s) { return s.event == *event && s.id == *id; });
  reply.resolve("null");
}

void PageBridge::State::show_message_box(const Message& message, app::CommandReply reply) {
  static constexpr std::pair<std::string_view, MessageKind> kKinds[] = {
      {"info", MessageKind::Info}, {"warning", MessageKind::Warning}, {"error", MessageKind::Error}};
  const std::string* title = string_arg(message.args, "title");
  const std::string* text = string_arg(message.args, "message");
  const std::string* kind_name = string_arg(message.args, "kind");
  // The table holds only info, warning and error, so a missing kind, or any other kind name, is
  // rejected.
  const auto kind = std::find_if(std::begin(kKinds), std::end(kKinds),
                                 [&](const auto& k) { return kind_name != nullptr && k.first == *kind_name; });
  const json::Value* buttons = message.args.find("buttons");
  const bool two_labels =
      buttons != nullptr && buttons->kind() == json::Value::Kind::Array && buttons->as_array().size() == 2 &&
      std::all_of(buttons->as_array().begin(), buttons->as_array().end(),
                  [](const json::Value& b) { return b.kind() == json::Value::Kind::String; });
  if (title == nullptr) return reply.reject(app::invalid_argument(message.cmd, "title"));
  if (text == nullptr) return reply.reject(app::invalid_argument(message.cmd, "message"));
  if (kind == std::end(kKinds)) return reply.reject(app::invalid_argument(message.cmd, "kind"));
  if (!two_labels) return reply.reject(app::invalid_argument(message.cmd, "buttons"));
  // Exactly two string labels are required. The second is the answer when the box is closed
  // another way: buttons ["Oui","Non"] closed with Escape resolves "Non".
  std::vector<std::string> labels{buttons->as_array()[0].as_string(), buttons->as_array()[1].as_string()};
  std::string cancel = labels[1];
  shell::show_message_box(*title, *text, kind->second, labels,
                          [reply = std::move(reply), cancel](std::optional<std::string> label) mutable {
                            reply.resolve(json::write_string(label.value_or(cancel)));
                          });
}

void PageBridge::State::deliver(const std::string& event, const std::string& payload_json) {
  // Counted by the pass page benchmark (SPDLOG_LEVEL=info,vorlix_drive_lib::bridge=trace).
  logf(LogLevel::Trace, kLogTarget, "événement {} vers la page", event);
  // Each matching subscription gets its own call, with typed arguments in a GVariant dictionary.
  // The payload travels as a string for the page to parse, and the script does nothing if
  // __vorlixDeliver is absent.
  for (const Subscription& s : subscriptions) {
    if (s.event != event) continue;
    GVariantDict args;
    g_variant_dict_init(&args, nullptr);
    g_variant_dict_insert(&args, "handler", "t", s.handler);
    g_variant_dict_insert(&args, "event", "s", event.c_str());
    g_variant_dict_insert(&args, "id", "t", s.id);
    g_variant_dict_insert(&args, "payload", "s", payload_json.c_str());
    // Fire-and-forget: no cancellable and no callback, so script errors are not seen here.
    webkit_web_view_call_async_javascript_function(
        view, "if (window.__vorlixDeliver) window.__vorlixDeliver(handler, event, id, payload);", -1,
        g_variant_dict_end(&args), nullptr, nullptr, nullptr, nullptr, nullptr);
  }
}

PageBridge::PageBridge(WebKitWebView* view, app::CommandRouter router)
    : state_(std::make_shared<State>()) {
  // The bridge keeps its own reference so the destructor can still reach the view and its content
  // manager.
  state_->view = WEBKIT_WEB_VIEW(g_object_ref(view));
  state_->router = std::move(router);
  WebKitUserContentManager* manager = webkit_web_view_get_user_content_manager(view);
  webkit_user_content_manager_register_script_message_handler_with_reply(manager, "vorlix", nullptr);
  state_->message_handler = g_signal_connect(
      manager, "script-message-with-reply-received::vorlix",
      G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
        static_cast<State*>(data)->receive(value, reply);
        // Returning TRUE tells WebKit this handler takes charge of the reply, which is answered
        // through the channel built in receive.
        return gboolean(TRUE);
      }),
      state_.get());
  // A new document starts with no subscription: handler ids of the old one
  // mean nothing there.
  state_->load_handler = g_signal_connect(view, "load-changed",
                                          G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer data) {
                                            // A committed load means a new document has replaced
                                            // the old one.
                                            if (event == WEBKIT_LOAD_COMMITTED)
                                              static_cast<State*>(data)->subscriptions.clear();
                                          }),
                                          state_.get());
}

// Disconnecting both handlers first ensures neither runs again against state being torn down.
// Posted emit tasks then find the weak pointer expired.
PageBridge::~PageBridge() {
  WebKitUserContentManager* manager = webkit_web_view_get_user_content_manager(state_->view);
  g_signal_handler_disconnect(manager, state_->message_handler);
  g_signal_handler_disconnect(state_->view, state_->load_handler);
  webkit_user_content_manager_unregister_script_message_handler(manager, "vorlix");
  state_->subscriptions.clear();
  g_object_unref(state_->view);
}

// Always goes through the main loop, even from the main thread, so events from one thread are
// delivered in emit order. Events emitted after the bridge is destroyed are dropped.
void PageBridge::emit(std::string event, std::string payload_json) {
  post_to_main([weak = std::weak_ptr<State>(state_), event = std::move(event),
                payload = std::move(payload_json)] {
    if (auto state = weak.lock()) state->deliver(event, payload);
  });
}

}  // namespace vorlix::shell
