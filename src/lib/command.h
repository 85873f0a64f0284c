// Commands of the program: the call's arguments, the context a body runs in, and the result.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/outcome.h"
#include "platform/app_dirs.h"

namespace quorix {

class FsScope;
namespace platform {
struct Platform;
}

using Json = nlohmann::json;           // arguments as the page sent them
using OJson = nlohmann::ordered_json;  // results, keys in the order the records list them

// A body's answer: a JSON value, or one human-readable failure text.
struct CommandResult {
  bool ok = true;
  OJson value;
  std::string error;

  static CommandResult success(OJson v = nullptr) { return {true, std::move(v), {}}; }
  static CommandResult failure(std::string text) { return {false, nullptr, std::move(text)}; }
};

// Compact JSON with invalid UTF-8 replaced, the way answers and events are sent to the page.
std::string dump_compact(const OJson& v);

// Events from native code to every page ("compose-progress").
class EventSink {
 public:
  virtual ~EventSink() = default;
  virtual void emit(std::string_view event, const OJson& payload) = 0;
};

// What a body may ask of the window that made the call.
class WindowOps {
 public:
  virtual ~WindowOps() = default;
  // Brings the window to the foreground when it is visible and not minimised.
  // Fails with the shell's error text when the request cannot be delivered.
  virtual Outcome<void> focus() = 0;
};

// The bounds of the web inputs of one render command (an episode's composition, an edit's
// render), all of its inputs together: what ends a hostile or a failing server, since neither
// command can be cancelled.
struct WebInputBudget {
  std::uint64_t input_bytes;       // one input
  std::uint64_t total_bytes;       // all of them
  std::size_t inputs;              // how many addresses
  std::chrono::milliseconds idle;  // no byte for this long
  // A least rate of bytes received: an answer begins within `grace`, and then every `window`
  // brings `least_bytes_per_second` × `window` at least.
  std::uint64_t least_bytes_per_second;
  std::chrono::milliseconds grace;
  std::chrono::milliseconds window;
  // What the media cache's file system keeps free of an input.
  std::uint64_t keep_free;
};
inline constexpr WebInputBudget kWebInputBudget{
    .input_bytes = 1024ull * 1024 * 1024,
    .total_bytes = 2ull * 1024 * 1024 * 1024,
    .inputs = 200,
    .idle = std::chrono::seconds(60),
    .least_bytes_per_second = 16 * 1024,
    .grace = std::chrono::seconds(60),
    .window = std::chrono::seconds(30),
    .keep_free = 512ull * 1024 * 1024,
};

// Everything a command body can reach. It is owned by whoever dispatches (the shell, the
// command-line harness, a test) and must outlive every task it started.
struct CommandContext {
  platform::AppDirs dirs;
  FsScope* fs_scope = nullptr;             // the page's file-system scope (run-time grants)
  EventSink* events = nullptr;             // may be null: events are dropped
  WindowOps* window = nullptr;             // may be null: no window (harness, tests)
  platform::Platform* platform = nullptr;  // operating-system services (disks, opening, ...)
  std::filesystem::path exe_dir;           // folder of the running executable
  std::filesystem::path resource_dir;      // the shell's resource folder
  // Folders the caller itself vouches for, besides the picked folders and archive roots, where
  // the render commands may read and write: the command-line harness's --folder options and
  // tests. The page has no way to add one.
  std::vector<std::filesystem::path> caller_folders;
  // The origin of the service the program talks to ("http://127.0.0.1:8787", say): the one web
  // address on this computer or the local network that ffmpeg may read from. Asked at each use:
  // the base in force can change while the program runs (a base saved in the settings).
  std::function<std::string()> service_origin;
  // The bounds of a command's web inputs; none: kWebInputBudget (tests make them small).
  std::optional<WebInputBudget> web_input_budget;
  // Why an address of the service's saved base is refused while the user has not trusted it yet,
  // and where they do (the refusal of that address says so in place of the plain one); empty for
  // any other address. May be empty.
  std::function<std::string(std::string_view url)> unconfirmed_base_reason;

  void emit(std::string_view event, const OJson& payload) const {
    if (events) events->emit(event, payload);
  }
};

// A failure to read one argument; the dispatcher turns it into the shell's argument text.
class ArgError : public std::runtime_error {
 public:
  ArgError(std::string key, std::string reason)
      : std::runtime_error(reason), key_(std::move(key)), reason_(std::move(reason)) {}
  const std::string& key() const { return key_; }
  const std::string& reason() const { return reason_; }

 private:
  std::string key_;
  std::string reason_;
};

// Thrown by record readers with the JSON reader's explanation ("missing field `x`", ...).
class RecordError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The serde-style description of an unexpected value: "integer `5`", "string \"a\"", "map", ...
std::string describe_unexpected(const Json& v);
// "invalid type: integer `5`, expected a string"
std::string invalid_type_text(const Json& got, std::string_view expected);

// Reads a call's named arguments. Bodies read them first, in the order of the command table.
class Args {
 public:
  Args(std::string_view command, const Json& object);
  // Takes the arguments over, without copying them (a large text argument costs nothing more).
  Args(std::string_view command, Json&& object);

  std::string text(std::string_view key) const;
  // Absent when the key is missing or null.
  std::optional<std::string> optional_text(std::string_view key) const;
  std::vector<std::string> text_list(std::string_view key) const;
  // Any JSON value; a missing key is an error.
  const Json& any(std::string_view key) const;
  // A record read by `parse`, which throws RecordError with the reason.
  template <class Parse>
  auto record(std::string_view key, Parse&& parse) const
      -> decltype(parse(std::declval<const Json&>())) {
    const Json& v = required(key);
    try {
      return parse(v);
    } catch (const RecordError& e) {
      throw ArgError(std::string(key), e.what());
    }
  }

  const std::string& command() const { return command_; }
  const Json& object() const { return object_; }

 private:
  const Json& required(std::string_view key) const;
  std::string command_;
  Json object_;
};

enum class RunKind { InCall, Task };

using CommandBody = std::function<CommandResult(const Args&, CommandContext&)>;

struct CommandSpec {
  std::string name;
  RunKind kind = RunKind::InCall;
  CommandBody body;
};

class CommandRegistry {
 public:
  void add(std::string name, RunKind kind, CommandBody body);
  const CommandSpec* find(std::string_view name) const;
  std::vector<std::string> names() const;

 private:
  std::vector<CommandSpec> specs_;
};

// Each subsystem adds its commands here (an empty function adds none).
void register_app_commands(CommandRegistry& r);        // src/lib
void register_workspace_commands(CommandRegistry& r);  // src/lib
void register_compose_commands(CommandRegistry& r);    // src/video_compose
void register_diagnosis_commands(CommandRegistry& r);  // src/trim_diag

const CommandRegistry& command_table();

using ReplyFn = std::function<void(CommandResult)>;

// Runs one call. Returns false, having run nothing, for a name outside the table; otherwise the
// call is answered exactly once through `reply`: before returning for in-call commands, later
// from the task pool for task commands.
bool command_dispatch(std::string_view name, const Json& args, CommandContext& ctx, ReplyFn reply);

// The shell's answer for a name outside the table: "Command {} not found".
std::string unknown_command_text(std::string_view name);
// "invalid args `{key}` for command `{command}`: {reason}"
std::string invalid_args_text(std::string_view key, std::string_view command,
                              std::string_view reason);

// A call's text (a page's message to the shell, the harness's arguments) is read only when it
// nests at most this deep: reading, copying and freeing a value recurse once per level, and a far
// deeper one runs the thread out of stack.
inline constexpr std::size_t kMaxCallDepth = 1024;

// The JSON of a call's text. Fails (with *too_deep set) with "nested deeper than 1024 levels"
// before anything is read when it nests deeper than kMaxCallDepth, else with the reader's reason
// when it is not JSON (text that is not UTF-8, a lone half of a surrogate pair in an escape).
Outcome<Json> parse_call_text(std::string_view text, bool* too_deep = nullptr);

// Dispatches, answering an unknown name with the shell's text (what the shell and the harness do).
void dispatch_or_reject(std::string_view name, const Json& args, CommandContext& ctx,
                        ReplyFn reply);

}  // namespace quorix
