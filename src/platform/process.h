// Starting child programs: always with an argument vector (posix_spawn, never a shell), standard
// input on /dev/null, no signal blocked and every signal at its default action (this process
// ignores a broken pipe, say), and the soft limit of open files this process had before it raised
// its own. Used by the ffmpeg runner, the desktop opener and player starts, and the tests' program
// runs.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/outcome.h"

namespace quorix::platform {

// Variables to set (a value) or remove (nullopt) in a child's environment.
using EnvChanges = std::map<std::string, std::optional<std::string>>;

// This process's environment ("KEY=value" entries) with `changes` applied: changed and removed
// variables leave their place, set ones follow in the order of their names.
std::vector<std::string> child_environment(const EnvChanges& changes);

struct SpawnRequest {
  std::vector<std::string> argv;  // argv[0] names the program
  bool search_path = false;       // argv[0] without a slash is looked up on PATH
  // "KEY=value" entries; nullopt: this process's environment as it stands.
  std::optional<std::vector<std::string>> env;
  std::optional<std::filesystem::path> cwd;  // the child's working folder
  int stdout_fd = -1;                        // becomes the child's standard output; -1: /dev/null
  int stderr_fd = -1;                        // the same for standard error
  // A session of its own.
  bool own_session = false;
  // Killed when the thread that started it ends, the program included, however it ends (a
  // parent-death signal): an encoder never outlives the program that waits for it. The caller
  // waits for the child on the thread that started it.
  bool end_with_parent = false;
  // The child may keep open as many files as the hard limit lets it (at most 65536), not only the
  // soft limit (often 1024) this process was given. An encode of a long edit reads one input per
  // item.
  bool many_open_files = false;
  // Descriptors of this process the child keeps under the same numbers, so that a
  // "/proc/self/fd/N" in its arguments names the very file opened here. Every other one but the
  // standard three is closed in the child, also one opened without close-on-exec.
  std::vector<int> inherit_fds;
};

// Raises this process's soft limit of open files to its hard limit, at most 65536, as the
// children asked to open many files get: a command holds every input of a long edit open while
// it runs. The soft limit in force afterwards. Children not asking for many files still get the
// limit this process had before.
std::uint64_t raise_open_files_limit();

// The soft limit of open files a child gets unless it asks for many: the one this process had
// before it raised its own.
std::uint64_t children_open_files_limit();

// Starts the child. Its pid, or the system's text of why it could not be started.
Outcome<pid_t> spawn_process(const SpawnRequest& request);

// Waits for a child to end. Its exit code, -1 when a signal ended it; the system's text when
// waiting itself failed.
Outcome<int> wait_exit_code(pid_t pid);

// A child started by spawn_process, waited for exactly once: by wait(), or, when the holder goes
// first (its caller gave up on it), killed and then waited for, so no child is left running
// unread or unreaped.
class HeldChild {
 public:
  HeldChild() = default;
  explicit HeldChild(pid_t pid) : pid_(pid) {}
  HeldChild(HeldChild&& o) noexcept : pid_(o.pid_) { o.pid_ = -1; }
  HeldChild& operator=(HeldChild&&) = delete;
  HeldChild(const HeldChild&) = delete;
  HeldChild& operator=(const HeldChild&) = delete;
  ~HeldChild();

  pid_t pid() const { return pid_; }
  explicit operator bool() const { return pid_ > 0; }
  // Waits for the child to end: as wait_exit_code. Nothing is held afterwards.
  Outcome<int> wait();

 private:
  pid_t pid_ = -1;
};

// A run to its end with both outputs captured.
struct CapturedRun {
  bool started = false;
  std::string start_error;  // the system's text when it could not be started
  int exit_code = -1;       // -1 when ended by a signal
  std::string out;
  std::string err;
};

// Runs a child to its end, reading its standard output and error side by side, so neither pipe
// can fill up and stall it. The request's stdout_fd and stderr_fd are not used.
CapturedRun run_captured(const SpawnRequest& request);

}  // namespace quorix::platform
