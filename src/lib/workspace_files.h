// File helpers of the workspace commands: whole-file reads and replacing writes.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace quorix {

// A replacing write that did not complete; the target is untouched in every case.
struct ReplaceFailure {
  enum class Step { WriteTemp, Replace } step;
  std::string error;  // the system's error text
};

// Writes `content` to a temporary file next to `target` whose name is unique to this write
// ("<name>.<unique>.tmp"), flushes it to disk and renames it over `target` in one move. Two
// overlapping writes of one target never mix: the target is always one whole document. A
// temporary file that could not be moved is removed.
std::optional<ReplaceFailure> replace_file_contents(const std::filesystem::path& target,
                                                    std::string_view content);

// Reads a whole file. nullopt with the system's error text in *error.
std::optional<std::string> read_whole_file(const std::filesystem::path& p, std::string* error);

// Reads a regular file (a symlink is followed) of at most `max_bytes`, without ever blocking on a
// FIFO or reading a device. nullopt with the reason in *error: the system's error text, "不是普通
// 文件" or "文件超过 {} MB".
std::optional<std::string> read_regular_file(const std::filesystem::path& p, std::size_t max_bytes,
                                             std::string* error);

bool is_valid_utf8(std::string_view s);

// The system's text for an errno value or error code.
std::string system_error_text(int err);
std::string system_error_text(const std::error_code& ec);

}  // namespace quorix

namespace quorix {

// Removes leading and trailing white space (every Unicode White_Space character).
std::string trim_text(std::string_view s);

// The Unicode code points of a UTF-8 text (invalid bytes count as U+FFFD each).
std::vector<char32_t> code_points(std::string_view s);
std::string utf8_of(char32_t cp);

// Absolute, "." and ".." resolved, every symlink of the existing part followed; nullopt for a
// relative or empty path.
std::optional<std::filesystem::path> resolved_path(const std::filesystem::path& p);

// Whether `p` is `base` or lies below it, comparing whole components.
bool path_within(const std::filesystem::path& p, const std::filesystem::path& base);

}  // namespace quorix
