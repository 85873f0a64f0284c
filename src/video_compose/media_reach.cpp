/*
 * Turns the paths and web addresses a command was given into names of descriptors that this object
 * keeps open. The constructor holds the folders that may be used; output() and source() then
 * resolve a path, find the held folder that contains it and open downwards from that folder's
 * descriptor. Web inputs take two calls: source() checks an address and keeps the result, and
 * fetched() downloads by that result, so source() has to come first. Descriptor names handed out
 * are recorded in given_, from which shown() restores the user's own text. They stay usable only
 * while this object lives.
 */
#include "video_compose/media_reach.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include "lib/archive.h"
#include "lib/picked_folders.h"
#include "lib/workspace_files.h"
#include "net/web_fetch.h"
#include "platform/net_address.h"
#include "quorix_build_info.h"
#include "video_compose/render_common.h"

namespace fs = std::filesystem;

namespace quorix::video_compose {

namespace {

// A system failure is told with the system's text. Any other refusal, such as a link on the way,
// reads the same as a path outside the held folders.
std::string refused_output(const BelowOpened& opened, const std::string& given) {
  if (opened.refusal == BelowRefusal::failed)
    return fmt::format("保存位置无法使用（{}）：{}", opened.system_text, given);
  return fmt::format("保存位置不在归档目录或选择的文件夹之内：{}", given);
}

}  // namespace

// Remembered folders are held against their stored identity, the others without one. A folder that
// cannot be resolved or held is left out silently, so a later path below it is answered as being
// outside.
MediaReach::MediaReach(const CommandContext& ctx) : ctx_(ctx) {
  for (const auto& entry : remembered_folder_entries(ctx.dirs))
    hold(entry.path, entry.identity, true);
  for (const auto& f : ctx.caller_folders)
    if (auto r = resolved_path(f)) hold(*r, std::nullopt, true);
  // Held for reading only: root_of() passes over these when asked for a place to write.
  for (const auto& f : {ctx.dirs.app_local_data / "media-cache", ctx.dirs.app_data / "media-cache"})
    if (!f.empty())
      if (auto r = resolved_path(f)) hold(*r, std::nullopt, false);
}

void MediaReach::hold(const fs::path& path, const std::optional<FileIdentity>& identity,
                      bool writable) {
  auto held = hold_folder(path, identity);
  if (held) roots_.push_back({std::move(*held), writable});
}

// The first match in the order held wins. The pointer stays valid because roots_ grows only in the
// constructor.
const MediaReach::Root* MediaReach::root_of(const fs::path& resolved, bool write) const {
  for (const auto& r : roots_)
    if ((r.writable || !write) && path_within(resolved, r.folder.path)) return &r;
  return nullptr;
}

// Nothing is created here: the checks run first, then existing folders are opened, and names not
// there yet are only appended to the answer.
Outcome<std::string> MediaReach::output(const std::string& out_dir, const std::string& sub) {
  using R = Outcome<std::string>;
  const std::string t = trim_text(out_dir);
  if (t.empty()) return R::ok(out_dir);
  const fs::path raw(t);
  auto resolved = raw.is_absolute() ? resolved_path(raw) : std::nullopt;
  if (!resolved) return R::fail(fmt::format("保存位置不是有效的绝对路径：{}", t));
  if (auto usable = check_usable_folder(ctx_, *resolved); !usable)
    return R::fail(fmt::format("不能保存到这里（{}）：{}", usable.error, t));
  const Root* root = root_of(*resolved, true);
  if (!root) return R::fail(fmt::format("保存位置不在归档目录或选择的文件夹之内：{}", t));
  // Down from the folder held open, one name at a time, none a link. What is not there yet is
  // left to the command to make (a refused request makes nothing).
  BelowOpened at = open_below(root->folder, {});
  // The part of the path that does not exist yet. With a held folder /a and a request for /a/b/c/d
  // where only b exists, the walk stops at b, missing becomes "c/d" and the answer is b's
  // descriptor name followed by "/c/d".
  fs::path missing;
  for (const auto& name : resolved->lexically_relative(root->folder.path)) {
    // The relative path is "." when the request is the held folder itself; the walk then stays at
    // its descriptor.
    if (name.empty() || name == ".") continue;
    // Below a missing folder nothing can exist, so the remaining names are collected without being
    // looked up.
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
    // The next name is looked up from this descriptor and not from a path, so renaming a folder
    // higher up cannot redirect the walk.
    at = std::move(next);
  }
  // The sub-folder can exist only if the whole path does. Its absence is fine, but a link or a
  // plain file under that name refuses the request now, before any work starts.
  if (missing.empty()) {
    BelowOpened inner = open_folder_below(at.fd.get(), sub);
    if (!inner && inner.refusal != BelowRefusal::missing)
      return R::fail(fmt::format("保存位置里的「{}」不是普通文件夹：{}", sub, t));
    if (inner) folders_.push_back(std::move(inner.fd));
  }
  // Taken before the descriptor moves into folders_, which keeps it open for as long as the name
  // may be used.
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
  // Tested before the path rules, since a web address is not an absolute path and would be refused
  // by them.
  if (is_web_address(t)) {
    // Only a new address counts towards the limit; repeating an allowed one costs nothing. Refused
    // addresses are not stored, so they use up no place and are checked again if asked for again.
    if (!checked_.count(t)) {
      if (checked_.size() >= budget().inputs)
        return R::fail(
            fmt::format("素材网址不能使用（网络素材超过 {} 个）：{}", budget().inputs, t));
      auto checked = net::check_web_address(t, service_origin());
      if (!checked) {
        // A reason supplied by the context takes precedence over the checker's own refusal text.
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
  // Keyed by the resolved path, so two spellings of one file share a descriptor, and shown()
  // answers with the spelling that came first.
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
        // exists() follows links, so false means the target is gone. If the test itself errors,
        // the source is refused instead of being taken as absent.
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

const WebInputBudget& MediaReach::budget() const {
  return ctx_.web_input_budget ? *ctx_.web_input_budget : kWebInputBudget;
}

namespace {

// Rounds down: 1572864 bytes are shown as 1.
std::uint64_t whole_mb(std::uint64_t bytes) { return bytes / (1024 * 1024); }

// Why a web input could not be read, in the words of the render commands' answers.
// `total_bound`: the command's inputs together had no more than `max_bytes` left, of that many.
std::string fetch_failure_text(const net::FetchResult& r, const net::FetchOptions& o,
                               std::optional<std::uint64_t> total_bound) {
  using F = net::FetchFailure;
  // Rounds up, so a limit of 1500 ms is told as 2 seconds and a short one never as 0.
  const auto seconds = [](std::chrono::milliseconds ms) { return (ms.count() + 999) / 1000; };
  switch (r.failure) {
    // Leaves the switch and falls back to the result's own text at the end.
    case F::none: break;
    case F::redirect_refused: return fmt::format("跳转到的网址不能使用（{}）", r.text);
    case F::too_many_redirects: return "跳转次数过多";
    case F::status: return fmt::format("服务器返回 HTTP {}", r.status);
    case F::html:
    case F::not_media: return "内容不是图片、音频或视频";
    case F::unreadable: return "回应无法识别";
    case F::interim: return "服务器只发来临时回应";
    case F::too_big:
      // Names the whole budget and not the smaller remainder that stopped this input, which would
      // mean little to the user.
      if (total_bound) return fmt::format("网络素材合计超过 {} MB", whole_mb(*total_bound));
      return fmt::format("内容超过 {} MB", whole_mb(o.max_bytes));
    case F::empty: return "内容为空";
    case F::cut:
      if (r.total) return fmt::format("内容不完整（收到 {} / {} 字节）", r.bytes, *r.total);
      return fmt::format("内容不完整（收到 {} 字节）", r.bytes);
    case F::idle: return fmt::format("{} 秒没有收到数据", seconds(r.limit));
    case F::whole: return fmt::format("{} 秒内没有完成", seconds(r.limit));
    case F::no_answer: return fmt::format("服务器 {} 秒内没有回应", seconds(r.limit));
    // The amount is the least rate times the window. At 10240 bytes per second over 5000 ms that
    // is 51200 bytes, told as 50 KB; multiplying before dividing keeps the fraction of a second.
    case F::too_slow:
      return fmt::format("接收太慢：{} 秒内收到不到 {} KB", seconds(r.limit),
                         o.least_rate.bytes_per_second *
                             static_cast<std::uint64_t>(r.limit.count()) / 1000 / 1024);
    case F::no_space:
      return fmt::format("缓存文件夹的剩余空间不足：剩余 {} MB，需要 {} MB", whole_mb(r.free_bytes),
                         whole_mb(r.needed_bytes));
    case F::cancelled: return "已取消";
    case F::connect: return "连接失败：" + r.text;
    case F::secure: return "安全连接失败：" + r.text;
    case F::broken: return "连接中断：" + r.text;
    case F::write: return "写入失败：" + r.text;
  }
  return r.text;
}

}  // namespace

Outcome<std::string> MediaReach::fetched(const std::string& source) {
  using R = Outcome<std::string>;
  const std::string t = trim_text(source);
  // A second request for the same address reuses the file, so it is neither downloaded nor counted
  // twice.
  if (auto it = fetched_.find(t); it != fetched_.end()) return R::ok(it->second.proc_path());
  auto checked = checked_.find(t);
  if (checked == checked_.end()) return R::fail(fmt::format("素材网址不能使用：{}", t));
  const WebInputBudget& b = budget();
  // The comparison keeps the unsigned subtraction from wrapping to a huge allowance once the total
  // is used up.
  const std::uint64_t left = b.total_bytes > fetched_bytes_ ? b.total_bytes - fetched_bytes_ : 0;
  auto file =
      nameless_file(ctx_.dirs.app_cache.empty() ? fs::temp_directory_path() : ctx_.dirs.app_cache);
  if (!file) return R::fail(fmt::format("素材网址无法读取（{}）：{}", file.error, t));
  net::FetchOptions options;
  options.allowed_origin = service_origin();
  options.user_agent = fmt::format("Quorix/{} (desktop; media input)", build_info::kAppVersion);
  // The smaller of an input's bound and what the command's inputs have left.
  const bool total_bound = left < b.input_bytes;
  options.max_bytes = total_bound ? left : b.input_bytes;
  options.idle = b.idle;
  options.scale_whole = true;
  options.least_rate = {b.least_bytes_per_second, b.grace, b.window};
  options.keep_free = b.keep_free;
  options.head_bytes = 512;
  // Judged by the first bytes of the content, so what the server claims to send does not decide.
  options.is_media = [](std::string_view head) { return !sniff_media_container(head).empty(); };
  auto got = net::fetch_media(checked->second, file->get(), options);
  if (!got)
    return R::fail(fmt::format(
        "素材网址无法读取（{}）：{}",
        fetch_failure_text(got, options, total_bound ? std::optional(b.total_bytes) : std::nullopt),
        t));
  // Reached only after a successful fetch; this sum is what shrinks the allowance of the next
  // address.
  fetched_bytes_ += got.bytes;
  std::string name = file->proc_path();
  given_.emplace_back(name, t);
  fetched_.emplace(t, std::move(*file));
  return R::ok(std::move(name));
}

// A path below something that is not a folder can never be opened. The number at the end is the
// count of names given so far, which grows with each call, so two absent sources get different
// names and shown() can tell them apart.
std::string MediaReach::nothing(const std::string& source) {
  if (!nowhere_) nowhere_ = HeldFd(::open("/dev/null", O_PATH | O_CLOEXEC));
  std::string name = nowhere_.proc_path() + "/" + std::to_string(given_.size());
  given_.emplace_back(name, trim_text(source));
  return name;
}

// Each recorded pair is applied to the result of the one before. Text without any open name comes
// back unchanged.
std::string MediaReach::shown(std::string text) const {
  for (const auto& [open, given] : given_) {
    std::string out;
    size_t from = 0;
    for (size_t at; (at = text.find(open, from)) != std::string::npos; from = at + open.size()) {
      const size_t end = at + open.size();
      // Without this, the name ending in "fd/1" would also match the start of "fd/12" and put the
      // wrong path into the message.
      const bool digit_follows = end < text.size() && text[end] >= '0' && text[end] <= '9';
      out.append(text, from, at - from);
      if (digit_follows) {
        out += open;
        continue;
      }
      // A folder given with a trailing "/" is followed by one of its own.
      std::string name = given;
      // For a folder given as "/a/out/", an open name followed by "/x.mp4" becomes "/a/out/x.mp4"
      // and not "/a/out//x.mp4".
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
