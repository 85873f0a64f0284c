// The page's end of the bridge inside the window: the handler of the page's messages, which
// checks each call and starts it on the thread it runs on, and the answers sent back to the
// page's bridge script once a call ran.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include <webkit2/webkit2.h>

#include "lib/app_config.h"
#include "lib/command.h"
#include "shell/bridge/bridge.h"
#include "shell/plugins/plugin_table.h"
#include "shell/plugins/plugin_window.h"
#include "shell/plugins/plugins.h"

namespace quorix::shell {

// What the bridge reaches of the window that made it; all of it outlives the bridge.
struct PageBridgeEnv {
  const PermissionSet* permissions = nullptr;
  std::string token;  // this launch's token, which every message carries
  SerialWorker* worker = nullptr;
  CommandContext* ctx = nullptr;
  WorkerPlugins* plugins = nullptr;
  PluginWindow* window = nullptr;
  EventSink* events = nullptr;
  // The view the page runs in: null before it is made and after the window is gone.
  std::function<WebKitWebView*()> view;
  // Whether the window gave the page up (it shows that the page stopped): nothing more is sent.
  std::function<bool()> page_stopped;
};

class PageBridge {
 public:
  explicit PageBridge(PageBridgeEnv env);

  // Handles the page's messages to the bridge on `ucm` (the message handler is registered).
  void attach(WebKitUserContentManager* ucm);

  // The page's message is read to text here and answered before the signal returns: a refusal
  // or a main-thread plug-in's answer in the reply itself, any other call later, by its number.
  void on_message(JSCValue* value, WebKitScriptMessageReply* reply);

 private:
  // Which call of which page load an answer is for.
  struct PageCall {
    std::string page;
    std::uint64_t id = 0;
  };

  // A call answered through the view once it ran.
  void start_call(BridgeCall call);
  // Answers to the page, as text, from any thread.
  void answer(const PageCall& call, const CommandResult& r);
  ReplyFn answer_later(PageCall call);
  // What a plug-in row reaches on the GTK thread, and on the worker (no window, view or events).
  PluginHost host() const;
  PluginHost worker_host() const;

  PageBridgeEnv env_;
};

}  // namespace quorix::shell
