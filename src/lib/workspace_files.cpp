/*
 * Replaces files through a temporary sibling that is flushed and then renamed, clears such files
 * left behind by ended processes, and reads whole files with or without a size limit. Text writes
 * and file copies both go through replace_file_with and differ only in the fill function that puts
 * bytes into the descriptor. The temporary name carries the writer's pid, which part_file_writer
 * reads back so that remove_stale_part_files can ask whether that process still exists. Both
 * whole-file readers end in read_to_end, which enforces the limit on the bytes that really arrive.
 */
#include "lib/workspace_files.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>

#include <fmt/format.h>

#include "base/unique_fd.h"
#include "platform/own_files.h"

namespace quorix {

namespace fs = std::filesystem;

std::string system_error_text(int err) { return std::strerror(err); }
std::string system_error_text(const std::error_code& ec) { return ec.message(); }

namespace {

// Writes all of `content` to `fd`; fails with the errno of the write that failed.
Outcome<void, int> write_all(int fd, std::string_view content) {
  const char* p = content.data();
  std::size_t left = content.size();
  while (left > 0) {
    // A write may take only part of the data, so the loop advances by the count returned: if 4 of
    // 10 bytes were taken, 6 remain. Empty content makes no call and succeeds.
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Outcome<void, int>::fail(errno);
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return Outcome<void, int>::ok();
}

// What a fill answers for a write: 0, or its errno.
int fill_answer(const Outcome<void, int>& wrote) { return wrote ? 0 : wrote.error; }

ReplaceOutcome replace_failed(ReplaceFailure::Step step, std::string text) {
  return ReplaceOutcome::fail({step, std::move(text)});
}

}  // namespace

ReplaceOutcome replace_file_with(const fs::path& target, const FillFile& fill) {
  // The temporary file lives in the target's own folder because a rename cannot cross file
  // systems.
  const fs::path temp = target.parent_path() / platform::part_file_name(target.filename().string());
  // O_EXCL fails on a name that already exists, so another write's temporary file is never opened
  // or truncated.
  HeldFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
  if (!fd) return replace_failed(ReplaceFailure::Step::WriteTemp, system_error_text(errno));
  int err = fill(fd.get());
  // The flush must precede the rename, or a crash could leave the target's name on data that never
  // reached the disk. After a failed fill it is skipped and the fill's errno is kept.
  if (err == 0 && ::fsync(fd.get()) != 0) err = errno;
  // The write's last word may be the close's: a file system that writes back only then.
  std::string failed = err != 0 ? system_error_text(err) : std::string();
  // The close runs in every case, but its error counts only when nothing failed before it, so the
  // first cause is reported.
  if (auto closed = fd.close_checked(); !closed && failed.empty()) failed = closed.error;
  if (!failed.empty()) {
    ::unlink(temp.c_str());
    return replace_failed(ReplaceFailure::Step::WriteTemp, failed);
  }
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    // Saved first, since unlink may change errno.
    err = errno;
    ::unlink(temp.c_str());
    return replace_failed(ReplaceFailure::Step::Replace, system_error_text(err));
  }
  return ReplaceOutcome::ok();
}

ReplaceOutcome replace_file_contents(const fs::path& target, std::string_view content) {
  return replace_file_with(target,
                           [content](int fd) { return fill_answer(write_all(fd, content)); });
}

ReplaceOutcome replace_file_with_copy(const fs::path& target, const fs::path& src) {
  // Opened before the temporary file is created, so an unreadable source leaves nothing to remove.
  const HeldFd in(::open(src.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in) return replace_failed(ReplaceFailure::Step::WriteTemp, system_error_text(errno));
  return replace_file_with(target, [&in](int fd) {
    char buf[1 << 16];
    for (;;) {
      ssize_t n = ::read(in.get(), buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return errno;
      if (n == 0) return 0;
      auto wrote = write_all(fd, std::string_view(buf, static_cast<std::size_t>(n)));
      if (!wrote) return wrote.error;
    }
  });
}

std::optional<long> part_file_writer(std::string_view name) {
  constexpr std::string_view kEnd = ".part";
  if (name.size() < 2 + kEnd.size() || name[0] != '.' || !name.ends_with(kEnd)) return std::nullopt;
  name.remove_suffix(kEnd.size());
  // The last dot is the one sought because the target's name may hold dots: ".a.json.12-3-ff.part"
  // leaves "12-3-ff" here, and the answer is 12.
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot < 2) return std::nullopt;  // "." + a name + "."
  const std::string_view unique = name.substr(dot + 1);
  // "<pid>-<count>-<hex>"
  const size_t a = unique.find('-');
  const size_t b = a == std::string_view::npos ? a : unique.find('-', a + 1);
  // Refuses a missing dash or an empty part, as in "-3-ff", "12--ff" or "12-3-".
  if (a == 0 || b == std::string_view::npos || b == a + 1 || b + 1 == unique.size())
    return std::nullopt;
  auto all_of = [](std::string_view t, const char* set) {
    return t.find_first_not_of(set) == std::string_view::npos;
  };
  if (!all_of(unique.substr(0, a), "0123456789") ||
      !all_of(unique.substr(a + 1, b - a - 1), "0123456789") ||
      !all_of(unique.substr(b + 1), "0123456789abcdef") || a > 9)
    return std::nullopt;
  // At most nine digits get here, so the value fits even a 32-bit long.
  return std::stol(std::string(unique.substr(0, a)));
}

namespace {

bool process_is_gone(long pid) {
  // For kill, zero and negative numbers address process groups, not one process.
  if (pid <= 0) return false;
  // Signal 0 delivers nothing and only tests for existence. Just ESRCH counts as gone: EPERM means
  // the process exists under another user, so its file is kept.
  return ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
}

}  // namespace

std::size_t remove_stale_part_files(const fs::path& folder, int depth,
                                    std::chrono::seconds min_age) {
  std::size_t removed = 0;
  std::error_code ec;
  const std::time_t now = std::time(nullptr);
  // The error_code forms do not throw; a folder that cannot be read ends the scan with the count
  // so far.
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path& p = it->path();
    struct stat st {};
    // lstat describes a link itself, so a link is neither a folder nor a regular file below and is
    // passed over.
    if (::lstat(p.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      if (depth > 0) removed += remove_stale_part_files(p, depth - 1, min_age);
      continue;
    }
    if (!S_ISREG(st.st_mode)) continue;
    const auto writer = part_file_writer(p.filename().string());
    // With the default age, a file written 599 seconds ago stays and one of 600 goes on to the
    // process test. A modification time in the future gives a negative age and keeps the file.
    if (!writer || now - st.st_mtime < min_age.count() || !process_is_gone(*writer)) continue;
    if (::unlink(p.c_str()) == 0) ++removed;
  }
  return removed;
}

namespace {

// Reads `fd` to its end after what `out` holds; fails with the system's error text, or with
// `too_large` once more than `max_bytes` came (a file that grew while it was read).
Outcome<std::string> read_to_end(int fd, std::string out, std::size_t max_bytes,
                                 const std::string& too_large) {
  using R = Outcome<std::string>;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return R::fail(system_error_text(errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    // Exactly max_bytes is accepted; the check follows the append, so the text may briefly exceed
    // the limit by up to one buffer.
    if (out.size() > max_bytes) return R::fail(too_large);
  }
  return R::ok(std::move(out));
}

}  // namespace

Outcome<std::string> read_whole_file(const fs::path& p) {
  const HeldFd fd(::open(p.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return Outcome<std::string>::fail(system_error_text(errno));
  // No size can exceed SIZE_MAX, so the too-large failure cannot occur here.
  return read_to_end(fd.get(), {}, SIZE_MAX, {});
}

std::string size_text(std::size_t bytes) {
  // Only exact multiples move up a unit: 1572864 bytes give "1536 KB", and 1536 bytes stay in
  // bytes.
  if (bytes >= (1u << 20) && bytes % (1u << 20) == 0) return fmt::format("{} MB", bytes >> 20);
  if (bytes >= 1024 && bytes % 1024 == 0) return fmt::format("{} KB", bytes >> 10);
  return fmt::format("{} 字节", bytes);
}

Outcome<std::string> read_regular_file(const fs::path& p, std::size_t max_bytes) {
  return read_regular_file(p, max_bytes, {"不是普通文件", "文件超过 " + size_text(max_bytes)});
}

Outcome<std::string> read_regular_file(const fs::path& p, std::size_t max_bytes,
                                       const RegularFileTexts& texts) {
  using R = Outcome<std::string>;
  // Without O_NONBLOCK the open of a FIFO would wait for a writer.
  const HeldFd fd(::open(p.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) return R::fail(system_error_text(errno));
  struct stat st {};
  // Asks about the open descriptor, not the path, so the file checked is the file read even if the
  // name is replaced meanwhile.
  if (::fstat(fd.get(), &st) != 0) return R::fail(system_error_text(errno));
  const std::string& too_big = texts.too_large;
  if (!S_ISREG(st.st_mode))
    return R::fail(S_ISDIR(st.st_mode) ? system_error_text(EISDIR) : texts.not_regular);
  // Checked before the reserve, so an oversized file costs no allocation.
  if (static_cast<std::uintmax_t>(st.st_size) > max_bytes) return R::fail(too_big);
  std::string out;
  out.reserve(static_cast<std::size_t>(st.st_size));
  return read_to_end(fd.get(), std::move(out), max_bytes, too_big);
}

}  // namespace quorix

#include "lib/fs_scope.h"

namespace quorix {

std::optional<std::filesystem::path> resolved_path(const std::filesystem::path& p) {
  return normalize_scope_path(p);
}

// Compares the paths as written, without resolving links or "..": base "/a/b" holds "/a/b/c" but
// not "/a/bc".
bool path_within(const std::filesystem::path& p, const std::filesystem::path& base) {
  auto pi = p.begin();
  for (auto bi = base.begin(); bi != base.end(); ++bi, ++pi) {
    if (bi->empty()) continue;
    if (pi == p.end() || *pi != *bi) return false;
  }
  return true;
}

}  // namespace quorix
