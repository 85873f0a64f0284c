/*
 * Carries a page's call from its text to its answer. The text is checked for depth and parsed, the
 * name is looked up in a table filled once by the subsystems, and the body runs in the caller's
 * thread or on the task pool, reading its arguments through Args. Argument faults travel as
 * exceptions and become failure texts in run_body, so bodies need not handle them.
 */
#include <cmath>

#include <fmt/format.h>

#include "lib/command.h"
#include "lib/task_pool.h"
#include "lib/works.h"

namespace quorix {

Outcome<Json> parse_call_text(std::string_view text, bool* too_deep) {
  using R = Outcome<Json>;
  const bool deep = json_text_deeper_than(text, kMaxCallDepth);
  if (too_deep) *too_deep = deep;
  if (deep) return R::fail(fmt::format("nested deeper than {} levels", kMaxCallDepth));
  try {
    return R::ok(Json::parse(text));
  } catch (const Json::parse_error& e) {
    // "[json.exception.parse_error.101] parse error at …": the reason without the library's tag.
    std::string_view why = e.what();
    // The 2 skips the bracket and the space that end the tag; a text without a tag is kept whole.
    if (const auto tag_end = why.find("] "); why.starts_with("[") && tag_end != why.npos)
      why.remove_prefix(tag_end + 2);
    return R::fail(std::string(why));
  }
}

std::string dump_compact(const OJson& v) {
  // Non-ASCII text stays as UTF-8 instead of becoming escapes. The library's default handler would
  // throw on invalid UTF-8.
  return v.dump(-1, ' ', false, OJson::error_handler_t::replace);
}

namespace {

std::string debug_string(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: out.push_back(c);
    }
  }
  out.push_back('"');
  return out;
}

// Whole numbers below 1e16 keep one decimal so that they do not read as integers: 5 gives "5.0",
// while 0.25 gives "0.25".
std::string float_text(double d) {
  if (std::isfinite(d) && d == std::floor(d) && std::fabs(d) < 1e16)
    return fmt::format("{:.1f}", d);
  return fmt::format("{}", d);
}

}  // namespace

std::string describe_unexpected(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
    // The parser stores negative integers as signed and the others as unsigned; reading each in
    // its own type keeps values above the signed range right.
    case Json::value_t::number_integer: return fmt::format("integer `{}`", v.get<std::int64_t>());
    case Json::value_t::number_unsigned: return fmt::format("integer `{}`", v.get<std::uint64_t>());
    case Json::value_t::number_float:
      return fmt::format("floating point `{}`", float_text(v.get<double>()));
    case Json::value_t::string: return "string " + debug_string(v.get<std::string>());
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    default: return "value";
  }
}

std::string invalid_type_text(const Json& got, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe_unexpected(got), expected);
}

std::string unknown_command_text(std::string_view name) {
  return fmt::format("Command {} not found", name);
}

std::string invalid_args_text(std::string_view key, std::string_view command,
                              std::string_view reason) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason);
}

Args::Args(std::string_view command, const Json& object) : command_(command), object_(object) {}
Args::Args(std::string_view command, Json&& object)
    : command_(command), object_(std::move(object)) {}

// A null value counts as present, so text() reports a wrong type for it rather than a missing key.
// The reference points into this Args and lives no longer than it.
const Json& Args::required(std::string_view key) const {
  if (object_.is_object()) {
    auto it = object_.find(key);
    if (it != object_.end()) return *it;
  }
  throw ArgError(std::string(key),
                 fmt::format("command {} missing required key {}", command_, key));
}

std::string Args::text(std::string_view key) const {
  const Json& v = required(key);
  if (!v.is_string()) throw ArgError(std::string(key), invalid_type_text(v, "a string"));
  return v.get<std::string>();
}

std::optional<std::string> Args::optional_text(std::string_view key) const {
  if (!object_.is_object()) return std::nullopt;
  auto it = object_.find(key);
  if (it == object_.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) throw ArgError(std::string(key), invalid_type_text(*it, "a string"));
  return it->get<std::string>();
}

std::vector<std::string> Args::text_list(std::string_view key) const {
  const Json& v = required(key);
  if (!v.is_array()) throw ArgError(std::string(key), invalid_type_text(v, "a sequence"));
  std::vector<std::string> out;
  out.reserve(v.size());
  for (const auto& item : v) {
    if (!item.is_string()) throw ArgError(std::string(key), invalid_type_text(item, "a string"));
    out.push_back(item.get<std::string>());
  }
  return out;
}

const Json& Args::any(std::string_view key) const { return required(key); }

void CommandRegistry::add(std::string name, RunKind kind, CommandBody body) {
  specs_.push_back({std::move(name), kind, std::move(body)});
}

const CommandSpec* CommandRegistry::find(std::string_view name) const {
  // The first entry with the name wins. The pointer is valid only while nothing more is added.
  for (const auto& s : specs_)
    if (s.name == name) return &s;
  return nullptr;
}

std::vector<std::string> CommandRegistry::names() const {
  std::vector<std::string> out;
  for (const auto& s : specs_) out.push_back(s.name);
  return out;
}

const CommandRegistry& command_table() {
  // Built on the first call, even when threads race for it, and const from then on, so tasks can
  // hold pointers to its entries.
  static const CommandRegistry table = [] {
    CommandRegistry r;
    register_workspace_commands(r);
    register_app_commands(r);
    register_compose_commands(r);
    register_diagnosis_commands(r);
    return r;
  }();
  return table;
}

namespace {

CommandResult run_body(const CommandSpec& spec, const Json& args, CommandContext& ctx) {
  try {
    Args a(spec.name, args);
    return spec.body(a, ctx);
  } catch (const ArgError& e) {
    // ArgError is itself a std::exception, so its handler must stand before the general one.
    return CommandResult::failure(invalid_args_text(e.key(), spec.name, e.reason()));
  } catch (const std::exception& e) {
    // A body must answer with its own texts; this only keeps a fault from losing the reply.
    return CommandResult::failure(fmt::format("内部错误: {}", e.what()));
  }
}

}  // namespace

bool command_dispatch(std::string_view name, const Json& args, CommandContext& ctx, ReplyFn reply) {
  const CommandSpec* spec = command_table().find(name);
  if (!spec) return false;
  if (spec->kind == RunKind::Task) {
    // The task may run after the caller has returned, so it owns a copy of the arguments; the
    // context is only referred to.
    spawn_blocking(
        [spec, args, &ctx, reply = std::move(reply)]() { reply(run_body(*spec, args, ctx)); });
    return true;
  }
  reply(run_body(*spec, args, ctx));
  return true;
}

void dispatch_or_reject(std::string_view name, const Json& args, CommandContext& ctx,
                        ReplyFn reply) {
  // reply is passed as a copy because it is needed again for an unknown name; false means nothing
  // ran, so the call is not answered twice.
  if (!command_dispatch(name, args, ctx, reply))
    reply(CommandResult::failure(unknown_command_text(name)));
}

}  // namespace quorix
