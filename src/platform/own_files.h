// The program's own folders and files (its state, its settings, its log), which are this user's
// alone: a folder is 0700 and a file 0600, both owned by this user. Another owner's folder or
// file, one that group or others may write, or a link where a folder or file is expected, is
// refused with a text that says what was found; a folder or file of this user's that others may
// still read (0755 and 0644, as earlier builds left them) is tightened. Every file is opened
// through the folder's own descriptor without following a link, so what was checked is what is
// read and written, whoever may rename the folders above it.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/outcome.h"
#include "base/unique_fd.h"

namespace quorix::platform {

class OwnFolder {
 public:
  // The folder `dir` when it is there: nullopt when nothing is at that path; refused when it is a
  // link, not a folder, another user's or writable by group or others.
  static Outcome<std::optional<OwnFolder>> find(const std::filesystem::path& dir);
  // The folder `dir`, made (at 0700, with its missing parents) when nothing is there yet; refused
  // as `find` refuses.
  static Outcome<OwnFolder> make(const std::filesystem::path& dir);

  const std::filesystem::path& path() const { return path_; }
  int fd() const { return fd_.get(); }

  // The contents of the file `name` of the folder: nullopt when there is none; refused when it is
  // a link, not a regular file, another user's, writable by group or others, or larger than
  // `max_bytes`.
  Outcome<std::optional<std::string>> read(std::string_view name, std::size_t max_bytes) const;
  // Opens the file `name` (made at 0600 when missing) with `flags` (O_RDWR, O_WRONLY | O_APPEND,
  // ...), checked as `read` checks it.
  Outcome<HeldFd> open_file(std::string_view name, int flags) const;
  // Replaces the file `name` with `content`: written to a fresh hidden name made for this write
  // alone (O_EXCL, no link followed, 0600; see part_file_name), flushed, and renamed over `name`.
  Outcome<void> replace(std::string_view name, std::string_view content) const;
  // Removes the file `name`; a missing one is done.
  Outcome<void> remove(std::string_view name) const;

 private:
  OwnFolder(std::filesystem::path path, HeldFd fd) : path_(std::move(path)), fd_(std::move(fd)) {}
  std::filesystem::path path_;
  HeldFd fd_;
};

// Checks the open file `fd` (found at `shown`) as OwnFolder::read does, and tightens it to this
// user's alone when others may read it.
Outcome<void> check_own_file(int fd, const std::filesystem::path& shown);

// The hidden name of one replacing write of the file `name`: "." + name + "." +
// "<pid>-<count>-<hex>" + ".part", unique to this write.
std::string part_file_name(std::string_view name);

}  // namespace quorix::platform
