// File helpers of the workspace commands: whole-file reads and replacing writes.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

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

bool is_valid_utf8(std::string_view s);

// The system's text for an errno value or error code.
std::string system_error_text(int err);
std::string system_error_text(const std::error_code& ec);

}  // namespace quorix
