/*
 * Keeps the table of plug-in commands and runs its rows, and holds the files and downloads that
 * belong to the current page. A worker call looks up its row, wraps the JSON arguments and runs
 * the body, whose exceptions become failure answers. Open files sit in a map under one mutex,
 * downloads in a set under another; a page change empties the first and cancels the second.
 */
#include "shell/plugins/plugins.h"

#include <unistd.h>

#include <exception>

#include <fmt/format.h>

namespace quorix::shell {

void PluginRegistry::add(std::string plugin, std::string command, PluginThread thread,
                         PluginBody body) {
  specs_.push_back({std::move(plugin), std::move(command), thread, std::move(body), {}});
}

void PluginRegistry::add_started(std::string plugin, std::string command, PluginStart start) {
  specs_.push_back(
      {std::move(plugin), std::move(command), PluginThread::Started, {}, std::move(start)});
}

const PluginSpec* PluginRegistry::find(std::string_view plugin, std::string_view command) const {
  // Duplicates are not refused on adding, so the first row wins. The pointer stays good only while
  // no row is added, since growth may move the rows.
  for (const auto& s : specs_)
    if (s.plugin == plugin && s.command == command) return &s;
  return nullptr;
}

std::vector<std::string> PluginRegistry::names() const {
  std::vector<std::string> out;
  out.reserve(specs_.size());
  for (const auto& s : specs_) out.push_back(s.plugin + ":" + s.command);
  return out;
}

const PluginRegistry& plugin_table() {
  // Built once, on first use, even when several threads ask together; read-only afterwards, so
  // lookups need no lock.
  static const PluginRegistry table = [] {
    PluginRegistry r;
    register_fs_plugins(r);
    register_download_plugins(r);
    register_system_plugins(r);
    register_window_plugins(r);
    return r;
  }();
  return table;
}

std::string no_plugin_command_text(std::string_view plugin, std::string_view command) {
  return fmt::format("plugin {} has no command {}", plugin, command);
}

CommandResult run_plugin_body(const PluginSpec& spec, PluginHost& host, Json args) {
  try {
    // Arguments that are not an object count as none given.
    const Args a(spec.command, args.is_object() ? std::move(args) : Json::object());
    return spec.body(host, a);
  } catch (const ArgError& e) {
    return CommandResult::failure(invalid_args_text(e.key(), spec.command, e.reason()));
  } catch (const std::exception& e) {
    return CommandResult::failure(fmt::format("{}.{}: {}", spec.plugin, spec.command, e.what()));
  }
}

WorkerPlugins::WorkerPlugins(PluginEnv env)
    : downloads_(std::make_unique<Downloads>()), env_(std::move(env)) {}
// As the first member, downloads_ would otherwise go last; resetting it here waits for the
// download threads while the other members still exist.
WorkerPlugins::~WorkerPlugins() { downloads_.reset(); }

CommandResult WorkerPlugins::call(std::string_view plugin, std::string_view command, Json args) {
  const PluginSpec* spec = plugin_table().find(plugin, command);
  // A row of another thread is refused like a missing one: the host built below has no window,
  // events or context.
  if (!spec || spec->thread != PluginThread::Worker)
    return CommandResult::failure(no_plugin_command_text(plugin, command));
  PluginHost host;
  host.worker = this;
  return run_plugin_body(*spec, host, std::move(args));
}

CommandResult WorkerPlugins::add_resource(std::unique_ptr<Resource> r) {
  std::lock_guard lock(mutex_);
  if (resources_.size() >= kMaxOpenResources)
    return CommandResult::failure(
        fmt::format("too many open files: at most {} at once", kMaxOpenResources));
  // The counter is not reset by end_page, so an old page's id 3 does not name the new page's file.
  std::uint32_t rid = next_rid_++;
  resources_[rid] = std::move(r);
  return CommandResult::success(rid);
}

std::size_t WorkerPlugins::end_page() {
  std::size_t closed = 0;
  {
    std::lock_guard lock(mutex_);
    closed = resources_.size();
    resources_.clear();
  }
  // A download writes through a descriptor of its own; cancelled, it removes the file it made.
  std::lock_guard lock(downloads_->mutex);
  for (GCancellable* c : downloads_->all) g_cancellable_cancel(c);
  return closed;
}

}  // namespace quorix::shell
