#include "shell/window/page_bridge.h"

#include "base/glib_ref.h"
#include "shell/window/main_loop.h"

namespace quorix::shell {

namespace {

// A call's answer made at once, in the signal that brought the message: the value is made in the
// message's own context and handed over there; nothing of the engine is kept past the signal.
void reply_now(JSCValue* message, WebKitScriptMessageReply* reply, const std::string& text) {
  auto v = adopt_gref(jsc_value_new_string(jsc_value_get_context(message), text.c_str()));
  webkit_script_message_reply_return_value(reply, v.get());
}

// The reply to a call that is answered later, through the view (null: the page waits for it).
void reply_later(JSCValue* message, WebKitScriptMessageReply* reply) {
  auto v = adopt_gref(jsc_value_new_null(jsc_value_get_context(message)));
  webkit_script_message_reply_return_value(reply, v.get());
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
  // A text's length is read from the engine's string itself: one far too long is refused before
  // a byte of it is copied out.
  PageMessage message;
  message.is_text = jsc_value_is_string(value);
  if (message.is_text) {
    auto length = adopt_gref(jsc_value_object_get_property(value, "length"));
    const double units = jsc_value_is_number(length.get()) ? jsc_value_to_double(length.get()) : -1;
    message.units = units >= 0 ? static_cast<std::uint64_t>(units) : UINT64_MAX;
    message.text = [value] { return std::string(adopt_gref(jsc_value_to_string(value)).get()); };
  }
  WebKitWebView* view = env_.view();
  const char* uri = view ? webkit_web_view_get_uri(view) : nullptr;
  auto call = read_page_message(message, env_.token, uri ? uri : "", *env_.permissions);
  if (!call) {
    reply_now(value, reply, reply_text(CommandResult::failure(call.error)));
    return;
  }
  if (call->kind == BridgeCall::Kind::Plugin) {
    const PluginSpec* spec = plugin_table().find(call->plugin, call->command);
    if (spec && spec->thread == PluginThread::Reply) {
      PluginHost h = host();
      reply_now(value, reply, reply_text(run_plugin_body(*spec, h, std::move(call->args))));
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
  const PluginSpec* spec = plugin_table().find(call.plugin, call.command);
  if (!spec) {
    // Granted, yet no row: answered in call order like the worker's calls.
    env_.worker->post([call = std::move(call), done = answer_later(std::move(to))] {
      done(CommandResult::failure(no_plugin_command_text(call.plugin, call.command)));
    });
    return;
  }
  switch (spec->thread) {
    case PluginThread::Reply:  // answered in the message's signal
    case PluginThread::Dialog:
      // Dialogs run their own loop; start them outside the signal handler.
      post_to_main([this, spec, args = std::move(call.args), to = std::move(to)]() mutable {
        PluginHost h = host();
        answer(to, run_plugin_body(*spec, h, std::move(args)));
      });
      return;
    case PluginThread::Worker:
      env_.worker->post(
          [this, spec, args = std::move(call.args), done = answer_later(std::move(to))]() mutable {
            PluginHost h = worker_host();
            done(run_plugin_body(*spec, h, std::move(args)));
          });
      return;
    case PluginThread::Started:
      env_.worker->post(
          [this, spec, args = std::move(call.args), done = answer_later(std::move(to))]() mutable {
            PluginHost h = worker_host();
            spec->start(h, std::move(args), std::move(done));
          });
      return;
  }
}

PluginHost PageBridge::host() const {
  PluginHost h = worker_host();
  h.window = env_.window;
  h.events = env_.events;
  return h;
}

PluginHost PageBridge::worker_host() const {
  PluginHost h;
  h.worker = env_.plugins;
  h.ctx = env_.ctx;
  return h;
}

}  // namespace quorix::shell
