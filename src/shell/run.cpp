// The run function: the application context is built on a thread with an 8 MiB stack, the log
// facility is installed, the window "main" is created with its web view on the embedded front
// end, the start-up hook runs, and the GTK event loop takes the main thread for good.
#include "shell/run.h"

#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <optional>
#include <sstream>
#include <string>

#include "lib/app_context.h"
#include "lib/log.h"
#include "platform/process.h"
#include "shell/window/main_loop.h"
#include "shell/window/webkit_shell.h"

namespace quorix::shell {

namespace {

struct ContextJob {
  std::optional<AppContext> ctx;
  std::string error;
};

void* build_context_thread(void* arg) {
  auto* job = static_cast<ContextJob*>(arg);
  try {
    job->ctx = build_app_context();
  } catch (const std::exception& e) {
    job->error = e.what();
  }
  return nullptr;
}

bool is_socket(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

// Whether an executable file `name` is in one of the absolute folders of `path_list`.
bool on_path(const std::string& path_list, const std::string& name) {
  std::istringstream folders(path_list);
  std::string folder;
  while (std::getline(folders, folder, ':')) {
    if (folder.empty() || folder[0] != '/') continue;
    const std::string file = folder.append("/").append(name);
    struct stat st {};
    if (::stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(file.c_str(), X_OK) == 0)
      return true;
  }
  return false;
}

std::optional<std::string> environment_value(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  return v ? std::optional<std::string>(v) : std::nullopt;
}

}  // namespace

std::optional<std::string> fallback_settings_backend(
    const std::function<std::optional<std::string>(const std::string&)>& env) {
  if (env("GSETTINGS_BACKEND")) return std::nullopt;
  if (auto address = env("DBUS_SESSION_BUS_ADDRESS"); address && !address->empty())
    return std::nullopt;
  if (auto runtime = env("XDG_RUNTIME_DIR");
      runtime && !runtime->empty() && is_socket(*runtime + "/bus"))
    return std::nullopt;
  if (on_path(env("PATH").value_or(""), "dbus-launch")) return std::nullopt;
  return "memory";
}

int run(const RunOptions& options) {
  // A long edit holds one open input per item while it renders.
  platform::raise_open_files_limit();
  ContextJob job;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 8 * 1024 * 1024);
  pthread_t th;
  if (int rc = pthread_create(&th, &attr, build_context_thread, &job); rc != 0) {
    std::fprintf(stderr, "unable to create thread with 8MiB stack: %s\n", std::strerror(rc));
    return 1;
  }
  pthread_attr_destroy(&attr);
  pthread_join(th, nullptr);
  if (!job.ctx) {
    std::fprintf(stderr, "%s\n", job.error.c_str());
    return 1;
  }
  log::init(app_log_settings(*job.ctx));

  // Before GTK: the file chooser reads and writes its settings through GLib's.
  const auto backend = fallback_settings_backend(environment_value);
  if (backend) ::setenv("GSETTINGS_BACKEND", backend->c_str(), 1);

  if (!open_display()) {
    std::fprintf(stderr, "%s 应用启动失败: 无法连接图形显示\n", std::string(kShellName).c_str());
    return 1;
  }
  // The shell lives until the process ends: tasks still running when the window closes are
  // abandoned with it, so nothing may be torn down underneath them.
  auto* shell = new WebKitShell(std::move(*job.ctx), options);
  if (auto started = shell->start(); !started) {
    std::fprintf(stderr, "%s\n", started.error.c_str());
    std::fflush(stdout);
    _exit(1);
  }
  // After the start-up lines, which come first in the log.
  if (backend)
    QLOG_INFO("没有会话总线，界面设置只在本次运行中保留（GSETTINGS_BACKEND={}）", *backend);
  run_main_loop();
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(0);
}

}  // namespace quorix::shell
