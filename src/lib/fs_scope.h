// The file-system scope of the page's file access: allow and deny glob patterns over normalised
// absolute paths, widened at run time by grants (never narrowed).
#pragma once

#include <filesystem>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/app_dirs.h"

namespace quorix {

// Glob over '/'-separated paths: "**" as a whole component matches any number of components
// (zero included), "*" any run of characters within one component, "?" one character, and a
// backslash makes the next character literal.
bool glob_match(std::string_view pattern, std::string_view path);

// Escapes the glob characters of a literal path.
std::string glob_escape(std::string_view literal);

// Absolute, with "." and ".." resolved and every symlink of the existing part followed.
// nullopt for an empty or relative path.
std::optional<std::filesystem::path> normalize_scope_path(const std::filesystem::path& p);

// The root, the home folder itself or one of its ancestors: a folder no pattern may open whole.
bool is_too_wide_folder(const std::filesystem::path& folder, const std::filesystem::path& home);

// A folder programs are started from: one of $PATH ("~/bin", "/usr/local/bin") or a folder
// holding one, /opt or a folder inside it. `folder` is resolved here.
bool is_program_folder(const std::filesystem::path& folder, const platform::AppDirs& dirs);

// A folder the page's file access never opens: a too wide one (above), a folder of the operating
// system ("/etc", "/usr", ...), a program folder (above), or a hidden folder of the home
// ("~/.ssh", "~/.config") or one inside it.
bool is_closed_folder(const std::filesystem::path& folder, const platform::AppDirs& dirs);

class FsScope {
 public:
  FsScope() = default;
  // Patterns may begin with "$NAME" (a folder of AppDirs); unknown names are dropped, and so are
  // allow patterns whose folder is too wide (see is_too_wide_folder) and those of a user's folder
  // (documents, downloads, ...) that is closed (see is_closed_folder), with one log line each.
  FsScope(const std::vector<std::string>& allow, const std::vector<std::string>& deny,
          const platform::AppDirs& dirs);

  // A path is allowed when it matches an allow pattern and no deny pattern.
  bool is_allowed(const std::filesystem::path& p) const;
  // Run-time grants: the folder itself and, when recursive, everything below it. A closed folder
  // is not granted (one log line).
  void allow_directory(const std::filesystem::path& dir, bool recursive = true);
  void allow_file(const std::filesystem::path& file);

  // Whether `p` (resolved) is one of the scope's root folders or holds one: the folder a pattern
  // or a grant names before its first wildcard ("$DOCUMENT", "$DOWNLOAD" of "$DOWNLOAD/**", the
  // web view's own folder of its deny rule, a granted archive folder). The page may list such a
  // folder and write into it, but never move, remove or replace it.
  bool holds_root(const std::filesystem::path& p) const;

  std::vector<std::string> allow_patterns() const;

 private:
  static std::optional<std::string> expand(std::string_view pattern, const platform::AppDirs& dirs);
  // Adds the root folder of an expanded pattern; the caller holds the lock (or constructs).
  void add_root_of(std::string_view expanded);
  mutable std::shared_mutex mutex_;
  std::vector<std::string> allow_;
  std::vector<std::string> deny_;
  std::vector<std::filesystem::path> roots_;
  platform::AppDirs dirs_;
};

}  // namespace quorix
