#include "platform/linux/bridge.hpp"

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/linux/window.hpp"

namespace pebblet::gtk {
namespace {

constexpr const char* kHandlerName = "pebblet";

// Injected at document start into the app's own top-level page. It keeps its own copies of the
// functions it relies on, so the page's later changes to globals cannot alter a call, and every
// failure reaches the caller as a plain string, or as {message, code} when the host gave the
// failure a kind code; never an Error object.
constexpr const char* kBridgeScript = R"js((() => {
  'use strict';
  const handlers = window.webkit && window.webkit.messageHandlers;
  const handler = handlers && handlers.pebblet;
  if (!handler || typeof handler.postMessage !== 'function') return;
  const post = handler.postMessage.bind(handler);
  const parse = JSON.parse;
  const stringify = JSON.stringify;
  const encode = encodeURIComponent;
  const hasOwn = Object.prototype.hasOwnProperty;
  const freeze = Object.freeze;
  const unreadable = 'the host sent an unreadable answer';
  const asText = (e) =>
    e !== null && typeof e === 'object' && 'message' in e ? String(e.message) : String(e);

  const send = (message) => {
    let sent;
    try {
      // Sent as JSON text: the host reads exactly what JSON.stringify gives, keys in order.
      sent = post(stringify(message));
    } catch (e) {
      return Promise.reject(asText(e));
    }
    return Promise.resolve(sent).then(
      (answer) => {
        let reply;
        try {
          reply = parse(answer);
        } catch (e) {
          throw unreadable;
        }
        if (reply !== null && typeof reply === 'object') {
          if (hasOwn.call(reply, 'ok')) return reply.ok;
          if (typeof reply.error === 'string') {
            // A failure with a kind code rejects with both; one without stays a plain string.
            if (typeof reply.kind === 'string') throw freeze({ message: reply.error, code: reply.kind });
            throw reply.error;
          }
        }
        throw unreadable;
      },
      (e) => {
        throw asText(e);
      });
  };
  const shell = (op, args) => send({ kind: 'shell', op, args });

  // Host-to-page events: the host calls __PEBBLET_EVENT__(name, payload as JSON text); each
  // listener of that name gets the parsed payload. A listener that throws does not keep the
  // others from their event; its error is reported on its own.
  const listeners = new Map();
  const defer = setTimeout;
  const listen = (name, callback) => {
    if (typeof name !== 'string' || typeof callback !== 'function') {
      throw 'listen: needs an event name and a function';
    }
    let entries = listeners.get(name);
    if (!entries) {
      entries = new Set();
      listeners.set(name, entries);
    }
    // Each subscription its own entry, so that one function listening twice is two listeners.
    const entry = (payload) => callback(payload);
    entries.add(entry);
    return () => {
      entries.delete(entry);
    };
  };
  const deliver = (name, text) => {
    const entries = listeners.get(name);
    if (!entries || entries.size === 0) return;
    let payload;
    try {
      payload = parse(text);
    } catch (e) {
      return;
    }
    for (const entry of Array.from(entries)) {
      try {
        entry(payload);
      } catch (e) {
        defer(() => {
          throw e;
        });
      }
    }
  };

  const api = freeze({
    invoke: (cmd, args) => send({ kind: 'invoke', cmd, args }),
    window: freeze({
      setAlwaysOnTop: (on) => shell('setAlwaysOnTop', { on }),
      startDragging: () => shell('startDragging', {}),
      close: () => shell('close', {}),
    }),
    dialog: freeze({
      open: (options) => shell('dialogOpen', { options: options === undefined ? {} : options }),
    }),
    opener: freeze({
      openUrl: (url) => shell('openUrl', { url }),
    }),
    listen,
    convertFileSrc: (path) => 'asset://localhost/' + encode(String(path)),
    // What the shell knows of the drawing the page will get: WebGL hides the real renderer.
    render: freeze({ software: SOFTWARE_RENDERING }),
  });
  Object.defineProperty(window, '__PEBBLET__', {
    value: api,
    writable: false,
    enumerable: false,
    configurable: false,
  });
  Object.defineProperty(window, '__PEBBLET_EVENT__', {
    value: deliver,
    writable: false,
    enumerable: false,
    configurable: false,
  });
})();
)js";

using ReplyPtr = CPtr<WebKitScriptMessageReply, webkit_script_message_reply_unref>;

bool on_main_thread() {
  return g_main_context_is_owner(g_main_context_default()) != FALSE;
}

// One page call waiting for its answer. The WebKit reply may only be touched on the main thread,
// and the page must get exactly one answer: a call that is dropped unanswered is answered with
// an error rather than left pending forever.
class PendingCall {
 public:
  PendingCall(WebKitScriptMessageReply* reply, JSCContext* context)
      : reply_(webkit_script_message_reply_ref(reply)),
        context_(static_cast<JSCContext*>(g_object_ref(context))) {}

  ~PendingCall() {
    if (!answered_ && reply_) {
      auto finish = [reply = reply_.release(), context = context_.release()]() {
        ReplyPtr r(reply);
        GObjectPtr<JSCContext> c(context);
        send(r.get(), c.get(), error_text("the command ended without an answer"));
      };
      if (on_main_thread()) {
        finish();
      } else {
        post_to_main(std::move(finish));
      }
    } else if (!on_main_thread()) {
      // Give the references back where WebKit expects it.
      post_to_main([reply = reply_.release(), context = context_.release()]() {
        ReplyPtr r(reply);
        GObjectPtr<JSCContext> c(context);
      });
    }
  }
  PendingCall(const PendingCall&) = delete;
  PendingCall& operator=(const PendingCall&) = delete;

  // Main thread only.
  void answer(const CommandOutcome& outcome) {
    if (answered_) return;
    answered_ = true;
    Json payload = Json::object();
    if (outcome) {
      payload["ok"] = *outcome;
    } else {
      payload["error"] = outcome.error().text;
      if (!outcome.error().code.empty()) payload["kind"] = outcome.error().code;
    }
    send(reply_.get(), context_.get(), dump_compact(payload));
  }

  static std::string error_text(const std::string& text) {
    Json payload = Json::object();
    payload["error"] = text;
    return dump_compact(payload);
  }

 private:
  static void send(WebKitScriptMessageReply* reply, JSCContext* context, const std::string& text) {
    GObjectPtr<JSCValue> value = adopt(jsc_value_new_string(context, text.c_str()));
    webkit_script_message_reply_return_value(reply, value.get());
  }

  ReplyPtr reply_;
  GObjectPtr<JSCContext> context_;
  bool answered_ = false;
};

// The reply function handed to commands: may be called from any thread, answers on the main one.
CommandReply make_reply(std::shared_ptr<PendingCall> call) {
  return [call = std::move(call)](CommandOutcome outcome) {
    if (on_main_thread()) {
      call->answer(outcome);
      return;
    }
    post_to_main([call, outcome = std::move(outcome)]() { call->answer(outcome); });
  };
}

// The text under `key`, when the call has one.
std::optional<std::string> string_field(const Json& message, const char* key) {
  auto it = message.find(key);
  if (it == message.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

Expected<Json, std::string> read_args(const Json& message, const char* what) {
  auto it = message.find("args");
  if (it == message.end()) return Json::object();
  if (!it->is_object()) {
    return Unexpected(std::string("invalid arguments for ") + what + ": expected an object, got " +
                      describe_json(*it));
  }
  return *it;
}

Expected<bool, std::string> read_flag(const Json& args, const char* key, const char* op) {
  auto it = args.find(key);
  if (it == args.end() || !it->is_boolean()) {
    return Unexpected(std::string(op) + ": " + key + " must be true or false");
  }
  return it->get<bool>();
}

CommandOutcome done(Expected<void, std::string> result) {
  if (!result) return Unexpected(std::move(result.error()));
  return Json(nullptr);
}

// Window operations the page calls directly (not through the command table).
void run_shell_op(ShellWindow& window, const std::string& op, const Json& args,
                  const CommandReply& reply) {
  if (op == "setAlwaysOnTop") {
    auto on = read_flag(args, "on", "window.setAlwaysOnTop");
    if (!on) return reply(Unexpected(on.error()));
    return reply(done(window.set_always_on_top(*on)));
  }
  if (op == "startDragging") return reply(done(window.start_dragging()));
  if (op == "close") return reply(done(window.close()));
  if (op == "dialogOpen") {
    auto it = args.find("options");
    const Json options = it == args.end() ? Json::object() : *it;
    window.open_file_dialog(options, [reply](Expected<Json, std::string> chosen) {
      if (!chosen) return reply(Unexpected(std::move(chosen).error()));
      reply(std::move(*chosen));
    });
    return;
  }
  if (op == "openUrl") {
    auto it = args.find("url");
    if (it == args.end() || !it->is_string()) {
      return reply(Unexpected(std::string("opener.openUrl: url must be a string")));
    }
    open_external(it->get<std::string>(),
                  [reply](Expected<void, std::string> opened) { reply(done(std::move(opened))); });
    return;
  }
  reply(Unexpected("unknown window operation \"" + op + "\""));
}

}  // namespace

Bridge::Bridge(ShellWindow& window, WebKitUserContentManager* manager, bool software_rendering)
    : window_(window), manager_(static_cast<WebKitUserContentManager*>(g_object_ref(manager))) {
  const gchar* const allow[] = {"pebblet://localhost/*", nullptr};
  std::string source = kBridgeScript;
  static constexpr std::string_view kFlag = "SOFTWARE_RENDERING";
  source.replace(source.find(kFlag), kFlag.size(), software_rendering ? "true" : "false");
  using ScriptPtr = CPtr<WebKitUserScript, webkit_user_script_unref>;
  ScriptPtr script(webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                          WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow,
                                          nullptr));
  webkit_user_content_manager_add_script(manager_.get(), script.get());
  webkit_user_content_manager_register_script_message_handler_with_reply(manager_.get(),
                                                                         kHandlerName, nullptr);
  g_signal_connect(manager_.get(), "script-message-with-reply-received::pebblet",
                   G_CALLBACK(on_message), this);
}

Bridge::~Bridge() {
  g_signal_handlers_disconnect_by_data(manager_.get(), this);
  webkit_user_content_manager_unregister_script_message_handler(manager_.get(), kHandlerName);
}

void Bridge::serve(CommandHandler handler) {
  handler_ = std::move(handler);
}

gboolean Bridge::on_message(WebKitUserContentManager*, JSCValue* message,
                            WebKitScriptMessageReply* reply, gpointer data) {
  auto* self = static_cast<Bridge*>(data);
  auto call = std::make_shared<PendingCall>(reply, jsc_value_get_context(message));
  const CommandReply answer = make_reply(call);
  auto refuse = [&](std::string text) { answer(Unexpected(std::move(text))); };

  // Only the app's own page may call; anything else the view might show gets a refusal.
  if (!self->window_.on_app_origin()) {
    refuse("calls are only accepted from the app's own page");
    return TRUE;
  }
  if (!self->handler_) {
    refuse("the host is not ready to serve calls");
    return TRUE;
  }
  // The injected script sends JSON text; any other value is read as JSON too.
  GCharPtr text(jsc_value_is_string(message) ? jsc_value_to_string(message)
                                             : jsc_value_to_json(message, 0));
  auto parsed = text ? parse_json_strict(text.get()) : Expected<Json, std::string>(Json());
  if (!parsed || !parsed->is_object()) {
    refuse("malformed call: expected an object");
    return TRUE;
  }
  const Json& msg = *parsed;
  auto kind = string_field(msg, "kind");
  if (!kind) {
    refuse("malformed call: no kind");
    return TRUE;
  }

  if (*kind == "invoke") {
    auto name_field = string_field(msg, "cmd");
    if (!name_field) {
      refuse("malformed call: the command name must be a string");
      return TRUE;
    }
    const std::string& name = *name_field;
    auto args = read_args(msg, ("command " + name).c_str());
    if (!args) {
      refuse(args.error());
      return TRUE;
    }
    try {
      self->handler_(name, *args, answer);
    } catch (const std::exception& e) {
      refuse(std::string("command ") + name + " failed: " + e.what());
    }
    return TRUE;
  }
  if (*kind == "shell") {
    auto op = string_field(msg, "op");
    if (!op) {
      refuse("malformed call: the window operation must be a string");
      return TRUE;
    }
    auto args = read_args(msg, op->c_str());
    if (!args) {
      refuse(args.error());
      return TRUE;
    }
    run_shell_op(self->window_, *op, *args, answer);
    return TRUE;
  }
  refuse("malformed call: unknown kind");
  return TRUE;
}

}  // namespace pebblet::gtk
