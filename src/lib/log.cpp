/*
 * Formats log records as UTC lines and sends them to the console and, when one could be opened, to
 * a size-limited file. write() drops a record above the atomic maximum level, takes a shared
 * reference to the current facility and hands the same line to both targets. init() prepares a new
 * facility aside and swaps it in under a mutex, so a writer still holding the old one can finish.
 * LogFile guards its state with its own mutex and restarts its file by deleting and recreating it.
 */
#include "lib/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <memory>

namespace quorix::log {

namespace detail {
std::atomic<int> g_max_level{static_cast<int>(Level::Trace)};
}

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
  }
  return "TRACE";
}

void set_max_level(Level level) {
  detail::g_max_level.store(static_cast<int>(level), std::memory_order_relaxed);
}

Level max_level() {
  return static_cast<Level>(detail::g_max_level.load(std::memory_order_relaxed));
}

// tm_year counts from 1900 and tm_mon from 0, so 124 and 0 print as 2024-01. gmtime_r fills a
// local tm, which lets several threads format at once.
std::string format_line(std::chrono::system_clock::time_point when, Level level,
                        std::string_view target, std::string_view message) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(when);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  return fmt::format("[{:04}-{:02}-{:02}][{:02}:{:02}:{:02}][{}][{}] {}", tm.tm_year + 1900,
                     tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, level_name(level),
                     target, message);
}

LogFile::~LogFile() = default;

Outcome<void> LogFile::open(const std::filesystem::path& path, std::uintmax_t limit) {
  std::lock_guard lock(mutex_);
  path_ = path;
  name_ = path.filename().string();
  limit_ = limit;
  fd_.reset();
  folder_.reset();
  auto folder = platform::OwnFolder::make(path.parent_path());
  if (!folder) return Outcome<void>::fail(std::move(folder.error));
  folder_ = std::move(*folder);
  if (!reopen_locked(false)) return Outcome<void>::fail(error_);
  struct stat st {};
  // With a limit of 40000, a file of 39999 bytes is kept and one of 40000 is started anew.
  if (::fstat(fd_.get(), &st) == 0 && static_cast<std::uintmax_t>(st.st_size) >= limit_ &&
      !reopen_locked(true))
    return Outcome<void>::fail(error_);
  return Outcome<void>::ok();
}

// Opens the file for appending, through the folder's descriptor; with truncate, the old file is
// deleted first so that a fresh file is started and no older file is left behind.
bool LogFile::reopen_locked(bool truncate) {
  // The old descriptor is given up first, so a failed reopen leaves fd_ empty and write_line()
  // drops lines until open() succeeds.
  fd_.reset();
  if (!folder_) return false;
  if (truncate) ::unlinkat(folder_->fd(), name_.c_str(), 0);
  auto fd = folder_->open_file(name_, O_WRONLY | O_APPEND);
  if (!fd) {
    error_ = std::move(fd.error);
    return false;
  }
  fd_ = std::move(*fd);
  return true;
}

void LogFile::write_line(std::string_view line) {
  std::lock_guard lock(mutex_);
  // A held fd_ also means folder_ is set, which the fstatat call below relies on.
  if (!fd_) return;
  // Another copy of the program may have restarted the file: follow the path, not the old inode.
  struct stat by_path {};
  struct stat by_fd {};
  if (::fstatat(folder_->fd(), name_.c_str(), &by_path, AT_SYMLINK_NOFOLLOW) != 0 ||
      ::fstat(fd_.get(), &by_fd) != 0 || by_path.st_ino != by_fd.st_ino ||
      by_path.st_dev != by_fd.st_dev) {
    if (!reopen_locked(false)) return;
    ::fstat(fd_.get(), &by_fd);
  }
  const std::uintmax_t size = static_cast<std::uintmax_t>(by_fd.st_size);
  const std::uintmax_t record = line.size() + 1;
  // With a limit of 40000 and 39990 bytes present, a record of 10 bytes still fits and one of 11
  // restarts the file. The size > 0 test lets an oversized record into an empty file.
  if (size > 0 && size + record > limit_) {
    if (!reopen_locked(true)) return;
  }
  std::string buf;
  buf.reserve(record);
  buf.append(line);
  buf.push_back('\n');
  const char* p = buf.data();
  size_t left = buf.size();
  while (left > 0) {
    ssize_t n = ::write(fd_.get(), p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
}

namespace {

struct Facility {
  std::mutex console_mutex;
  ConsoleStream console = ConsoleStream::Stdout;
  std::unique_ptr<LogFile> file;
  std::function<std::chrono::system_clock::time_point()> clock;
};

std::mutex g_facility_mutex;
std::shared_ptr<Facility> g_facility;

// Returns a copy of the pointer, so the facility outlives a swap by init() in the middle of a
// write. Before any init() it creates one with standard output and no file.
std::shared_ptr<Facility> facility() {
  std::lock_guard lock(g_facility_mutex);
  if (!g_facility) g_facility = std::make_shared<Facility>();
  return g_facility;
}

}  // namespace

void init(const Settings& settings) {
  auto f = std::make_shared<Facility>();
  std::string refused;
  f->console = settings.console;
  f->clock = settings.clock;
  if (!settings.file.empty()) {
    auto file = std::make_unique<LogFile>();
    if (auto opened = file->open(settings.file, settings.max_file_bytes)) {
      f->file = std::move(file);
    } else {
      refused = std::move(opened.error);
    }
  }
  set_max_level(settings.level);
  {
    std::lock_guard lock(g_facility_mutex);
    g_facility = std::move(f);
  }
  // Said on the console, the one target left.
  if (!refused.empty()) write(Level::Warn, kTarget, "日志文件不可用，只写到控制台: " + refused);
}

void write(Level level, std::string_view target, std::string_view message) {
  if (!enabled(level)) return;
  auto f = facility();
  const auto now = f->clock ? f->clock() : std::chrono::system_clock::now();
  const std::string line = format_line(now, level, target, message);
  if (f->console != ConsoleStream::None) {
    std::lock_guard lock(f->console_mutex);
    std::FILE* out = f->console == ConsoleStream::Stdout ? stdout : stderr;
    std::fwrite(line.data(), 1, line.size(), out);
    std::fputc('\n', out);
    std::fflush(out);
  }
  // The console lock is already released here, so records of two threads can stand in a different
  // order in the two targets.
  if (f->file) f->file->write_line(line);
}

}  // namespace quorix::log
