// The shell's plug-in commands as one table: each row names the plug-in and the command the page
// calls (window.__QUORIX__.plugin(plugin, command, args)), the thread it runs on and its body.
// The bridge reads a granted call's row to start it on that thread; a command is added with one
// row. Which commands the page may call at all is the permission set's (check_plugin_permission).
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/command.h"
#include "shell/plugins/plugin_window.h"

namespace quorix::shell {

class WorkerPlugins;

enum class PluginThread {
  // The GTK thread, inside the message's signal: the answer is the reply itself.
  Reply,
  // The GTK thread, from the main loop after the signal (a dialog runs a loop of its own).
  Dialog,
  // The bridge's worker, one call at a time in call order.
  Worker,
  // Started on the worker in call order, answered once its work ended (on a thread of its own).
  Started,
};

// What a plug-in body can reach. Worker and Started bodies reach only `worker` and `ctx`; Reply
// and Dialog bodies run on the GTK thread and reach the window too, through its engine-neutral
// interface.
struct PluginHost {
  WorkerPlugins* worker = nullptr;
  PluginWindow* window = nullptr;
  EventSink* events = nullptr;
  const CommandContext* ctx = nullptr;
};

// A body answering at once (every thread but Started).
using PluginBody = std::function<CommandResult(PluginHost&, const Args&)>;
// A Started body: it answers through `reply`, exactly once, now or later; it reads its arguments
// itself.
using PluginStart = std::function<void(PluginHost&, Json args, ReplyFn reply)>;

struct PluginSpec {
  std::string plugin;
  std::string command;
  PluginThread thread = PluginThread::Worker;
  PluginBody body;    // all but Started
  PluginStart start;  // Started
};

class PluginRegistry {
 public:
  void add(std::string plugin, std::string command, PluginThread thread, PluginBody body);
  void add_started(std::string plugin, std::string command, PluginStart start);
  const PluginSpec* find(std::string_view plugin, std::string_view command) const;
  // "plugin:command" of every row, as the permission set names them.
  std::vector<std::string> names() const;

 private:
  std::vector<PluginSpec> specs_;
};

// Each part of the shell adds its rows here.
void register_fs_plugins(PluginRegistry& r);        // plugins_fs.cpp: "fs", "path", "resources"
void register_download_plugins(PluginRegistry& r);  // plugins_download.cpp: "fs.download", ...
void register_system_plugins(PluginRegistry& r);    // plugins_system.cpp: "os", "log", "shell",
                                                    // "app", "dialog"
void register_window_plugins(PluginRegistry& r);    // plugins_window.cpp: "window", "webview",
                                                    // "event"

const PluginRegistry& plugin_table();

// "plugin {p} has no command {c}": a granted command without a row.
std::string no_plugin_command_text(std::string_view plugin, std::string_view command);

// Runs a row that answers at once (not Started) with the call's arguments: a bad argument is
// answered with the shell's argument text, another failure of the body with
// "{plugin}.{command}: {reason}".
CommandResult run_plugin_body(const PluginSpec& spec, PluginHost& host, Json args);

}  // namespace quorix::shell
