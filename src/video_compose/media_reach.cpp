#include "video_compose/media_reach.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include "lib/archive.h"
#include "lib/media_fetch.h"
#include "lib/picked_folders.h"
#include "lib/workspace_files.h"
#include "platform/net_address.h"
#include "quorix_build_info.h"
#include "video_compose/render_common.h"

namespace fs = std::filesystem;

namespace quorix::video_compose {

namespace {

std::string refused_output(const BelowOpened& opened, const std::string& given) {
  if (opened.refusal == BelowRefusal::failed)
    return fmt::format("保存位置无法使用（{}）：{}", opened.system_text, given);
  return fmt::format("保存位置不在归档目录或选择的文件夹之内：{}", given);
}

}  // namespace

MediaReach::MediaReach(const CommandContext& ctx) : ctx_(ctx) {
  for (const auto& entry : remembered_folder_entries(ctx.dirs))
    hold(entry.path, entry.identity, true);
  for (const auto& f : ctx.caller_folders)
    if (auto r = resolved_path(f)) hold(*r, std::nullopt, true);
  for (const auto& f : {ctx.dirs.app_local_data / "media-cache", ctx.dirs.app_data / "media-cache"})
    if (!f.empty())
      if (auto r = resolved_path(f)) hold(*r, std::nullopt, false);
}

void MediaReach::hold(const fs::path& path, const std::optional<FileIdentity>& identity,
                      bool writable) {
  auto held = hold_folder(path, identity);
  if (held) roots_.push_back({std::move(*held), writable});
}

const MediaReach::Root* MediaReach::root_of(const fs::path& resolved, bool write) const {
  for (const auto& r : roots_)
    if ((r.writable || !write) && path_within(resolved, r.folder.path)) return &r;
  return nullptr;
}

Outcome<std::string> MediaReach::output(const std::string& out_dir, const std::string& sub) {
  using R = Outcome<std::string>;
  const std::string t = trim_text(out_dir);
  if (t.empty()) return R::ok(out_dir);
  const fs::path raw(t);
  auto resolved = raw.is_absolute() ? resolved_path(raw) : std::nullopt;
  if (!resolved) return R::fail(fmt::format("保存位置不是有效的绝对路径：{}", t));
  if (auto why = forbidden_folder_reason(ctx_, *resolved))
    return R::fail(fmt::format("不能保存到这里（{}）：{}", *why, t));
  const Root* root = root_of(*resolved, true);
  if (!root) return R::fail(fmt::format("保存位置不在归档目录或选择的文件夹之内：{}", t));
  // Down from the folder held open, one name at a time, none a link. What is not there yet is
  // left to the command to make (a refused request makes nothing).
  BelowOpened at = open_below(root->folder, {});
  fs::path missing;
  for (const auto& name : resolved->lexically_relative(root->folder.path)) {
    if (name.empty() || name == ".") continue;
    if (!missing.empty()) {
      missing /= name;
      continue;
    }
    BelowOpened next = open_folder_below(at.fd.get(), name.string());
    if (next.refusal == BelowRefusal::missing) {
      missing = name;
      continue;
    }
    if (!next) return R::fail(refused_output(next, t));
    at = std::move(next);
  }
  if (missing.empty()) {
    BelowOpened inner = open_folder_below(at.fd.get(), sub);
    if (!inner && inner.refusal != BelowRefusal::missing)
      return R::fail(fmt::format("保存位置里的「{}」不是普通文件夹：{}", sub, t));
    if (inner) folders_.push_back(std::move(inner.fd));
  }
  std::string work = at.fd.proc_path();
  if (!missing.empty()) work = (fs::path(work) / missing).string();
  given_.emplace_back(work, out_dir);
  folders_.push_back(std::move(at.fd));
  return R::ok(std::move(work));
}

Outcome<std::optional<std::string>> MediaReach::source(const std::string& source) {
  using R = Outcome<std::optional<std::string>>;
  const std::string t = trim_text(source);
  if (t.empty()) return R::ok(source);
  if (is_web_address(t)) {
    if (!checked_.count(t)) {
      auto checked = platform::check_web_address(t, service_origin());
      if (!checked) {
        std::string why = ctx_.unconfirmed_base_reason ? ctx_.unconfirmed_base_reason(t) : "";
        return R::fail(
            fmt::format("素材网址不能使用（{}）：{}", why.empty() ? checked.refusal : why, t));
      }
      checked_.emplace(t, std::move(checked));
    }
    return R::ok(source);
  }
  const fs::path raw(t);
  auto resolved = raw.is_absolute() ? resolved_path(raw) : std::nullopt;
  if (!resolved) return R::fail(fmt::format("素材不是有效的绝对路径：{}", t));
  if (auto it = opened_.find(*resolved); it != opened_.end()) return R::ok(it->second.proc_path());
  const Root* root = root_of(*resolved, false);
  if (!root) return R::fail(kSourceOutsideText + t);
  BelowOpened file =
      open_media_below(root->folder, resolved->lexically_relative(root->folder.path));
  if (!file) {
    switch (*file.refusal) {
      case BelowRefusal::missing: return R::ok(std::nullopt);
      case BelowRefusal::linked: {
        // A link that names nothing (a cache entry whose file was removed) is nothing there.
        std::error_code ec;
        if (!fs::exists(*resolved, ec) && !ec) return R::ok(std::nullopt);
        return R::fail(kSourceOutsideText + t);
      }
      case BelowRefusal::not_regular: return R::fail(fmt::format("素材不是普通文件：{}", t));
      case BelowRefusal::not_media:
        return R::fail(fmt::format("素材不是图片、音频或视频文件：{}", t));
      case BelowRefusal::failed:
        return R::fail(fmt::format("素材无法打开（{}）：{}", file.system_text, t));
    }
  }
  std::string name = file.fd.proc_path();
  given_.emplace_back(name, t);
  opened_.emplace(*resolved, std::move(file.fd));
  return R::ok(std::move(name));
}

std::string MediaReach::service_origin() const {
  return ctx_.service_origin ? ctx_.service_origin() : std::string();
}

Outcome<std::string> MediaReach::fetched(const std::string& source) {
  using R = Outcome<std::string>;
  const std::string t = trim_text(source);
  if (auto it = fetched_.find(t); it != fetched_.end()) return R::ok(it->second.proc_path());
  auto checked = checked_.find(t);
  if (checked == checked_.end()) return R::fail(fmt::format("素材网址不能使用：{}", t));
  auto file =
      nameless_file(ctx_.dirs.app_cache.empty() ? fs::temp_directory_path() : ctx_.dirs.app_cache);
  if (!file) return R::fail(fmt::format("素材网址无法读取（{}）：{}", file.error, t));
  MediaFetchOptions options;
  options.allowed_origin = service_origin();
  options.user_agent = fmt::format("Quorix/{} (desktop; media input)", build_info::kAppVersion);
  options.is_media = [](std::string_view head) { return !sniff_media_container(head).empty(); };
  auto got = fetch_checked_media(checked->second, file->get(), options);
  if (!got) return R::fail(fmt::format("素材网址无法读取（{}）：{}", got.error, t));
  std::string name = file->proc_path();
  given_.emplace_back(name, t);
  fetched_.emplace(t, std::move(*file));
  return R::ok(std::move(name));
}

std::string MediaReach::nothing(const std::string& source) {
  if (!nowhere_) nowhere_ = HeldFd(::open("/dev/null", O_PATH | O_CLOEXEC));
  std::string name = nowhere_.proc_path() + "/" + std::to_string(given_.size());
  given_.emplace_back(name, trim_text(source));
  return name;
}

std::string MediaReach::shown(std::string text) const {
  for (const auto& [open, given] : given_) {
    std::string out;
    size_t from = 0;
    for (size_t at; (at = text.find(open, from)) != std::string::npos; from = at + open.size()) {
      const size_t end = at + open.size();
      const bool digit_follows = end < text.size() && text[end] >= '0' && text[end] <= '9';
      out.append(text, from, at - from);
      if (digit_follows) {
        out += open;
        continue;
      }
      // A folder given with a trailing "/" is followed by one of its own.
      std::string name = given;
      if (end < text.size() && text[end] == '/')
        while (!name.empty() && name.back() == '/') name.pop_back();
      out += name;
    }
    out.append(text, from, std::string::npos);
    text = std::move(out);
  }
  return text;
}

}  // namespace quorix::video_compose
