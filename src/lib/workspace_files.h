// File helpers of the workspace commands: whole-file reads and replacing writes.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/outcome.h"
#include "base/text.h"

namespace quorix {

// A replacing write that did not complete; the target is untouched in every case.
struct ReplaceFailure {
  enum class Step { WriteTemp, Replace } step = Step::WriteTemp;
  std::string text;  // the system's error text
};
using ReplaceOutcome = Outcome<void, ReplaceFailure>;

// The one replacing write of the core: `fill` writes the new contents to a temporary file next
// to `target` whose name is hidden and unique to this write ("." + name + "." + unique +
// ".part"); it is flushed to disk and renamed over `target` in one move. Two overlapping writes of
// one target never mix: the target is always one whole document. `fill` answers 0, or the errno
// of its failure; a temporary file that was not moved is removed.
using FillFile = std::function<int(int fd)>;
ReplaceOutcome replace_file_with(const std::filesystem::path& target, const FillFile& fill);

// `content` as the new contents of `target`.
ReplaceOutcome replace_file_contents(const std::filesystem::path& target, std::string_view content);

// A copy of the file `src` as the new contents of `target` (an earlier file of that name is
// replaced only by a complete copy).
ReplaceOutcome replace_file_with_copy(const std::filesystem::path& target,
                                      const std::filesystem::path& src);

// The writer's pid when `name` is the temporary file of a replacing write ("." + name + "." +
// "<pid>-<count>-<hex>" + ".part"); nullopt for any other name.
std::optional<long> part_file_writer(std::string_view name);

// A part file is stale once no write can still be under way: last written longer ago than this,
// and its writer's process is gone (several copies of the program may share a folder).
inline constexpr std::chrono::seconds kStalePartAge{600};

// Removes the stale part files of replacing writes in `folder` and in its folders down to `depth`
// levels below it (links are not followed); other names are never touched. Answers the count.
std::size_t remove_stale_part_files(const std::filesystem::path& folder, int depth = 0,
                                    std::chrono::seconds min_age = kStalePartAge);

// Reads a whole file; the system's error text on failure.
Outcome<std::string> read_whole_file(const std::filesystem::path& p);

// Reads a regular file (a symlink is followed) of at most `max_bytes`, without ever blocking on a
// FIFO or reading a device. The failures: the system's error text, "不是普通文件" or "文件超过 "
// and the limit in size_text.
Outcome<std::string> read_regular_file(const std::filesystem::path& p, std::size_t max_bytes);

// The same read with the caller's texts for its own two refusals (the system's error texts stay).
struct RegularFileTexts {
  std::string not_regular;  // neither a regular file nor a folder
  std::string too_large;    // larger than the limit, or grew past it while being read
};
Outcome<std::string> read_regular_file(const std::filesystem::path& p, std::size_t max_bytes,
                                       const RegularFileTexts& texts);

// A size in the largest unit that holds it whole: "64 MB", "4 KB", "100 字节" (1 KB = 1024 bytes).
std::string size_text(std::size_t bytes);

// The system's text for an errno value or error code.
std::string system_error_text(int err);
std::string system_error_text(const std::error_code& ec);

}  // namespace quorix

namespace quorix {

// Absolute, "." and ".." resolved, every symlink of the existing part followed; nullopt for a
// relative or empty path.
std::optional<std::filesystem::path> resolved_path(const std::filesystem::path& p);

// Whether `p` is `base` or lies below it, comparing whole components.
bool path_within(const std::filesystem::path& p, const std::filesystem::path& base);

}  // namespace quorix
