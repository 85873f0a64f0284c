/*
 * Gives access to one user-owned folder and the files in it through open descriptors instead of
 * paths. A folder is opened and checked once, then held by its descriptor, and later opens,
 * renames and removals start from that descriptor. Checks run on what was actually opened, so the
 * object judged is the object used. They refuse what is not this user's own and take leftover
 * group and other rights away. Replacing goes through a uniquely named temporary file in the same
 * folder, which is renamed over the target only once it is fully written.
 */
#include "platform/own_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <random>
#include <utility>

#include <fmt/format.h>

namespace quorix::platform {

namespace fs = std::filesystem;

namespace {

std::string quoted(const fs::path& p) { return "「" + p.string() + "」"; }

// What keeps `st`, found at `shown`, from being a folder (or a regular file) of this user's own;
// empty when nothing does.
std::string problem_of(const struct stat& st, const fs::path& shown, bool folder) {
  const std::string_view kind = folder ? "文件夹" : "普通文件";
  // A link can show up only when `st` came from fstatat with AT_SYMLINK_NOFOLLOW, as in
  // open_failure; fstat on an open descriptor describes what was opened. Testing it first gives
  // the more exact text, since a link would also fail the type test below.
  if (S_ISLNK(st.st_mode)) return fmt::format("{}是链接，不是{}", quoted(shown), kind);
  if (folder ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode))
    return fmt::format("{}不是{}", quoted(shown), kind);
  if (st.st_uid != ::geteuid())
    return fmt::format("{}是别的用户（uid {}）的{}", quoted(shown), st.st_uid,
                       folder ? "文件夹" : "文件");
  // Only write bits count as a problem here. Mode 0755 passes and is tightened later by
  // check_open, while 0775 is refused and shown as 0775.
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
    return fmt::format("{}别的用户也能写入（权限 {:04o}）", quoted(shown), st.st_mode & 07777);
  return {};
}

// Checks what `fd` holds and takes the rights of group and others away from it.
Outcome<void> check_open(int fd, const fs::path& shown, bool folder) {
  struct stat st {};
  if (::fstat(fd, &st) != 0)
    return Outcome<void>::fail(fmt::format("无法读取{}: {}", quoted(shown), std::strerror(errno)));
  if (auto problem = problem_of(st, shown, folder); !problem.empty())
    return Outcome<void>::fail(std::move(problem));
  // Masking with 0700 keeps the owner's bits and drops everything else, so 0755 becomes 0700 and
  // 0644 becomes 0600. A mode that is already private costs no fchmod.
  if ((st.st_mode & 077) != 0 && ::fchmod(fd, st.st_mode & 0700) != 0)
    return Outcome<void>::fail(
        fmt::format("无法收紧{}的权限: {}", quoted(shown), std::strerror(errno)));
  return Outcome<void>::ok();
}

// Why the open of `shown` failed with `err`: what was found there when that says it (a link, a
// file where a folder was expected), else the system's text.
std::string open_failure(int at, const char* name, const fs::path& shown, bool folder, int err) {
  struct stat st {};
  // This second look is for the message alone and happens after the open failed, so the entry may
  // have changed or gone since. When it explains nothing, the text of the saved `err` is used.
  if (::fstatat(at, name, &st, AT_SYMLINK_NOFOLLOW) == 0)
    if (auto problem = problem_of(st, shown, folder); !problem.empty()) return problem;
  return fmt::format("无法打开{}: {}", quoted(shown), std::strerror(err));
}

// Makes `dir` and its missing parents at 0700; a folder already there is left as it is.
void make_folders(const fs::path& dir) {
  // Only ENOENT, a missing parent, is worth going on for. Any other failure, such as EEXIST, ends
  // here without a report, because OwnFolder::make judges the result through find.
  if (::mkdir(dir.c_str(), 0700) == 0 || errno != ENOENT) return;
  const fs::path parent = dir.parent_path();
  // Ends the recursion: a one-part relative path has an empty parent, and the root is its own
  // parent.
  if (parent.empty() || parent == dir) return;
  make_folders(parent);
  ::mkdir(dir.c_str(), 0700);
}

// On false, errno is still the one write set, and replace reads it for its message.
bool write_all(int fd, std::string_view content) {
  while (!content.empty()) {
    const ssize_t n = ::write(fd, content.data(), content.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // write may take fewer bytes than asked; the rest goes out in the next round.
    content.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

// The pid tells processes apart, the counter tells writes within one process apart, and the salt
// tells apart runs that got the same pid. For "state", pid 412, count 0 and salt bits 1a2b3c the
// name is ".state.412-0-1a2b3c.part".
std::string part_file_name(std::string_view name) {
  static std::atomic<unsigned long> counter{0};
  static const unsigned long long salt = [] {
    std::random_device rd;
    return (static_cast<unsigned long long>(rd()) << 32) ^ rd();
  }();
  return fmt::format(".{}.{}-{}-{:x}.part", name, ::getpid(), counter.fetch_add(1),
                     salt & 0xffffffu);
}

Outcome<void> check_own_file(int fd, const fs::path& shown) { return check_open(fd, shown, false); }

Outcome<std::optional<OwnFolder>> OwnFolder::find(const fs::path& dir) {
  using R = Outcome<std::optional<OwnFolder>>;
  // O_NOFOLLOW concerns the last component only; links among the parents are followed.
  HeldFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) {
    // Copied at once, since later calls may overwrite errno.
    const int err = errno;
    if (err == ENOENT) return R::ok(std::nullopt);
    return R::fail(open_failure(AT_FDCWD, dir.c_str(), dir, true, err));
  }
  if (auto checked = check_open(fd.get(), dir, true); !checked) return R::fail(checked.error);
  return R::ok(OwnFolder(dir, std::move(fd)));
}

// An existing folder and one just made take the same path through find, so both pass the same
// checks and the caller gets a descriptor that was verified.
Outcome<OwnFolder> OwnFolder::make(const fs::path& dir) {
  make_folders(dir);
  auto found = find(dir);
  if (!found) return Outcome<OwnFolder>::fail(std::move(found.error));
  if (!*found)
    return Outcome<OwnFolder>::fail(
        fmt::format("无法建立{}: {}", quoted(dir), std::strerror(ENOENT)));
  return Outcome<OwnFolder>::ok(std::move(**found));
}

// `name` must be a plain file name, because openat ignores the folder's descriptor for an absolute
// path. `flags` act at the open, before the check: with O_TRUNC a file would be emptied even if it
// is then refused.
Outcome<HeldFd> OwnFolder::open_file(std::string_view name, int flags) const {
  const std::string n(name);
  const fs::path shown = path_ / n;
  // Without O_NONBLOCK the open of a FIFO would wait for a writer.
  HeldFd fd(::openat(fd_.get(), n.c_str(),
                     flags | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600));
  if (!fd) return Outcome<HeldFd>::fail(open_failure(fd_.get(), n.c_str(), shown, false, errno));
  if (auto checked = check_own_file(fd.get(), shown); !checked)
    return Outcome<HeldFd>::fail(checked.error);
  return Outcome<HeldFd>::ok(std::move(fd));
}

Outcome<std::optional<std::string>> OwnFolder::read(std::string_view name,
                                                    std::size_t max_bytes) const {
  using R = Outcome<std::optional<std::string>>;
  const std::string n(name);
  const fs::path shown = path_ / n;
  HeldFd fd(
      ::openat(fd_.get(), n.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) {
    const int err = errno;
    if (err == ENOENT) return R::ok(std::nullopt);
    return R::fail(open_failure(fd_.get(), n.c_str(), shown, false, err));
  }
  if (auto checked = check_own_file(fd.get(), shown); !checked) return R::fail(checked.error);
  const std::string too_large = fmt::format("{}超过 {} 字节", quoted(shown), max_bytes);
  std::string out;
  char buf[16384];
  // Reads to the end instead of relying on a size taken beforehand, so a file that grows meanwhile
  // still meets the limit. Exactly `max_bytes` is accepted; one byte more fails, with at most one
  // buffer held beyond the limit.
  for (;;) {
    const ssize_t got = ::read(fd.get(), buf, sizeof buf);
    if (got < 0) {
      if (errno == EINTR) continue;
      return R::fail(fmt::format("无法读取{}: {}", quoted(shown), std::strerror(errno)));
    }
    if (got == 0) break;
    out.append(buf, static_cast<std::size_t>(got));
    if (out.size() > max_bytes) return R::fail(too_large);
  }
  return R::ok(std::move(out));
}

Outcome<void> OwnFolder::replace(std::string_view name, std::string_view content) const {
  const std::string n(name);
  const std::string part = part_file_name(name);
  // `err` arrives by value, so the unlinkat cannot change the error that is reported. The lambda
  // is for failures after the temporary file exists.
  const auto failed = [&](int err) {
    ::unlinkat(fd_.get(), part.c_str(), 0);
    return Outcome<void>::fail(
        fmt::format("无法写入{}: {}", quoted(path_ / n), std::strerror(err)));
  };
  // If O_EXCL finds the name taken, that file is not this call's, which is why the failure below
  // removes nothing.
  HeldFd fd(::openat(fd_.get(), part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                     0600));
  if (!fd)
    return Outcome<void>::fail(
        fmt::format("无法写入{}: {}", quoted(path_ / n), std::strerror(errno)));
  // The data must be flushed before the rename, or a crash could leave `name` pointing at a file
  // whose contents never reached the disk.
  if (!write_all(fd.get(), content) || ::fsync(fd.get()) != 0) return failed(errno);
  // The write's last word may be the close's: a file system that writes back only then.
  if (auto closed = fd.close_checked(); !closed) {
    ::unlinkat(fd_.get(), part.c_str(), 0);
    return Outcome<void>::fail(fmt::format("无法写入{}: {}", quoted(path_ / n), closed.error));
  }
  // The rename swaps the entry in one step: another process opening `name` gets the old contents
  // or the new, not a mixture. A link at `name` is itself replaced, not followed.
  if (::renameat(fd_.get(), part.c_str(), fd_.get(), n.c_str()) != 0) return failed(errno);
  return Outcome<void>::ok();
}

Outcome<void> OwnFolder::remove(std::string_view name) const {
  const std::string n(name);
  // With flags 0 unlinkat removes a link itself and refuses a folder.
  if (::unlinkat(fd_.get(), n.c_str(), 0) != 0 && errno != ENOENT)
    return Outcome<void>::fail(
        fmt::format("无法删除{}: {}", quoted(path_ / n), std::strerror(errno)));
  return Outcome<void>::ok();
}

}  // namespace quorix::platform
