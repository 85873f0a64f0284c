// The run function: the application context is built on a thread with an 8 MiB stack, the log
// facility is installed, the window "main" is created with its web view on the embedded front
// end, the start-up hook runs, and the GTK event loop takes the main thread for good.
#include "shell/run.h"

#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <exception>
#include <optional>
#include <string>

#include <gtk/gtk.h>

#include "lib/app_context.h"
#include "lib/log.h"
#include "platform/process.h"
#include "shell/webkit_shell.h"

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

}  // namespace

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

  if (!gtk_init_check(nullptr, nullptr)) {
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
  gtk_main();
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(0);
}

}  // namespace quorix::shell
