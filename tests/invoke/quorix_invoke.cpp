// quorix-invoke [--folder DIR]... COMMAND ['JSON-ARGS' | -]
// Runs one command through the real dispatcher with the user's folders (HOME, XDG_*): prints the
// JSON answer on stdout and exits 0, or prints the error text on stdout and exits 1. Events go
// to stderr as one JSON line each ({"event":..., "payload":...}); log records go to stderr and
// to the log file. Each --folder names a folder the render commands may read and write for
// this run, as if it had been picked in the folder dialog (nothing is remembered). The service
// origin, the one local web address ffmpeg may read from, is QUORIX_API_BASE as the program's.
// "-" reads the arguments from stdin, for those longer than one command-line argument may be.
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <iterator>
#include <mutex>
#include <string_view>
#include <vector>

#include "lib/app_context.h"
#include "lib/command.h"
#include "lib/fs_scope.h"
#include "lib/log.h"
#include "lib/task_pool.h"
#include "platform/platform.h"
#include "platform/process.h"

namespace {

class StderrEvents : public quorix::EventSink {
 public:
  void emit(std::string_view event, const quorix::OJson& payload) override {
    quorix::OJson line = quorix::OJson::object();
    line["event"] = event;
    line["payload"] = payload;
    std::lock_guard lock(mutex_);
    std::string text = quorix::dump_compact(line);
    text.push_back('\n');
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
  }

 private:
  std::mutex mutex_;
};

std::filesystem::path exe_dir() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::path() : p.parent_path();
}

}  // namespace

int main(int argc, char** argv) {
  // As the program: a long edit holds one open input per item while it renders.
  quorix::platform::raise_open_files_limit();
  std::vector<std::filesystem::path> folders;
  int at = 1;
  while (at + 1 < argc && std::string_view(argv[at]) == "--folder") {
    std::filesystem::path folder(argv[at + 1]);
    if (!folder.is_absolute()) {
      std::fprintf(stderr, "quorix-invoke: --folder needs an absolute path: %s\n", argv[at + 1]);
      return 2;
    }
    folders.push_back(folder);
    at += 2;
  }
  if (argc - at < 1 || argc - at > 2) {
    std::fprintf(stderr, "usage: quorix-invoke [--folder DIR]... COMMAND ['JSON-ARGS' | -]\n");
    return 2;
  }
  const char* command = argv[at];
  quorix::Json args = quorix::Json::object();
  if (argc - at == 2) {
    // Read by the page bridge's rule: a text nested past its depth is refused before it is read.
    const std::string text = std::string_view(argv[at + 1]) == "-"
                                 ? std::string(std::istreambuf_iterator<char>(std::cin), {})
                                 : std::string(argv[at + 1]);
    bool too_deep = false;
    auto parsed = quorix::parse_call_text(text, &too_deep);
    if (!parsed) {
      std::fprintf(stderr, "quorix-invoke: the arguments %s: %s\n",
                   too_deep ? "are refused" : "are not JSON", parsed.error.c_str());
      return 2;
    }
    args = std::move(*parsed);
  }
  std::optional<quorix::AppContext> app;
  try {
    app = quorix::build_app_context();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "quorix-invoke: %s\n", e.what());
    return 2;
  }
  quorix::log::init(quorix::app_log_settings(*app, quorix::log::ConsoleStream::Stderr));

  quorix::FsScope scope(app->permissions.fs_allow, app->permissions.fs_deny, app->dirs);
  StderrEvents events;
  auto platform = quorix::platform::make_system_platform();
  quorix::CommandContext ctx;
  ctx.dirs = app->dirs;
  ctx.fs_scope = &scope;
  ctx.events = &events;
  ctx.platform = platform.get();
  ctx.exe_dir = exe_dir();
  ctx.resource_dir = ctx.exe_dir;
  ctx.caller_folders = std::move(folders);
  if (const char* base = std::getenv("QUORIX_API_BASE"))
    ctx.service_origin = [origin = std::string(base)] { return origin; };

  std::mutex m;
  std::condition_variable cv;
  std::optional<quorix::CommandResult> result;
  quorix::dispatch_or_reject(command, args, ctx, [&](quorix::CommandResult r) {
    std::lock_guard lock(m);
    result = std::move(r);
    cv.notify_all();
  });
  {
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return result.has_value(); });
  }
  quorix::wait_for_blocking_tasks();
  std::string out = result->ok ? quorix::dump_compact(result->value) : result->error;
  out.push_back('\n');
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
  return result->ok ? 0 : 1;
}
