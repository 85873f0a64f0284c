/*
 * Logs the version and platform, prepares the workspace, clears leftover temporary folders, then
 * titles the main window and fits it to its monitor. The housekeeping comes before the window
 * check, so it runs even when the window is null, and a workspace failure is only logged. The
 * measurements are gathered into one ClampInput, and compute_clamp decides whether the size
 * changes.
 */
#include "shell/startup.h"

#include "lib/app_config.h"
#include "lib/log.h"
#include "lib/picked_folders.h"
#include "lib/works.h"
#include "shell/clamp.h"
#include "video_compose/render_common.h"

namespace quorix::shell {

Outcome<void> on_setup(const AppContext& app, SetupWindow* win) {
  QLOG_INFO("澜川坊 AI 短剧智能体 v{} 启动", app_version());
  QLOG_INFO("运行平台: {} {} | {} {}", kBuildOsFamily, build_arch(), kShellName, shell_version());

  if (auto workspace = workspace_dir(app.dirs)) {
    QLOG_INFO("本地工作区已就绪");
  } else {
    QLOG_WARN("工作区目录初始化失败: {}", workspace.error);
  }
  // Work folders of compositions and edit renders that an earlier run left when it was ended.
  for (const auto& folder : remembered_folders(app.dirs))
    if (const auto n = video_compose::remove_stale_temp_dirs(folder))
      QLOG_INFO("已清理上次运行留下的 {} 个临时目录: {}", n, folder.string());

  if (!win) return Outcome<void>::fail(std::string(kMissingMainWindowText));
  win->set_title(std::string(kFinalTitle));

  auto monitor = win->current_monitor();
  // Without a monitor there is no work area to fit into: the window keeps its size and set-up
  // still succeeds.
  if (!monitor) return Outcome<void>::ok();
  ClampInput in;
  in.work_width = monitor->work_area.width;
  in.work_height = monitor->work_area.height;
  in.scale = win->scale_factor().value_or(monitor->scale);
  auto inner = win->inner_size().value_or(PhysicalSize{});
  auto outer = win->outer_size().value_or(PhysicalSize{});
  in.inner_width = inner.width;
  in.inner_height = inner.height;
  in.outer_width = outer.width;
  in.outer_height = outer.height;

  ClampDecision d = compute_clamp(in);
  if (!d.clamp) return Outcome<void>::ok();
  win->set_min_size(d.min_width, d.min_height);
  win->set_size(d.width, d.height);
  win->center();
  QLOG_INFO("{}", clamp_log_text(d));
  return Outcome<void>::ok();
}

}  // namespace quorix::shell
