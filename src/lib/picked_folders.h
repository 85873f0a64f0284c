// Folders the user picked in the native folder dialog, and archive roots that detection
// prepared, remembered across runs in a small JSON file of the state folder
// (<app state>/picked_folders.json, written atomically), which no file-system scope of the page
// reaches: the page cannot add a folder to it. The folder and the file are this user's alone
// (platform::OwnFolder): a record in a folder or file of another owner, one others may write, or
// behind a link is not taken (nothing is remembered then), and the log says what was found. Paths
// are kept absolute, with every symlink of the existing part resolved, and compared the same way,
// with the folder's identity (device and inode) when it was remembered: a folder is accepted only
// while both still match, so one moved away, replaced by another or by a link is no longer taken. A
// record of an earlier version (bare paths) is brought to this shape once, when it is first read:
// each path that is still a folder of its own real path is kept with the identity that folder has
// then.
#pragma once

#include <filesystem>
#include <vector>

#include "lib/media_input.h"
#include "platform/app_dirs.h"

namespace quorix {

// Called by the shell when the folder dialog returns a folder.
void remember_picked_folder(const platform::AppDirs& dirs, const std::filesystem::path& folder);
bool is_picked_folder(const platform::AppDirs& dirs, const std::filesystem::path& folder);

// An archive root that detection prepared (<disk>/VELORA).
void remember_prepared_archive_root(const platform::AppDirs& dirs,
                                    const std::filesystem::path& root);
bool is_prepared_archive_root(const platform::AppDirs& dirs, const std::filesystem::path& root);

// Every folder of both lists that is still the folder remembered (as remembered: resolved then).
std::vector<std::filesystem::path> remembered_folders(const platform::AppDirs& dirs);

// Every entry of both lists with its identity, whether or not it still matches (for holding a
// folder open and checking the open folder).
struct RememberedFolder {
  std::filesystem::path path;
  FileIdentity identity;
};
std::vector<RememberedFolder> remembered_folder_entries(const platform::AppDirs& dirs);

// Whether `path` (resolved now) lies in, or is, a folder of both lists.
bool is_within_remembered_folder(const platform::AppDirs& dirs, const std::filesystem::path& path);

// The file that holds both lists.
std::filesystem::path picked_folders_file(const platform::AppDirs& dirs);

}  // namespace quorix
