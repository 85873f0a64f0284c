// The program's log facility: every record goes to standard output (or standard error in the
// command-line harness) and to one log file that is restarted once it would pass its size limit.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "base/outcome.h"
#include "base/unique_fd.h"
#include "platform/own_files.h"

namespace quorix::log {

enum class Level : int { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

std::string_view level_name(Level level);

// Global maximum level: a record above it is neither formatted nor written.
void set_max_level(Level level);
Level max_level();
inline bool enabled(Level level);

// "[YYYY-MM-DD][HH:MM:SS][LEVEL][target] message", date and time in UTC.
std::string format_line(std::chrono::system_clock::time_point when, Level level,
                        std::string_view target, std::string_view message);

inline constexpr std::uintmax_t kMaxFileBytes = 40'000;

// One log file with the keep-one-file rule: a file already at or over the limit when it is
// opened is started anew; before each record, a non-empty file that the record would take past
// the limit is deleted and started anew. A record longer than the limit is still written whole.
class LogFile {
 public:
  LogFile() = default;
  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;
  ~LogFile();

  // Makes the folder if needed. The folder and the file are this user's alone (0700 and 0600;
  // see platform::OwnFolder): another user's, one others may write, or a link is refused, and
  // the reason is the failure's text, as when the file cannot be opened.
  Outcome<void> open(const std::filesystem::path& path, std::uintmax_t limit = kMaxFileBytes);
  bool is_open() const { return static_cast<bool>(fd_); }
  // Writes one whole line (a newline is added). Safe to call from several threads.
  void write_line(std::string_view line);
  const std::filesystem::path& path() const { return path_; }

 private:
  bool reopen_locked(bool truncate);
  std::mutex mutex_;
  std::filesystem::path path_;
  std::optional<platform::OwnFolder> folder_;
  std::string name_;
  std::string error_;  // why the last open failed
  std::uintmax_t limit_ = kMaxFileBytes;
  HeldFd fd_;
};

enum class ConsoleStream { Stdout, Stderr, None };

struct Settings {
  std::filesystem::path file;  // empty: no file target
  ConsoleStream console = ConsoleStream::Stdout;
  Level level = Level::Trace;
  std::uintmax_t max_file_bytes = kMaxFileBytes;
  // For tests: the clock that stamps records.
  std::function<std::chrono::system_clock::time_point()> clock;
};

// Installs the process-wide facility. Safe to call again (the old file is closed).
void init(const Settings& settings);
// Writes one record to every target of the facility.
void write(Level level, std::string_view target, std::string_view message);

inline constexpr std::string_view kTarget = "quorix_lib";

namespace detail {
extern std::atomic<int> g_max_level;
}
inline bool enabled(Level level) {
  return static_cast<int>(level) <= detail::g_max_level.load(std::memory_order_relaxed);
}

}  // namespace quorix::log

#define QLOG_AT(lvl, ...)                                                            \
  do {                                                                               \
    if (::quorix::log::enabled(lvl))                                                 \
      ::quorix::log::write(lvl, ::quorix::log::kTarget, ::fmt::format(__VA_ARGS__)); \
  } while (0)
#define QLOG_INFO(...) QLOG_AT(::quorix::log::Level::Info, __VA_ARGS__)
#define QLOG_WARN(...) QLOG_AT(::quorix::log::Level::Warn, __VA_ARGS__)
