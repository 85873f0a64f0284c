// Stored works: one JSON file per work in the workspace folder of the roaming application data.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "base/outcome.h"
#include "lib/command.h"

namespace quorix {

// <app data>/workspace, created with its parents on every call. Failures: "无法定位应用数据目录:
// {}" and "创建工作区目录失败: {}".
Outcome<std::filesystem::path> workspace_dir(const platform::AppDirs& dirs);

// The longest work id: "<id>.json" and the part file of its save ("." + "<id>.json" + "." + a
// unique tail of up to 35 characters + ".part") stay within a file name's 255 bytes.
inline constexpr std::size_t kMaxWorkIdLength = 200;

// Letters, digits, "_" and "-", not empty, at most kMaxWorkIdLength of them.
bool is_valid_work_id(std::string_view id);

// <workspace>/<id>.json; "非法的作品 ID" before the workspace is touched.
Outcome<std::filesystem::path> work_file_path(const platform::AppDirs& dirs, std::string_view id);

// The list item of a work: id, title, category, stage, mode, episodeCount, shotCount,
// doneShotCount, createdAt, updatedAt.
OJson build_work_summary(const std::string& id, const Json& doc);

// Limits of a stored work: objects and arrays nested at most this deep, and a stored text of at
// most this many bytes. Both are checked before anything is written or converted.
inline constexpr std::size_t kMaxWorkDepth = 512;
inline constexpr std::size_t kMaxWorkTextBytes = std::size_t{64} << 20;
// The elements (objects, arrays and plain values) a work may hold. In the stored form every
// element inside a work's object takes at least 7 bytes ("    0,\n"), so no work that a save
// wrote within the byte limit comes near this count; it bounds what was written otherwise (64 MB
// of "[{},{},…]" would cost gigabytes and most of a minute to read), and the parse stops there.
inline constexpr std::size_t kMaxWorkElements = 10'000'000;
static_assert(kMaxWorkElements > kMaxWorkTextBytes / 7 + 1,
              "every work the stored form fits in the byte limit must be read again");

// The bounds of reading one work file.
struct WorkReadLimits {
  std::size_t max_depth = kMaxWorkDepth;
  std::size_t max_elements = kMaxWorkElements;
};

// Parses a work's text, counting the elements and the depth as it reads and stopping at the
// first one past a limit. Failures: "层级超过 {} 层", "元素超过 {} 个" (with *past_limit set:
// the text may be valid, it is only too large), or the parser's message.
Outcome<Json> parse_work_text(std::string_view text, const WorkReadLimits& limits = {},
                              bool* past_limit = nullptr);

// Whether objects and arrays nest deeper than `limit` (the document itself counting as one),
// found without recursion.
bool json_deeper_than(const Json& v, std::size_t limit);
// Whether a value holds more than `limit` elements (itself included), counted without recursion.
bool json_more_elements_than(const Json& v, std::size_t limit);
// The same for a JSON text, by its brackets outside strings, before it is parsed.
bool json_text_deeper_than(std::string_view text, std::size_t limit);

// The length of write_work_text(doc), found without building the text or recursing; any value
// above `limit` once it is passed. Throws nlohmann's error on invalid UTF-8.
std::size_t work_text_size(const Json& doc, std::size_t limit);

// The stored form: two-space indentation, keys in byte order at every level, shortest
// round-trip numbers, UTF-8, no final line break. Throws nlohmann's error on invalid UTF-8.
std::string write_work_text(const Json& doc);

// A JSON value with its object keys in byte order, as a result value.
OJson to_result_json(const Json& v);

CommandResult save_work(const CommandContext& ctx, const Json& data);
// Answers the document with its "id" set to the file's id when it names another (or none).
CommandResult load_work(const CommandContext& ctx, const std::string& id,
                        const WorkReadLimits& limits = {});
// Reads of each file only the fields of its list item, in one pass over its text within the
// limits of a load; the file's id is the item's. A file past the limits is passed over with a log
// line; the others still list.
CommandResult list_works(const CommandContext& ctx, const WorkReadLimits& limits = {});
CommandResult delete_work(const CommandContext& ctx, const std::string& id);

}  // namespace quorix
