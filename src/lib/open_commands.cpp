/*
 * Carries out the requests that open a link, a video or a folder on the desktop and that focus the
 * window. Each handler checks its argument, hands over to ctx.platform or ctx.window, either of
 * which may be null, and answers with a CommandResult. Links and folders go out through
 * shell_open, whereas a video is offered to the known players first, then to the system's handler.
 * The folder requests end in reveal_directory, and of these only reveal_dir asks the access scope
 * beforehand.
 */
#include "lib/open_commands.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <fstream>
#include <initializer_list>
#include <thread>

#include <fmt/format.h>

#include "lib/fs_scope.h"
#include "lib/log.h"
#include "lib/works.h"
#include "lib/workspace_files.h"
#include "platform/platform.h"

namespace quorix {

namespace fs = std::filesystem;

Outcome<void> shell_open(CommandContext& ctx, const std::string& target) {
  if (!ctx.platform)
    return Outcome<void>::fail(
        fmt::format("系统没有可用的打开方式（xdg-open={}）: {}", 127, target));
  return ctx.platform->open_with_system(target);
}

// Both the extension and the content must fit: a script named "clip.mp4" is refused, and so is a
// real MP4 named "clip.sh".
bool is_video_file(const fs::path& p) {
  static const char* const kExtensions[] = {".mp4", ".m4v",  ".mov", ".mkv", ".webm", ".avi",
                                            ".flv", ".wmv",  ".asf", ".ts",  ".m2ts", ".mts",
                                            ".mpg", ".mpeg", ".3gp", ".3g2", ".ogv"};
  std::string ext = p.extension().string();
  // Lower case lets ".MP4" match. The lambda takes unsigned char because tolower is undefined for
  // negative values.
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return std::tolower(c); });
  if (std::none_of(std::begin(kExtensions), std::end(kExtensions),
                   [&](const char* e) { return ext == e; }))
    return false;
  std::ifstream in(p, std::ios::binary);
  // Long enough for the furthest test below, h[196], which needs 197 bytes read.
  std::array<unsigned char, 200> h{};
  in.read(reinterpret_cast<char*>(h.data()), h.size());
  // A file that cannot be opened gives 0 here, so every test below fails and the answer is no.
  const std::streamsize n = in.gcount();
  auto at = [&](std::size_t off, const char* magic, std::size_t len) {
    // Compares only bytes really read; the rest of `h` is zero filling and must not count as
    // content.
    return static_cast<std::size_t>(n) >= off + len && std::memcmp(h.data() + off, magic, len) == 0;
  };
  auto starts_with_bytes = [&](std::initializer_list<unsigned char> magic) {
    return static_cast<std::size_t>(n) >= magic.size() &&
           std::equal(magic.begin(), magic.end(), h.begin());
  };
  return at(4, "ftyp", 4) ||  // MP4, MOV, M4V, 3GP
         at(4, "moov", 4) || at(4, "mdat", 4) || at(4, "wide", 4) || at(4, "free", 4) ||
         at(0, "\x1A\x45\xDF\xA3", 4) ||                  // Matroska, WebM
         (at(0, "RIFF", 4) && at(8, "AVI ", 4)) ||        // AVI
         at(0, "FLV", 3) ||                               // FLV
         at(0, "\x30\x26\xB2\x75\x8E\x66\xCF\x11", 8) ||  // ASF, WMV
         starts_with_bytes({0x00, 0x00, 0x01, 0xBA}) ||   // MPEG program stream
         starts_with_bytes({0x00, 0x00, 0x01, 0xB3}) ||   // MPEG video
         at(0, "OggS", 4) ||                              // Ogg
         (n >= 189 && h[0] == 0x47 && h[188] == 0x47) ||  // MPEG transport stream
         (n >= 197 && h[4] == 0x47 && h[196] == 0x47);    // M2TS (4-byte time code first)
}

CommandResult open_url(CommandContext& ctx, const std::string& url) {
  const std::string trimmed = trim_text(url);
  if (trimmed.rfind("http://", 0) != 0 && trimmed.rfind("https://", 0) != 0)
    return CommandResult::failure(fmt::format("只允许打开 http/https 链接: {}", url));
  if (auto opened = shell_open(ctx, trimmed); !opened) return CommandResult::failure(opened.error);
  QLOG_INFO("已用系统浏览器打开: {}", trimmed);
  return CommandResult::success(trimmed);
}

// Tries the players in the platform's order, then the system's handler, and last opens the
// containing folder. Exceptions thrown on the way, by path handling for instance, become a failure
// result.
CommandResult open_file(CommandContext& ctx, const std::string& path) {
  try {
    std::error_code ec;
    const fs::path file(path);
    // With an error code given, a missing or unreachable file yields false instead of an
    // exception.
    if (!fs::is_regular_file(file, ec))
      return CommandResult::failure(fmt::format("文件不存在: {}", path));
    // Only a video goes to a player or to the desktop's handler: never a script, a launcher or
    // any other file the handler would run.
    if (!is_video_file(file))
      return CommandResult::failure(fmt::format("只能打开视频文件: {}", path));
    // An absolute path, so that no player reads the name as one of its options.
    const fs::path absolute = fs::absolute(file, ec).lexically_normal();
    if (ctx.platform) {
      for (const auto& player : ctx.platform->video_players()) {
        auto process = ctx.platform->start_detached(player.executable, {absolute.string()});
        if (!process) {
          QLOG_WARN("{} 启动失败: {}，继续试下一个", player.label, process.error);
          continue;
        }
        // A successful start says little, as a broken player may quit at once. The calling thread
        // waits kPlayerGrace for each player that started.
        std::this_thread::sleep_for(kPlayerGrace);
        auto ended = (*process)->has_exited();
        // Only a known exit moves on to the next player; when the state cannot be told, the player
        // counts as running.
        if (ended && *ended) {
          QLOG_WARN("{} 启动后立刻退出，本机不可用，继续试下一个", player.label);
          continue;
        }
        QLOG_INFO("已用 {} 打开成片: {}", player.label, path);
        return CommandResult::success(player.label);
      }
    }
    // The desktop's handler counts only once it has really taken the file.
    const Outcome<void> opened = ctx.platform
                                     ? ctx.platform->open_file_with_system(absolute.string())
                                     : Outcome<void>::fail("没有系统打开方式");
    if (opened) {
      QLOG_INFO("已交给系统默认程序打开: {}", path);
      return CommandResult::success("系统默认播放器");
    }
    QLOG_WARN("系统默认程序没有打开成片: {}", opened.error);
    // The request still ends as a failure after this fallback, since no video was played.
    const fs::path folder = absolute.parent_path();
    QLOG_WARN("没有可用的视频播放器，改为打开所在目录: {}", folder.string());
    (void)shell_open(ctx, folder.string());
    return CommandResult::failure("本机没有找到可用的视频播放器，已为你打开成片所在文件夹");
  } catch (const std::exception& e) {
    return CommandResult::failure(fmt::format("打开成片失败: {}", e.what()));
  }
}

// Accepts a folder, or a file whose folder is then meant. It does not consult ctx.fs_scope;
// reveal_dir does so before calling here.
CommandResult reveal_directory(CommandContext& ctx, const std::string& path) {
  fs::path target(path);
  std::error_code ec;
  if (fs::is_regular_file(target, ec)) {
    target = target.parent_path();
    // A bare "clip.mp4" has no parent part, and an empty path names no folder to open.
    if (target.empty()) return CommandResult::failure(fmt::format("无法定位所在目录: {}", path));
  }
  if (!fs::is_directory(target, ec))
    return CommandResult::failure(fmt::format("目录不存在: {}", path));
  if (auto opened = shell_open(ctx, target.string()); !opened)
    return CommandResult::failure(opened.error);
  QLOG_INFO("已打开目录: {}", target.string());
  return CommandResult::success(target.string());
}

CommandResult reveal_dir(CommandContext& ctx, const std::string& path) {
  fs::path target(path);
  std::error_code ec;
  if (fs::is_regular_file(target, ec)) target = target.parent_path();
  // The folder that is checked is the one that opens: resolved once, its links followed.
  auto folder = resolved_path(target);
  // Without a scope object nothing is allowed. An unresolved path, a missing scope and a refusal
  // all give the same message.
  if (!folder || !ctx.fs_scope || !ctx.fs_scope->is_allowed(*folder)) {
    QLOG_WARN("拒绝打开访问范围之外的目录: {}", path);
    return CommandResult::failure(fmt::format("只能打开程序可访问的文件夹: {}", path));
  }
  // Comes after the scope check, so whether a folder exists is told only for paths inside the
  // scope.
  if (!fs::is_directory(*folder, ec))
    return CommandResult::failure(fmt::format("目录不存在: {}", path));
  return reveal_directory(ctx, folder->string());
}

CommandResult reveal_workspace(CommandContext& ctx) {
  // Takes no path from the caller, so unlike reveal_dir it goes on without a scope check.
  auto dir = workspace_dir(ctx.dirs);
  if (!dir) return CommandResult::failure(dir.error);
  return reveal_directory(ctx, dir->string());
}

CommandResult flash_window(CommandContext& ctx) {
  if (!ctx.window) return CommandResult::failure("没有可以聚焦的窗口");
  if (auto focused = ctx.window->focus(); !focused) return CommandResult::failure(focused.error);
  // Success here carries no value, hence the null.
  return CommandResult::success(nullptr);
}

}  // namespace quorix
