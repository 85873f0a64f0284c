#include "lib/works.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstdint>

#include <algorithm>
#include <istream>
#include <optional>
#include <streambuf>
#include <vector>

#include <fmt/format.h>

#include "base/unique_fd.h"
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

// The fields of a work that its list item shows; an absent text is one that was not a string.
struct WorkFields {
  std::optional<std::string> title, category, stage, mode, created_at, updated_at;
  std::uint32_t episodes = 0, shots = 0, done = 0;
};

OJson summary_of(const std::string& id, WorkFields f) {
  OJson out = OJson::object();
  out["id"] = id;
  out["title"] = std::move(f.title).value_or("未命名作品");
  out["category"] = std::move(f.category).value_or("未分类");
  out["stage"] = std::move(f.stage).value_or("scripting");
  out["mode"] = std::move(f.mode).value_or("drama");
  out["episodeCount"] = f.episodes;
  out["shotCount"] = f.shots;
  out["doneShotCount"] = f.done;
  out["createdAt"] = std::move(f.created_at).value_or("");
  out["updatedAt"] = std::move(f.updated_at).value_or("");
  return out;
}

std::optional<std::string> text_at(const Json& doc, const char* key) {
  auto it = doc.find(key);
  if (it != doc.end() && it->is_string()) return it->get<std::string>();
  return std::nullopt;
}

}  // namespace

OJson build_work_summary(const std::string& id, const Json& doc) {
  WorkFields f;
  if (doc.is_object()) {
    f.title = text_at(doc, "title");
    f.category = text_at(doc, "category");
    f.stage = text_at(doc, "stage");
    f.mode = text_at(doc, "mode");
    f.created_at = text_at(doc, "createdAt");
    f.updated_at = text_at(doc, "updatedAt");
    auto eps = doc.find("episodes");
    if (eps != doc.end() && eps->is_array()) {
      f.episodes = static_cast<std::uint32_t>(eps->size());
      for (const auto& ep : *eps) {
        if (!ep.is_object()) continue;
        auto sh = ep.find("shots");
        if (sh == ep.end() || !sh->is_array()) continue;
        f.shots += static_cast<std::uint32_t>(sh->size());
        for (const auto& s : *sh) {
          if (!s.is_object()) continue;
          auto st = s.find("status");
          if (st != s.end() && st->is_string() && st->get<std::string>() == "done") ++f.done;
        }
      }
    }
  }
  return summary_of(id, std::move(f));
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

// The limits of reading one work, counted as the reader's events come: every element (objects,
// arrays and plain values; a key is none) and the depth as each starts, stopping at the first
// past a limit.
class WorkLimitCount {
 public:
  explicit WorkLimitCount(const WorkReadLimits& limits) : limits_(limits) {}
  std::string refusal;  // why the read stopped, once it did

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
  void closed() { --depth_; }

 private:
  WorkReadLimits limits_;
  std::size_t elements_ = 0, depth_ = 0;
};

// Builds the document as the library's own reader does, within the limits. (The library's parser
// callback cannot be used: it scans the parent container after every object or array that ends,
// which makes an array of a million objects take minutes.)
class BoundedWorkReader {
 public:
  BoundedWorkReader(Json& doc, const WorkReadLimits& limits) : count(limits), dom_(doc, true) {}
  WorkLimitCount count;

  bool null() { return count.counted() && dom_.null(); }
  bool boolean(bool v) { return count.counted() && dom_.boolean(v); }
  bool number_integer(Json::number_integer_t v) {
    return count.counted() && dom_.number_integer(v);
  }
  bool number_unsigned(Json::number_unsigned_t v) {
    return count.counted() && dom_.number_unsigned(v);
  }
  bool number_float(Json::number_float_t v, const Json::string_t& s) {
    return count.counted() && dom_.number_float(v, s);
  }
  bool string(Json::string_t& v) { return count.counted() && dom_.string(v); }
  bool binary(Json::binary_t& v) { return count.counted() && dom_.binary(v); }
  bool start_object(std::size_t n) { return count.opened() && dom_.start_object(n); }
  bool key(Json::string_t& k) { return dom_.key(k); }
  bool end_object() {
    count.closed();
    return dom_.end_object();
  }
  bool start_array(std::size_t n) { return count.opened() && dom_.start_array(n); }
  bool end_array() {
    count.closed();
    return dom_.end_array();
  }
  template <class Exception>
  bool parse_error(std::size_t position, const std::string& token, const Exception& ex) {
    return dom_.parse_error(position, token, ex);  // throws `ex`
  }

 private:
  nlohmann::detail::json_sax_dom_parser<Json> dom_;
};

// The fields of a work's list item, taken from the reader's events as they come, within the same
// limits as a load: nothing of the document is kept but those fields and one mark per open level,
// so a listing costs about the same beside a work of ten million elements as beside a small one. It
// answers exactly what build_work_summary answers for the document a load builds: where a key is
// repeated in an object, the last one counts, as in that document.
class WorkSummaryReader {
 public:
  explicit WorkSummaryReader(const WorkReadLimits& limits) : count(limits) {}
  WorkLimitCount count;
  std::string error;  // the parser's message

  OJson summary(const std::string& id) { return summary_of(id, std::move(fields_)); }

  bool null() { return plain(); }
  bool boolean(bool) { return plain(); }
  bool number_integer(Json::number_integer_t) { return plain(); }
  bool number_unsigned(Json::number_unsigned_t) { return plain(); }
  bool number_float(Json::number_float_t, const Json::string_t&) { return plain(); }
  bool binary(Json::binary_t&) { return plain(); }
  bool string(Json::string_t& v) {
    if (!count.counted()) return false;
    arrived(Value::String, &v);
    return true;
  }
  bool start_object(std::size_t) { return opened(Value::Object); }
  bool start_array(std::size_t) { return opened(Value::Array); }
  bool end_object() { return ended(); }
  bool end_array() { return ended(); }
  bool key(Json::string_t& k) {
    key_ = key_of(k);
    return true;
  }
  template <class Exception>
  bool parse_error(std::size_t, const std::string&, const Exception& ex) {
    error = ex.what();
    return false;
  }

 private:
  // What an open object or array is to the summary.
  enum class Level : std::uint8_t { Other, Work, Episodes, Episode, Shots, Shot };
  enum class Key : std::uint8_t {
    Other,
    Title,
    Category,
    Stage,
    Mode,
    CreatedAt,
    UpdatedAt,
    Episodes,
    Shots,
    Status
  };
  enum class Value : std::uint8_t { Plain, String, Object, Array };

  static Key key_of(std::string_view k) {
    static constexpr std::pair<std::string_view, Key> kKeys[] = {
        {"title", Key::Title},       {"category", Key::Category},   {"stage", Key::Stage},
        {"mode", Key::Mode},         {"createdAt", Key::CreatedAt}, {"updatedAt", Key::UpdatedAt},
        {"episodes", Key::Episodes}, {"shots", Key::Shots},         {"status", Key::Status}};
    for (const auto& [name, key] : kKeys)
      if (k == name) return key;
    return Key::Other;
  }

  std::optional<std::string>* text_field(Key k) {
    switch (k) {
      case Key::Title: return &fields_.title;
      case Key::Category: return &fields_.category;
      case Key::Stage: return &fields_.stage;
      case Key::Mode: return &fields_.mode;
      case Key::CreatedAt: return &fields_.created_at;
      case Key::UpdatedAt: return &fields_.updated_at;
      default: return nullptr;
    }
  }

  bool plain() {
    if (!count.counted()) return false;
    arrived(Value::Plain);
    return true;
  }
  bool opened(Value v) {
    if (!count.opened()) return false;
    arrived(v);
    return true;
  }

  // A value begins inside the level open last (under the key read last when that is an object).
  // A later value of the same key replaces what an earlier one gave.
  void arrived(Value v, std::string* text = nullptr) {
    Level inner = Level::Other;
    switch (levels_.empty() ? Level::Other : levels_.back()) {
      case Level::Other:
        if (levels_.empty() && v == Value::Object) inner = Level::Work;
        break;
      case Level::Work:
        if (auto* field = text_field(key_)) {
          *field = text ? std::optional<std::string>(std::move(*text)) : std::nullopt;
        } else if (key_ == Key::Episodes) {
          fields_.episodes = fields_.shots = fields_.done = 0;
          if (v == Value::Array) inner = Level::Episodes;
        }
        break;
      case Level::Episodes:
        ++fields_.episodes;
        if (v == Value::Object) {
          inner = Level::Episode;
          episode_shots_ = episode_done_ = 0;
        }
        break;
      case Level::Episode:
        if (key_ == Key::Shots) {
          episode_shots_ = episode_done_ = 0;
          if (v == Value::Array) inner = Level::Shots;
        }
        break;
      case Level::Shots:
        ++episode_shots_;
        if (v == Value::Object) {
          inner = Level::Shot;
          shot_done_ = false;
        }
        break;
      case Level::Shot:
        if (key_ == Key::Status) shot_done_ = text && *text == "done";
        break;
    }
    if (v == Value::Object || v == Value::Array) levels_.push_back(inner);
  }

  bool ended() {
    count.closed();
    const Level closed = levels_.back();
    levels_.pop_back();
    if (closed == Level::Episode) {
      fields_.shots += episode_shots_;
      fields_.done += episode_done_;
    } else if (closed == Level::Shot && shot_done_) {
      ++episode_done_;
    }
    return true;
  }

  WorkFields fields_;
  std::vector<Level> levels_;  // one per open level, at most the depth limit
  Key key_ = Key::Other;
  std::uint32_t episode_shots_ = 0, episode_done_ = 0;
  bool shot_done_ = false;
};

// A file read through one buffer of its own, refusing to go on past `max_bytes` (a file may grow
// while it is read): the stream the summary reader takes.
class BoundedFileBuffer : public std::streambuf {
 public:
  BoundedFileBuffer(int fd, std::size_t max_bytes) : fd_(fd), max_bytes_(max_bytes) {}
  int read_error = 0;  // errno of a failed read
  bool too_large = false;

 protected:
  int_type underflow() override {
    if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
    for (;;) {
      const ssize_t n = ::read(fd_, buffer_.data(), buffer_.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) read_error = errno;
      if (n <= 0) return traits_type::eof();
      read_ += static_cast<std::size_t>(n);
      if (read_ > max_bytes_) {
        too_large = true;
        return traits_type::eof();
      }
      setg(buffer_.data(), buffer_.data(), buffer_.data() + n);
      return traits_type::to_int_type(*gptr());
    }
  }

 private:
  int fd_;
  std::size_t max_bytes_, read_ = 0;
  std::vector<char> buffer_ = std::vector<char>(std::size_t{64} << 10);
};

// The list item of one work file, or the log line that says why it is passed over.
Outcome<OJson> list_item_of(const fs::path& p, const std::string& id,
                            const WorkReadLimits& limits) {
  using R = Outcome<OJson>;
  const auto unreadable = [&](const std::string& why) {
    return R::fail(fmt::format("跳过读不出的作品文件: {}: {}", p.string(), why));
  };
  const auto too_large = [&](const std::string& why) {
    return R::fail(fmt::format("跳过过大的作品文件: {}（{}）", p.string(), why));
  };
  // Only regular files of bounded size: a FIFO would block the worker (its open too, without
  // O_NONBLOCK), a device never end.
  const HeldFd fd(::open(p.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) return unreadable(system_error_text(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return unreadable(system_error_text(errno));
  if (!S_ISREG(st.st_mode))
    return unreadable(S_ISDIR(st.st_mode) ? system_error_text(EISDIR) : "不是普通文件");
  const std::string past_size = "文件超过 " + size_text(kMaxWorkTextBytes);
  if (static_cast<std::uintmax_t>(st.st_size) > kMaxWorkTextBytes) return too_large(past_size);

  // The parser itself keeps the text it read since the last string or number (for its messages):
  // a stretch of only punctuation, blanks, true, false and null costs its length, at most a file
  // as long as the byte limit allows.
  BoundedFileBuffer buffer(fd.get(), kMaxWorkTextBytes);
  std::istream in(&buffer);
  WorkSummaryReader reader(limits);
  bool read = false;
  try {
    read = Json::sax_parse(in, &reader);
  } catch (const std::exception& e) {
    reader.error = e.what();
  }
  // The parser sees the end of the text where a read failed or the file grew past the limit.
  if (buffer.read_error) return unreadable(system_error_text(buffer.read_error));
  if (buffer.too_large) return too_large(past_size);
  if (read) return R::ok(reader.summary(id));
  // A file past the limits of a load is not damaged, only too large. (The parser refuses a text
  // that is not UTF-8 as it reads it.)
  if (!reader.count.refusal.empty()) return too_large(reader.count.refusal);
  return R::fail(fmt::format("跳过损坏的作品文件: {}（{}）", p.string(), reader.error));
}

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
      return R::fail(reader.count.refusal);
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
  if (auto wrote = replace_file_contents(*path, text); !wrote) {
    if (wrote.error.step == ReplaceFailure::Step::WriteTemp)
      return CommandResult::failure(fmt::format("写入临时文件失败: {}", wrote.error.text));
    return CommandResult::failure(fmt::format("落盘失败: {}", wrote.error.text));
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
  // A work is the file it is stored in: listed, loaded and so saved again under the file's id. An
  // inner id that differs (a file copied or written by hand) would make the next save write
  // another work's file.
  if (doc->is_object()) {
    auto inner = doc->find("id");
    if (inner == doc->end() || !inner->is_string() || inner->get_ref<const std::string&>() != id) {
      QLOG_WARN("作品文件里的 id 与文件名不符，按文件名读作 {}: {}", id, path->string());
      (*doc)["id"] = id;
    }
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
    // The fields of the list item alone, read in one pass that keeps nothing else, within the
    // limits of a load. The file's stem is the id, whatever the document says.
    auto item = list_item_of(p, stem, limits);
    if (!item) {
      QLOG_WARN("{}", item.error);
      continue;
    }
    items.push_back(std::move(*item));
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
