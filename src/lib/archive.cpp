/*
 * Finds, checks and prepares the folder the archive lives in, and grants it to ctx.fs_scope.
 * ensure_archive_root tries the caller's folder and falls back to detect_archive_root, which
 * reuses a VELORA folder on a data disk, else creates one, and turns to the user's own folders
 * when there is no data disk. Each way to success goes through prepare_archive_root; a root found
 * by detection is then recorded with remember_prepared_archive_root. grant_archive_dir only checks
 * and grants, and creates nothing.
 */
#include "lib/archive.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include <fmt/format.h>

#include "base/unique_fd.h"
#include "lib/fs_scope.h"
#include "lib/log.h"
#include "lib/picked_folders.h"
#include "lib/workspace_files.h"
#include "platform/platform.h"

namespace quorix {

namespace fs = std::filesystem;

namespace {

constexpr const char* kArchiveFolderName = "VELORA";
constexpr const char* kProbeName = ".__write_probe";

// Writes "ok" to the probe file, never through a symlink; the system's error text on failure.
Outcome<void> write_probe(const fs::path& root) {
  const fs::path probe = root / kProbeName;
  HeldFd fd(::open(probe.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!fd) return Outcome<void>::fail(system_error_text(errno));
  ssize_t n;
  // A signal that arrives before anything is written is no sign of an unwritable folder, so the
  // write is repeated.
  do {
    n = ::write(fd.get(), "ok", 2);
  } while (n < 0 && errno == EINTR);
  // A one-byte write sets no errno, so EIO stands for it. The error is saved before reset(), whose
  // close may overwrite errno.
  int err = n == 2 ? 0 : (n < 0 ? errno : EIO);
  fd.reset();
  if (err) return Outcome<void>::fail(system_error_text(err));
  return Outcome<void>::ok();
}

void remove_probe(const fs::path& root) { ::unlink((root / kProbeName).c_str()); }

// A mount point: on another device than its parent folder.
bool is_mount_point(const fs::path& p) {
  // The root is its own parent, so the device comparison below would say no for it.
  if (p == p.root_path()) return true;
  struct stat self {
  }, parent{};
  if (::stat(p.c_str(), &self) != 0 || ::stat(p.parent_path().c_str(), &parent) != 0) return false;
  return self.st_dev != parent.st_dev;
}

// Used for the wording of messages only; "/" stands in when no platform or no system disk is
// known.
std::string system_disk_name(CommandContext& ctx) {
  if (ctx.platform) {
    for (const auto& d : ctx.platform->local_disks())
      if (d.is_system) return d.mount_point.string();
  }
  return "/";
}

}  // namespace

void grant_folder(CommandContext& ctx, const fs::path& folder) {
  if (ctx.fs_scope) ctx.fs_scope->allow_directory(folder, true);
}

// Expects a path that has been through resolved_path: it is compared with other resolved paths,
// and a different spelling of the same folder would slip by. The first rule that applies gives the
// error text.
Outcome<void> check_usable_folder(const CommandContext& ctx, const fs::path& normalized) {
  using R = Outcome<void>;
  // With a disk mounted at /mnt/data, /mnt/data itself is refused here, while /mnt/data/VELORA on
  // the same disk passes on to the next tests.
  if (normalized == normalized.root_path() || is_mount_point(normalized))
    return R::fail("不能使用文件系统的根目录");
  if (auto home = resolved_path(ctx.dirs.home); home && *home == normalized)
    return R::fail("不能使用主目录本身");
  if (platform::is_system_folder(normalized)) return R::fail("不能使用系统目录");
  if (is_program_folder(normalized, ctx.dirs)) return R::fail("不能使用存放程序的目录");
  const fs::path own[] = {ctx.dirs.app_config, ctx.dirs.app_data, ctx.dirs.app_local_data,
                          ctx.dirs.app_cache,  ctx.dirs.app_log,  ctx.dirs.webview_data,
                          ctx.dirs.app_state};
  for (const auto& o : own) {
    // A folder that is unset, or below cannot be resolved, has nothing to compare with and refuses
    // nothing.
    if (o.empty()) continue;
    auto n = resolved_path(o);
    if (!n) continue;
    // Inside one of them, or a parent that would take it along.
    if (path_within(normalized, *n) || path_within(*n, normalized))
      return R::fail("不能使用应用自身的数据目录");
  }
  return R::ok();
}

// Being picked or prepared does not lift the refusals of check_usable_folder, which come first.
// The answer is the resolved path, so callers act on the folder that was checked and not on the
// text they were given.
Outcome<fs::path> trusted_archive_folder(const CommandContext& ctx, const std::string& trimmed) {
  using R = Outcome<fs::path>;
  const fs::path raw(trimmed);
  if (!raw.is_absolute()) return R::fail("不是绝对路径");
  auto normalized = resolved_path(raw);
  if (!normalized) return R::fail("无法解析路径");
  if (auto usable = check_usable_folder(ctx, *normalized); !usable) return R::fail(usable.error);
  if (!is_picked_folder(ctx.dirs, *normalized) && !is_prepared_archive_root(ctx.dirs, *normalized))
    return R::fail("不是在文件夹对话框中选择的目录，也不是自动准备的归档目录");
  return R::ok(*normalized);
}

// Can be run again on a prepared root, since create_directories takes existing folders as success.
// The probe comes before the subfolders, so an unwritable root is reported as such and gets none
// of them.
Outcome<void> prepare_archive_root(CommandContext& ctx, const fs::path& root) {
  using R = Outcome<void>;
  std::error_code ec;
  fs::create_directories(root, ec);
  if (ec) return R::fail(fmt::format("创建目录失败: {}", system_error_text(ec)));
  if (auto probed = write_probe(root); !probed)
    return R::fail(fmt::format("目录不可写: {}", probed.error));
  remove_probe(root);
  for (const char* sub : {"小说", "视频", "素材", "案例库"}) {
    fs::create_directories(root / sub, ec);
    if (ec) return R::fail(fmt::format("创建子目录失败: {}", system_error_text(ec)));
  }
  // Granted last, so a failure above leaves the scope as it was.
  grant_folder(ctx, resolved_path(root).value_or(root));
  return R::ok();
}

namespace {

// A machine with no data disk: VELORA in the user's own space, the videos folder first, then the
// home folder. A VELORA that leads out of the folder it is in is not taken.
CommandResult archive_root_in_home(CommandContext& ctx) {
  // Stands as the reason when neither folder is known and the loop does not run.
  std::string last_reason = "找不到用户主目录";
  std::vector<fs::path> bases;
  if (!ctx.dirs.video.empty()) bases.push_back(ctx.dirs.video);
  if (!ctx.dirs.home.empty()) bases.push_back(ctx.dirs.home);
  for (const auto& base : bases) {
    const fs::path root = base / kArchiveFolderName;
    std::error_code ec;
    // The videos folder may not exist yet. An error here is judged below, together with the two
    // resolutions.
    fs::create_directories(base, ec);
    auto resolved_base = resolved_path(base);
    auto resolved_root = resolved_path(root);
    if (ec || !resolved_base || !resolved_root) {
      last_reason = fmt::format("{} 无法使用", base.string());
      continue;
    }
    // If VELORA is a link to /srv/x, the first test refuses it; the second refuses a link back to
    // the base folder itself.
    if (!path_within(*resolved_root, *resolved_base) || *resolved_root == *resolved_base) {
      last_reason = fmt::format("{} 指向了 {} 以外的位置", root.string(), base.string());
      continue;
    }
    if (auto usable = check_usable_folder(ctx, *resolved_root); !usable) {
      last_reason = fmt::format("{}：{}", root.string(), usable.error);
      continue;
    }
    if (auto prepared = prepare_archive_root(ctx, root); !prepared) {
      last_reason = fmt::format("{} 创建失败：{}", root.string(), prepared.error);
      continue;
    }
    // Recorded only after preparation succeeded, so a folder that failed is not remembered as an
    // archive root.
    remember_prepared_archive_root(ctx.dirs, root);
    QLOG_INFO("没有 {} 盘以外的数据盘，归档目录建在用户目录: {}", system_disk_name(ctx),
              root.string());
    return CommandResult::success(root.string());
  }
  return CommandResult::failure(
      fmt::format("没有检测到 {} 盘以外的可用磁盘，用户目录里也无法创建：{}", system_disk_name(ctx),
                  last_reason));
}

}  // namespace

CommandResult detect_archive_root(CommandContext& ctx) {
  std::vector<platform::Disk> disks;
  if (ctx.platform) {
    for (auto& d : ctx.platform->local_disks())
      if (!d.is_system) disks.push_back(std::move(d));
  }
  // The user's folders are tried only when there is no data disk at all. If data disks exist but
  // are full or unwritable, the answer is a failure instead.
  if (disks.empty()) return archive_root_in_home(ctx);
  // Disks in the order of their mount points, then most free space first.
  std::sort(disks.begin(), disks.end(), [](const auto& a, const auto& b) {
    return a.mount_point.native() < b.mount_point.native();
  });
  // The stable sort keeps the mount-point order among equals: with 5 GB free on both /mnt/a and
  // /mnt/b, /mnt/a comes first.
  std::stable_sort(disks.begin(), disks.end(),
                   [](const auto& a, const auto& b) { return a.free_bytes > b.free_bytes; });

  // The folder must stay on its disk: a VELORA that is a symlink elsewhere is not taken.
  auto stays_on_disk = [](const platform::Disk& d, const fs::path& root) {
    auto r = resolved_path(root);
    auto m = resolved_path(d.mount_point);
    return r && m && path_within(*r, *m) && *r != *m;
  };

  // An existing VELORA wins over free space, and the minimum is not applied to it: a disk with 200
  // MB left that has the folder is taken before an empty one with 500 GB.
  for (const auto& d : disks) {
    const fs::path root = d.mount_point / kArchiveFolderName;
    std::error_code ec;
    if (!fs::is_directory(root, ec) || !stays_on_disk(d, root)) continue;
    // Unlike in the second pass, a failure ends the search: going on could start a new archive on
    // another disk and leave the existing folder behind.
    if (auto prepared = prepare_archive_root(ctx, root); !prepared)
      return CommandResult::failure(prepared.error);
    remember_prepared_archive_root(ctx.dirs, root);
    QLOG_INFO("归档目录复用: {}", root.string());
    return CommandResult::success(root.string());
  }

  std::string last_reason;
  for (const auto& d : disks) {
    const std::string name = d.mount_point.string();
    // Disks come with the most free space first, so once one is too small the rest are too, and
    // the reason reported names the last of them.
    if (d.free_bytes < kArchiveMinFreeBytes) {
      last_reason = fmt::format("{} 盘剩余空间不足 1GB，已跳过", name);
      continue;
    }
    const fs::path root = d.mount_point / kArchiveFolderName;
    std::error_code ec;
    // symlink_status looks at the link itself, so a VELORA link whose target is gone counts as
    // present and is still checked for staying on the disk.
    if (fs::exists(fs::symlink_status(root, ec)) && !stays_on_disk(d, root)) {
      last_reason = fmt::format("{} 盘创建失败：{}", name, "VELORA 指向了磁盘以外的位置");
      continue;
    }
    if (auto prepared = prepare_archive_root(ctx, root); !prepared) {
      last_reason = fmt::format("{} 盘创建失败：{}", name, prepared.error);
      continue;
    }
    remember_prepared_archive_root(ctx.dirs, root);
    QLOG_INFO("归档目录已创建: {}（{} 盘剩余 {} 字节）", root.string(), name, d.free_bytes);
    return CommandResult::success(root.string());
  }
  // Never empty here: there is at least one disk, and each way past one sets the reason.
  return CommandResult::failure(last_reason);
}

CommandResult ensure_archive_root(CommandContext& ctx, const std::optional<std::string>& current) {
  if (!current) return detect_archive_root(ctx);
  const std::string trimmed = trim_text(*current);
  if (trimmed.empty()) return detect_archive_root(ctx);
  // The shared way out for a folder that cannot be kept: the caller gets detection's answer, not
  // an error about the old folder.
  auto given_up = [&] {
    QLOG_INFO("归档目录已失效，改为自动挑选数据盘: {}", *current);
    return detect_archive_root(ctx);
  };
  const fs::path raw(trimmed);
  if (!raw.is_absolute()) {
    QLOG_INFO("归档目录不可用: 不是绝对路径: {}", trimmed);
    return given_up();
  }
  // The root of the file system itself is never kept; any folder below it may be, on the
  // system disk too (a machine may have no other disk).
  auto normalized = resolved_path(raw);
  if (!normalized || *normalized == normalized->root_path()) return given_up();
  std::error_code ec;
  if (!fs::is_directory(*normalized, ec)) return given_up();
  // A folder that is no longer the one picked or prepared (moved, restored from a copy, on a
  // disk mounted anew) is refused like one that is gone: detection answers.
  auto root = trusted_archive_folder(ctx, trimmed);
  if (!root) {
    QLOG_INFO("归档目录不可用: {}: {}", root.error, trimmed);
    return given_up();
  }
  // Probed here although prepare_archive_root probes again: an unwritable folder leads to
  // detection, whereas a failure in the preparation below is returned as an error.
  if (!write_probe(*root)) return given_up();
  remove_probe(*root);
  if (auto prepared = prepare_archive_root(ctx, *root); !prepared)
    return CommandResult::failure(prepared.error);
  QLOG_INFO("归档目录沿用: {}", trimmed);
  // Answers with the caller's own spelling, though the work was done on the resolved path, so a
  // path through a symlink comes back as it was given.
  return CommandResult::success(trimmed);
}

CommandResult grant_archive_dir(CommandContext& ctx, const std::string& path) {
  const std::string trimmed = trim_text(path);
  if (trimmed.empty()) return CommandResult::failure("目录路径为空");
  auto folder = trusted_archive_folder(ctx, trimmed);
  if (!folder)
    return CommandResult::failure(fmt::format("目录授权失败: {}: {}", folder.error, trimmed));
  // The resolved folder is granted, the same one the checks were made on.
  grant_folder(ctx, *folder);
  QLOG_INFO("归档目录已授权: {}", trimmed);
  return CommandResult::success(nullptr);
}

}  // namespace quorix
