#include "lib/works.h"

#include <unistd.h>
#include <cerrno>
#include <cstdint>

#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "lib/log.h"
#include "lib/workspace_files.h"

namespace quorix {

namespace fs = std::filesystem;

Outcome<fs::path> workspace_dir(const platform::AppDirs& dirs) {
  using R = Outcome<fs::path>;
  if (dirs.app_data.empty()) return R::fail("无法定位应用数据目录: 没有应用数据目录");
  fs::path dir = dirs.app_data / "workspace";
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return R::fail(fmt::format("创建工作区目录失败: {}", system_error_text(ec)));
  return R::ok(dir);
}

bool is_valid_work_id(std::string_view id) {
  if (id.empty() || id.size() > kMaxWorkIdLength) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-';
  });
}

Outcome<fs::path> work_file_path(const platform::AppDirs& dirs, std::string_view id) {
  using R = Outcome<fs::path>;
  if (!is_valid_work_id(id)) return R::fail("非法的作品 ID");
  auto dir = workspace_dir(dirs);
  if (!dir) return dir;
  return R::ok(*dir / (std::string(id) + ".json"));
}

namespace {

std::string text_or(const Json& doc, const char* key, const char* fallback) {
  if (doc.is_object()) {
    auto it = doc.find(key);
    if (it != doc.end() && it->is_string()) return it->get<std::string>();
  }
  return fallback;
}

}  // namespace

OJson build_work_summary(const std::string& id, const Json& doc) {
  std::uint32_t episodes = 0, shots = 0, done = 0;
  if (doc.is_object()) {
    auto eps = doc.find("episodes");
    if (eps != doc.end() && eps->is_array()) {
      episodes = static_cast<std::uint32_t>(eps->size());
      for (const auto& ep : *eps) {
        if (!ep.is_object()) continue;
        auto sh = ep.find("shots");
        if (sh == ep.end() || !sh->is_array()) continue;
        shots += static_cast<std::uint32_t>(sh->size());
        for (const auto& s : *sh) {
          if (!s.is_object()) continue;
          auto st = s.find("status");
          if (st != s.end() && st->is_string() && st->get<std::string>() == "done") ++done;
        }
      }
    }
  }
  OJson out = OJson::object();
  out["id"] = id;
  out["title"] = text_or(doc, "title", "未命名作品");
  out["category"] = text_or(doc, "category", "未分类");
  out["stage"] = text_or(doc, "stage", "scripting");
  out["mode"] = text_or(doc, "mode", "drama");
  out["episodeCount"] = episodes;
  out["shotCount"] = shots;
  out["doneShotCount"] = done;
  out["createdAt"] = text_or(doc, "createdAt", "");
  out["updatedAt"] = text_or(doc, "updatedAt", "");
  return out;
}

bool json_deeper_than(const Json& v, std::size_t limit) {
  std::vector<std::pair<const Json*, std::size_t>> stack{{&v, 1}};
  while (!stack.empty()) {
    auto [node, depth] = stack.back();
    stack.pop_back();
    if (!node->is_structured()) continue;
    if (depth > limit) return true;
    for (const auto& child : *node)
      if (child.is_structured()) stack.emplace_back(&child, depth + 1);
  }
  return false;
}

bool json_more_elements_than(const Json& v, std::size_t limit) {
  std::size_t count = 0;
  std::vector<const Json*> stack{&v};
  while (!stack.empty()) {
    const Json* node = stack.back();
    stack.pop_back();
    if (++count > limit) return true;
    if (node->is_structured())
      for (const auto& child : *node) stack.push_back(&child);
  }
  return false;
}

namespace {

// Builds the document as the library's own reader does, counting the elements (objects, arrays
// and plain values; a key is none) and the depth as each starts, and stopping at the first past
// a limit. (The library's parser callback cannot be used: it scans the parent container after
// every object or array that ends, which makes an array of a million objects take minutes.)
class BoundedWorkReader {
 public:
  BoundedWorkReader(Json& doc, const WorkReadLimits& limits) : dom_(doc, true), limits_(limits) {}
  std::string refusal;

  bool null() { return counted() && dom_.null(); }
  bool boolean(bool v) { return counted() && dom_.boolean(v); }
  bool number_integer(Json::number_integer_t v) { return counted() && dom_.number_integer(v); }
  bool number_unsigned(Json::number_unsigned_t v) { return counted() && dom_.number_unsigned(v); }
  bool number_float(Json::number_float_t v, const Json::string_t& s) {
    return counted() && dom_.number_float(v, s);
  }
  bool string(Json::string_t& v) { return counted() && dom_.string(v); }
  bool binary(Json::binary_t& v) { return counted() && dom_.binary(v); }
  bool start_object(std::size_t n) { return opened() && dom_.start_object(n); }
  bool key(Json::string_t& k) { return dom_.key(k); }
  bool end_object() {
    --depth_;
    return dom_.end_object();
  }
  bool start_array(std::size_t n) { return opened() && dom_.start_array(n); }
  bool end_array() {
    --depth_;
    return dom_.end_array();
  }
  template <class Exception>
  bool parse_error(std::size_t position, const std::string& token, const Exception& ex) {
    return dom_.parse_error(position, token, ex);  // throws `ex`
  }

 private:
  bool counted() {
    if (++elements_ <= limits_.max_elements) return true;
    refusal = fmt::format("元素超过 {} 个", limits_.max_elements);
    return false;
  }
  bool opened() {
    if (!counted()) return false;
    if (++depth_ <= limits_.max_depth) return true;
    refusal = fmt::format("层级超过 {} 层", limits_.max_depth);
    return false;
  }

  nlohmann::detail::json_sax_dom_parser<Json> dom_;
  WorkReadLimits limits_;
  std::size_t elements_ = 0, depth_ = 0;
};

}  // namespace

Outcome<Json> parse_work_text(std::string_view text, const WorkReadLimits& limits,
                              bool* past_limit) {
  using R = Outcome<Json>;
  if (past_limit) *past_limit = false;
  Json doc;
  BoundedWorkReader reader(doc, limits);
  try {
    if (!Json::sax_parse(text, &reader)) {
      if (past_limit) *past_limit = true;
      return R::fail(reader.refusal);
    }
  } catch (const std::exception& e) {
    return R::fail(e.what());
  }
  return R::ok(std::move(doc));
}

bool json_text_deeper_than(std::string_view text, std::size_t limit) {
  std::size_t depth = 0;
  bool in_string = false, escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped)
        escaped = false;
      else if (c == '\\')
        escaped = true;
      else if (c == '"')
        in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return true;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return false;
}

std::size_t work_text_size(const Json& doc, std::size_t limit) {
  // Mirrors the layout of write_work_text: "{\n", then per member the indent, the quoted key and
  // ": ", the value and ",\n" ("\n" after the last), then the closing indent and "}".
  std::size_t size = 0;
  std::vector<std::pair<const Json*, std::size_t>> stack{{&doc, 0}};
  while (!stack.empty() && size <= limit) {
    auto [node, level] = stack.back();
    stack.pop_back();
    if (!node->is_structured()) {
      size += node->dump(-1, ' ', false, Json::error_handler_t::strict).size();
      continue;
    }
    const std::size_t k = node->size();
    if (k == 0) {
      size += 2;
      continue;
    }
    size += 2 + k * (2 * (level + 1) + 1) + (k - 1) + 2 * level + 1;
    for (auto it = node->begin(); it != node->end() && size <= limit; ++it) {
      if (node->is_object())
        size += Json(it.key()).dump(-1, ' ', false, Json::error_handler_t::strict).size() + 2;
      stack.emplace_back(&it.value(), level + 1);
    }
  }
  return size;
}

std::string write_work_text(const Json& doc) {
  // nlohmann::json keeps object members in a std::map: byte order of the keys at every level.
  return doc.dump(2, ' ', false, Json::error_handler_t::strict);
}

OJson to_result_json(const Json& v) {
  switch (v.type()) {
    case Json::value_t::object: {
      OJson o = OJson::object();
      for (auto it = v.begin(); it != v.end(); ++it) o[it.key()] = to_result_json(it.value());
      return o;
    }
    case Json::value_t::array: {
      OJson a = OJson::array();
      for (const auto& e : v) a.push_back(to_result_json(e));
      return a;
    }
    case Json::value_t::string: return v.get<std::string>();
    case Json::value_t::boolean: return v.get<bool>();
    case Json::value_t::number_integer: return v.get<std::int64_t>();
    case Json::value_t::number_unsigned: return v.get<std::uint64_t>();
    case Json::value_t::number_float: return v.get<double>();
    default: return nullptr;
  }
}

CommandResult save_work(const CommandContext& ctx, const Json& data) {
  if (!data.is_object()) return CommandResult::failure("作品缺少 id 字段");
  auto id_it = data.find("id");
  if (id_it == data.end() || !id_it->is_string()) return CommandResult::failure("作品缺少 id 字段");
  const std::string id = id_it->get<std::string>();
  auto path = work_file_path(ctx.dirs, id);
  if (!path) return CommandResult::failure(path.error);
  if (json_deeper_than(data, kMaxWorkDepth))
    return CommandResult::failure(fmt::format("作品层级超过 {} 层，无法保存", kMaxWorkDepth));
  // What is saved can be read again.
  if (json_more_elements_than(data, kMaxWorkElements))
    return CommandResult::failure(fmt::format("作品超过 {} 个元素，无法保存", kMaxWorkElements));
  std::string text;
  try {
    // The indentation grows with the depth: the size is known before the text is built.
    if (work_text_size(data, kMaxWorkTextBytes) > kMaxWorkTextBytes)
      return CommandResult::failure(
          fmt::format("作品超过 {} MB，无法保存", kMaxWorkTextBytes >> 20));
    text = write_work_text(data);
  } catch (const std::exception& e) {
    return CommandResult::failure(fmt::format("序列化失败: {}", e.what()));
  }
  // The new text goes to a temporary file of its own and is renamed over the old file in one
  // move, so the work is never missing and overlapping saves never mix.
  if (auto failure = replace_file_contents(*path, text)) {
    if (failure->step == ReplaceFailure::Step::WriteTemp)
      return CommandResult::failure(fmt::format("写入临时文件失败: {}", failure->error));
    return CommandResult::failure(fmt::format("落盘失败: {}", failure->error));
  }
  QLOG_INFO("作品已保存: {}", id);
  return CommandResult::success(build_work_summary(id, data));
}

CommandResult load_work(const CommandContext& ctx, const std::string& id,
                        const WorkReadLimits& limits) {
  auto path = work_file_path(ctx.dirs, id);
  if (!path) return CommandResult::failure(path.error);
  std::error_code ec;
  auto st = fs::symlink_status(*path, ec);
  if (ec || !fs::exists(st)) return CommandResult::failure(fmt::format("作品不存在: {}", id));
  auto text = read_regular_file(*path, kMaxWorkTextBytes);
  // A file that is there but cannot be read is not "missing": say what went wrong.
  if (!text) return CommandResult::failure(fmt::format("读取作品文件失败: {}", text.error));
  if (!is_valid_utf8(*text))
    return CommandResult::failure("读取作品文件失败: 文件不是有效的 UTF-8 文本");
  // The conversion of the answer recurses once per level: the depth is bounded as well.
  bool too_large = false;
  auto doc = parse_work_text(*text, limits, &too_large);
  if (!doc) {
    const char* what = too_large ? "作品文件过大，无法读取" : "作品文件解析失败";
    QLOG_WARN("{}: {}: {}", what, path->string(), doc.error);
    return CommandResult::failure(fmt::format("{}: {}", what, doc.error));
  }
  return CommandResult::success(to_result_json(*doc));
}

CommandResult list_works(const CommandContext& ctx, const WorkReadLimits& limits) {
  auto dir = workspace_dir(ctx.dirs);
  if (!dir) return CommandResult::failure(dir.error);
  std::error_code ec;
  fs::directory_iterator it(*dir, ec);
  if (ec) return CommandResult::failure(system_error_text(ec));
  std::vector<OJson> items;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return CommandResult::failure(system_error_text(ec));
    const fs::path& p = it->path();
    if (p.extension() != ".json") continue;
    const std::string stem = p.stem().string();
    if (!is_valid_utf8(stem) || stem.empty() || stem[0] == '_') continue;
    // Only regular files of bounded size: a FIFO would block the worker, a device never end.
    auto text = read_regular_file(p, kMaxWorkTextBytes);
    if (!text) {
      std::error_code size_ec;
      const auto size = fs::file_size(p, size_ec);
      if (!size_ec && size > kMaxWorkTextBytes)
        QLOG_WARN("跳过过大的作品文件: {}（{}）", p.string(), text.error);
      else
        QLOG_WARN("跳过读不出的作品文件: {}: {}", p.string(), text.error);
      continue;
    }
    if (!is_valid_utf8(*text)) {
      QLOG_WARN("跳过不是 UTF-8 文本的作品文件: {}", p.string());
      continue;
    }
    // The same limits as loading one work: the parse of a file past them stops there. Such a
    // file is not damaged, only too large.
    bool too_large = false;
    auto doc = parse_work_text(*text, limits, &too_large);
    if (!doc) {
      QLOG_WARN("{}: {}（{}）", too_large ? "跳过过大的作品文件" : "跳过损坏的作品文件", p.string(),
                doc.error);
      continue;
    }
    items.push_back(build_work_summary(stem, *doc));
  }
  if (ec) return CommandResult::failure(system_error_text(ec));
  std::stable_sort(items.begin(), items.end(), [](const OJson& a, const OJson& b) {
    return a["updatedAt"].get_ref<const std::string&>() >
           b["updatedAt"].get_ref<const std::string&>();
  });
  OJson out = OJson::array();
  for (auto& i : items) out.push_back(std::move(i));
  return CommandResult::success(std::move(out));
}

CommandResult delete_work(const CommandContext& ctx, const std::string& id) {
  auto path = work_file_path(ctx.dirs, id);
  if (!path) return CommandResult::failure(path.error);
  if (::unlink(path->c_str()) != 0) {
    if (errno == ENOENT) return CommandResult::success(nullptr);
    return CommandResult::failure(fmt::format("删除失败: {}", system_error_text(errno)));
  }
  QLOG_INFO("作品已删除: {}", id);
  return CommandResult::success(nullptr);
}

}  // namespace quorix
