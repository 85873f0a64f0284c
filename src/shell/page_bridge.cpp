#include "shell/page_bridge.h"

#include <fmt/format.h>
#include <gtk/gtk.h>

#include "lib/log.h"
#include "shell/dialogs.h"
#include "shell/webkit_shell.h"

namespace quorix::shell {

namespace {

// A call's answer made at once, in the signal that brought the message: the value is made in the
// message's own context and handed over there; nothing of the engine is kept past the signal.
void reply_now(JSCValue* message, WebKitScriptMessageReply* reply, const std::string& text) {
  JSCValue* v = jsc_value_new_string(jsc_value_get_context(message), text.c_str());
  webkit_script_message_reply_return_value(reply, v);
  g_object_unref(v);
}

// The reply to a call that is answered later, through the view (null: the page waits for it).
void reply_later(JSCValue* message, WebKitScriptMessageReply* reply) {
  JSCValue* v = jsc_value_new_null(jsc_value_get_context(message));
  webkit_script_message_reply_return_value(reply, v);
  g_object_unref(v);
}

// Hands an answer to the bridge script's handler, which settles the call `id` of the page load
// tagged `page` with `text` (a reply_text); a page of another load ignores it.
constexpr const char* kAnswerFunction =
    "window.__QUORIX_REPLY__ && window.__QUORIX_REPLY__(page, id, text);";

}  // namespace

PageBridge::PageBridge(PageBridgeEnv env) : env_(std::move(env)) {}

void PageBridge::attach(WebKitUserContentManager* ucm) {
  g_signal_connect(
      ucm,
      (std::string("script-message-with-reply-received::") + std::string(kMessageHandler)).c_str(),
      G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* v, WebKitScriptMessageReply* reply,
                     gpointer self) -> gboolean {
        static_cast<PageBridge*>(self)->on_message(v, reply);
        return TRUE;
      }),
      this);
  webkit_user_content_manager_register_script_message_handler_with_reply(
      ucm, std::string(kMessageHandler).c_str(), nullptr);
}

// The text is an argument of a fixed function of the page, not a part of a script: nothing of it
// is read as code, and a large answer is not lexed as a literal (which took three times as long
// as the reading itself).
void PageBridge::answer(const PageCall& call, const CommandResult& r) {
  post_to_main([this, call, text = reply_text(r)] {
    WebKitWebView* view = env_.view();
    if (!view || env_.page_stopped()) return;
    GVariantBuilder args;
    g_variant_builder_init(&args, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&args, "{sv}", "page", g_variant_new_string(call.page.c_str()));
    g_variant_builder_add(&args, "{sv}", "id", g_variant_new_double(static_cast<double>(call.id)));
    g_variant_builder_add(&args, "{sv}", "text", g_variant_new_string(text.c_str()));
    webkit_web_view_call_async_javascript_function(view, kAnswerFunction, -1,
                                                   g_variant_builder_end(&args), nullptr, nullptr,
                                                   nullptr, nullptr, nullptr);
  });
}

ReplyFn PageBridge::answer_later(PageCall call) {
  return [this, call = std::move(call)](CommandResult r) { answer(call, r); };
}

void PageBridge::on_message(JSCValue* value, WebKitScriptMessageReply* reply) {
  Json message;
  if (jsc_value_is_string(value)) {
    char* s = jsc_value_to_string(value);
    auto parsed = parse_bridge_text(s);
    g_free(s);
    if (!parsed) {
      QLOG_WARN("拒绝页面调用: {}", parsed.error);
      reply_now(value, reply, reply_text(CommandResult::failure(parsed.error)));
      return;
    }
    message = std::move(*parsed);
  } else {
    const std::string not_text = fmt::format("{} (not a text)", kNotJsonText);
    QLOG_WARN("拒绝页面调用: {}", not_text);
    reply_now(value, reply, reply_text(CommandResult::failure(not_text)));
    return;
  }
  WebKitWebView* view = env_.view();
  const char* uri = view ? webkit_web_view_get_uri(view) : nullptr;
  auto call = accept_bridge_message(std::move(message), env_.token, uri ? uri : "");
  if (!call) {
    QLOG_WARN("拒绝页面调用: {}", call.error);
    reply_now(value, reply, reply_text(CommandResult::failure(call.error)));
    return;
  }
  if (call->kind == BridgeCall::Kind::Plugin) {
    if (auto granted =
            check_plugin_permission(*env_.permissions, kMainLabel, call->plugin, call->command);
        !granted) {
      QLOG_WARN("拒绝插件调用: {}", granted.error);
      reply_now(value, reply, reply_text(CommandResult::failure(granted.error)));
      return;
    }
    if (plugin_runs_on_main_thread(call->plugin) && call->plugin != "dialog") {
      reply_now(value, reply, reply_text(main_plugin(call->plugin, call->command, call->args)));
      return;
    }
  }
  reply_later(value, reply);
  start_call(std::move(*call));
}

void PageBridge::start_call(BridgeCall call) {
  PageCall to{std::move(call.page), call.id};
  if (call.kind == BridgeCall::Kind::Invoke) {
    // In-call commands run here one at a time, in call order; task commands are moved on to
    // the pool by the dispatcher at once.
    env_.worker->post([this, call = std::move(call), done = answer_later(std::move(to))]() mutable {
      dispatch_or_reject(call.command, call.args, *env_.ctx, done);
    });
    return;
  }
  if (call.plugin == "dialog") {
    // Dialogs run their own loop; start them outside the signal handler.
    post_to_main([this, call = std::move(call), to = std::move(to)] {
      answer(to, run_dialog(call.command, call.args, GTK_WINDOW(env_.window->window), *env_.ctx));
    });
    return;
  }
  if (call.plugin == "fs" && call.command == "download") {
    // A download runs on a thread of its own and answers when it ended; it is started on the
    // worker, in order with the "fs.open" that gave its file.
    env_.worker->post([this, call = std::move(call), done = answer_later(std::move(to))]() mutable {
      env_.plugins->download(std::move(call.args), std::move(done));
    });
    return;
  }
  env_.worker->post([this, call = std::move(call), done = answer_later(std::move(to))]() mutable {
    done(env_.plugins->call(call.plugin, call.command, std::move(call.args)));
  });
}

CommandResult PageBridge::main_plugin(const std::string& plugin, const std::string& c,
                                      const Json& args) {
  return main_thread_plugin(plugin, c, args, *env_.window, env_.view(), *env_.events);
}

}  // namespace quorix::shell
