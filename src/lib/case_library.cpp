/*
 * Keeps text documents below the user's archive folder: one case library, and one file per edit
 * project. Commands turn the page's root into two paths, a resolved one for file operations and
 * the trimmed one for answers and messages, and check that the folder below has not left the root
 * through a symlink. Writes create the folder, check where it leads, grant it to the page and only
 * then replace the file. Reads answer null when the document is absent, so a missing file is not
 * an error.
 */
#include "lib/case_library.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include <fmt/format.h>

#include "lib/archive.h"
#include "lib/log.h"
#include "lib/workspace_files.h"

namespace quorix {

namespace fs = std::filesystem;

namespace {

constexpr const char* kCaseFolder = "案例库";
constexpr const char* kCaseFile = "cases.json";
constexpr const char* kEditFolder = "剪辑";
constexpr const char* kEditFile = "edit.json";
constexpr std::size_t kMaxProjectName = 60;
// The most a case library or an edit project may hold, as a work: a file far larger (one put
// into the archive folder by hand, say) would be read whole into memory and sent to the page.
constexpr std::size_t kMaxDocumentBytes = std::size_t{64} << 20;

// Shifting back by 20 turns 67108864 bytes into the 64 shown. A text of exactly that size is still
// accepted.
std::string too_large_text() { return fmt::format("内容超过 {} MB", kMaxDocumentBytes >> 20); }

// The archive root the page passed: trimmed, and only a folder the user picked or detection
// prepared. `display` is the trimmed root, which the answers are built from.
struct Root {
  std::string display;
  fs::path real;  // resolved, for every file operation
};

// An empty root gets its own message; a refused one carries the reason together with the path as
// the page gave it.
Outcome<Root> archive_root(const CommandContext& ctx, const std::string& root) {
  using R = Outcome<Root>;
  Root r;
  r.display = trim_text(root);
  if (r.display.empty()) return R::fail("还没有可用的归档目录");
  auto real = trusted_archive_folder(ctx, r.display);
  if (!real) return R::fail(fmt::format("归档目录不可用: {}: {}", real.error, r.display));
  r.real = *real;
  return R::ok(std::move(r));
}

// A folder below the root must not lead out of it through a symlink.
bool stays_inside(const fs::path& folder, const fs::path& root) {
  // A folder that cannot be resolved counts as outside.
  auto f = resolved_path(folder);
  return f && path_within(*f, root);
}

std::string outside_text(const fs::path& folder) {
  return fmt::format("归档目录不可用: 子目录指向归档目录以外: {}", folder.string());
}

// A regular file itself (a symlink counts as absent).
bool is_plain_file(const fs::path& p) {
  struct stat st {};
  // lstat looks at the link itself; stat would follow it and let a link to a file elsewhere pass.
  return ::lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

Outcome<std::string> read_text(const fs::path& p) {
  auto text = read_regular_file(p, kMaxDocumentBytes);
  // Invalid bytes would be replaced when the answer is sent, and the page could then save the
  // altered text back, so they are refused here.
  if (text && !is_valid_utf8(*text)) return Outcome<std::string>::fail("文件不是有效的 UTF-8 文本");
  return text;
}

struct Project {
  Root root;
  std::string name;
  fs::path real_folder;   // <real root>/剪辑/<name>
  fs::path shown_folder;  // <trimmed root>/剪辑/<name>
};

// The name is checked before a path is built from it: joining an absolute name would discard the
// root, and ".." would climb out of the folder. With root "/data/a", free of symlinks, and name "
// demo ", both paths are /data/a/剪辑/demo.
Outcome<Project> edit_project_file(const CommandContext& ctx, const std::string& root,
                                   const std::string& name) {
  using R = Outcome<Project>;
  const std::string trimmed = trim_text(name);
  if (auto named = check_edit_project_name(trimmed); !named) return R::fail(named.error);
  auto r = archive_root(ctx, root);
  if (!r) return R::fail(r.error);
  Project p{*r, trimmed, r->real / kEditFolder / trimmed,
            fs::path(r->display) / kEditFolder / trimmed};
  if (!stays_inside(p.real_folder, r->real)) return R::fail(outside_text(p.shown_folder));
  return R::ok(std::move(p));
}

}  // namespace

Outcome<void> check_edit_project_name(const std::string& name) {
  using R = Outcome<void>;
  if (name.empty()) return R::fail("工程名不能为空");
  // The limit counts code points, not bytes: even 60 characters of four bytes each make 240 bytes,
  // within the usual 255-byte limit of a file name.
  const auto cps = code_points(name);
  if (cps.size() > kMaxProjectName)
    return R::fail(fmt::format("工程名太长（最多 {} 个字）", kMaxProjectName));
  // Stands before the leading-dot rule, which would also catch these two, so that they get their
  // own message.
  if (name == "." || name == "..") return R::fail("工程名不合法");
  for (char32_t c : cps) {
    if (c < 0x20 || c == U'"' || c == U'*' || c == U'/' || c == U':' || c == U'<' || c == U'>' ||
        c == U'?' || c == U'\\' || c == U'|')
      return R::fail(fmt::format("工程名不能含 `{}`", utf8_of(c)));
  }
  if (name[0] == '.') return R::fail("工程名不能以点开头");
  return R::ok();
}

CommandResult read_case_library(CommandContext& ctx, const std::string& root) {
  auto r = archive_root(ctx, root);
  if (!r) return CommandResult::failure(r.error);
  const fs::path folder = r->real / kCaseFolder;
  const fs::path file = folder / kCaseFile;
  // Null tells the page that there is no library yet, while an empty file answers an empty string.
  if (!is_plain_file(file)) return CommandResult::success(nullptr);
  if (!stays_inside(folder, r->real))
    return CommandResult::failure(outside_text(fs::path(r->display) / kCaseFolder));
  auto text = read_text(file);
  if (!text) return CommandResult::failure(fmt::format("读取本地案例库失败: {}", text.error));
  return CommandResult::success(std::move(*text));
}

CommandResult write_case_library(CommandContext& ctx, const std::string& root,
                                 const std::string& content) {
  auto r = archive_root(ctx, root);
  if (!r) return CommandResult::failure(r.error);
  // What is saved can be read again.
  if (content.size() > kMaxDocumentBytes)
    return CommandResult::failure(fmt::format("写入案例库失败: {}", too_large_text()));
  const fs::path folder = r->real / kCaseFolder;
  const fs::path shown = fs::path(r->display) / kCaseFolder;
  std::error_code ec;
  // Succeeds without change when the folder already exists, even as a link to another folder, so
  // the check of where it leads has to follow.
  fs::create_directories(folder, ec);
  if (ec)
    return CommandResult::failure(fmt::format("创建案例库目录失败: {}", system_error_text(ec)));
  if (!stays_inside(folder, r->real)) return CommandResult::failure(outside_text(shown));
  // Comes after the check, so a folder outside the root is not granted, and before the write, so
  // the grant remains even if the write fails.
  grant_folder(ctx, resolved_path(folder).value_or(folder));
  if (auto wrote = replace_file_contents(folder / kCaseFile, content); !wrote) {
    if (wrote.error.step == ReplaceFailure::Step::WriteTemp)
      return CommandResult::failure(fmt::format("写入案例库失败: {}", wrote.error.text));
    return CommandResult::failure(fmt::format("保存案例库失败: {}", wrote.error.text));
  }
  return CommandResult::success((shown / kCaseFile).string());
}

CommandResult save_edit_project(CommandContext& ctx, const std::string& root,
                                const std::string& name, const std::string& content) {
  auto p = edit_project_file(ctx, root, name);
  if (!p) return CommandResult::failure(p.error);
  if (content.size() > kMaxDocumentBytes)
    return CommandResult::failure(fmt::format("写入剪辑工程失败: {}", too_large_text()));
  std::error_code ec;
  fs::create_directories(p->real_folder, ec);
  if (ec) return CommandResult::failure(fmt::format("创建工程目录失败: {}", system_error_text(ec)));
  // edit_project_file made this check before the folder was created; it is repeated on what is
  // there now, since the grant and the write both use it.
  if (!stays_inside(p->real_folder, p->root.real))
    return CommandResult::failure(outside_text(p->shown_folder));
  grant_folder(ctx, resolved_path(p->real_folder).value_or(p->real_folder));
  if (auto wrote = replace_file_contents(p->real_folder / kEditFile, content); !wrote) {
    if (wrote.error.step == ReplaceFailure::Step::WriteTemp)
      return CommandResult::failure(fmt::format("写入剪辑工程失败: {}", wrote.error.text));
    return CommandResult::failure(fmt::format("保存剪辑工程失败: {}", wrote.error.text));
  }
  const std::string shown = (p->shown_folder / kEditFile).string();
  QLOG_INFO("剪辑工程已保存: {}", shown);
  return CommandResult::success(shown);
}

CommandResult load_edit_project(CommandContext& ctx, const std::string& root,
                                const std::string& name) {
  auto p = edit_project_file(ctx, root, name);
  if (!p) return CommandResult::failure(p.error);
  const fs::path file = p->real_folder / kEditFile;
  // A symlink or a folder named edit.json also answers null here.
  if (!is_plain_file(file)) return CommandResult::success(nullptr);
  auto text = read_text(file);
  if (!text) return CommandResult::failure(fmt::format("读取剪辑工程失败: {}", text.error));
  return CommandResult::success(std::move(*text));
}

CommandResult list_edit_projects(CommandContext& ctx, const std::string& root) {
  // With no root chosen there is nothing to list, so this answers an empty array where the other
  // commands fail.
  if (trim_text(root).empty()) return CommandResult::success(OJson::array());
  auto r = archive_root(ctx, root);
  if (!r) return CommandResult::failure(r.error);
  const fs::path folder = r->real / kEditFolder;
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) return CommandResult::success(OJson::array());
  if (!stays_inside(folder, r->real))
    return CommandResult::failure(outside_text(fs::path(r->display) / kEditFolder));
  fs::directory_iterator it(folder, ec);
  if (ec) return CommandResult::failure(fmt::format("读取剪辑目录失败: {}", system_error_text(ec)));
  struct Entry {
    OJson item;
    std::uint64_t mtime;
  };
  std::vector<Entry> entries;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;  // an entry that cannot be read ends nothing but itself
    const fs::path& dir = it->path();
    struct stat ds {};
    // Linked folders are skipped, not followed, so the listing stays below the root; stray files
    // drop out here too.
    if (::lstat(dir.c_str(), &ds) != 0 || !S_ISDIR(ds.st_mode)) continue;
    const fs::path file = dir / kEditFile;
    struct stat fst {};
    if (::lstat(file.c_str(), &fst) != 0 || !S_ISREG(fst.st_mode)) continue;
    // Whole seconds. A time before 1970 is negative and would wrap to a huge unsigned number,
    // putting the project first, so it becomes 0.
    const std::uint64_t mtime =
        fst.st_mtim.tv_sec > 0 ? static_cast<std::uint64_t>(fst.st_mtim.tv_sec) : 0;
    const std::string name = dir.filename().string();
    OJson item = OJson::object();
    item["name"] = name;
    item["path"] = (fs::path(r->display) / kEditFolder / name / kEditFile).string();
    item["mtime"] = mtime;
    entries.push_back({std::move(item), mtime});
  }
  // Newest first; projects with the same second keep the order in which the directory gave them.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const Entry& a, const Entry& b) { return a.mtime > b.mtime; });
  OJson out = OJson::array();
  for (auto& e : entries) out.push_back(std::move(e.item));
  return CommandResult::success(std::move(out));
}

CommandResult delete_edit_project(CommandContext& ctx, const std::string& root,
                                  const std::string& name) {
  auto p = edit_project_file(ctx, root, name);
  if (!p) return CommandResult::failure(p.error);
  const fs::path file = p->real_folder / kEditFile;
  // unlink removes a symlink itself, not its target. An already missing file counts as deleted, so
  // repeating the call succeeds; the folder is then left as it is.
  if (::unlink(file.c_str()) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return CommandResult::success(nullptr);
    return CommandResult::failure(fmt::format("删除工程失败: {}", system_error_text(errno)));
  }
  ::rmdir(p->real_folder.c_str());  // only when empty
  QLOG_INFO("剪辑工程已删除: {}", p->shown_folder.string());
  return CommandResult::success(nullptr);
}

}  // namespace quorix
