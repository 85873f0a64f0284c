// The run function: the application context is built on a thread with an 8 MiB stack, the log
// facility is installed, and the desktop shell takes over the main thread.
#include "shell/run.h"

#include <pthread.h>

#include <cstdio>
#include <cstring>
#include <exception>
#include <optional>
#include <string>

#include <gtk/gtk.h>

#include "lib/app_context.h"
#include "lib/log.h"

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

int run() {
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
    std::fprintf(stderr, "%s 应用启动失败: 无法连接图形显示\n", "quorix-shell");
    return 1;
  }
  return 0;
}

}  // namespace quorix::shell
