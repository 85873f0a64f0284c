// The archive folder: finding a data disk, preparing the folder, and granting it to the page.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "lib/command.h"

namespace quorix {

inline constexpr std::uint64_t kArchiveMinFreeBytes = 1ull << 30;  // 1 GiB

// Whether a folder may be granted to the page or used as an archive root; fails with why it may
// never be ("/", a disk's own root, the home folder itself, a system folder, the application's
// own data folders or one of their parents). `normalized` is absolute with its symlinks
// resolved.
Outcome<void> check_usable_folder(const CommandContext& ctx,
                                  const std::filesystem::path& normalized);

// A folder the page may use as archive root: absolute, not forbidden, and either picked by the
// user in the folder dialog or prepared by detection. Answers the resolved folder, or the
// reason ("不是绝对路径", ...).
Outcome<std::filesystem::path> trusted_archive_folder(const CommandContext& ctx,
                                                      const std::string& trimmed);

// Creates the root, proves it writable, creates 小说, 视频, 素材, 案例库 and grants it.
Outcome<void> prepare_archive_root(CommandContext& ctx, const std::filesystem::path& root);

// Adds a folder, recursively, to the page's file-system scope (nothing without a scope).
void grant_folder(CommandContext& ctx, const std::filesystem::path& folder);

// The VELORA folder on the data disk with the most free space (an existing one first); on a
// machine with no data disk, in the user's videos folder, else the home folder.
CommandResult detect_archive_root(CommandContext& ctx);
CommandResult ensure_archive_root(CommandContext& ctx, const std::optional<std::string>& current);
CommandResult grant_archive_dir(CommandContext& ctx, const std::string& path);

}  // namespace quorix
