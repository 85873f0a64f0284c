// Folders the user picked in the native folder dialog, and archive roots that detection
// prepared, remembered across runs in a small JSON file of the state folder
// (<app state>/picked_folders.json, written atomically), which no file-system scope of the page
// reaches: the page cannot add a folder to it. Paths are kept absolute, with every symlink of the
// existing part resolved, and compared the same way.
#pragma once

#include <filesystem>
#include <vector>

#include "platform/app_dirs.h"

namespace quorix {

// Called by the shell when the folder dialog returns a folder.
void remember_picked_folder(const platform::AppDirs& dirs, const std::filesystem::path& folder);
bool is_picked_folder(const platform::AppDirs& dirs, const std::filesystem::path& folder);

// An archive root that detection prepared (<disk>/VELORA).
void remember_prepared_archive_root(const platform::AppDirs& dirs,
                                    const std::filesystem::path& root);
bool is_prepared_archive_root(const platform::AppDirs& dirs, const std::filesystem::path& root);

// Every folder of both lists, as remembered (resolved when remembered).
std::vector<std::filesystem::path> remembered_folders(const platform::AppDirs& dirs);

// Whether `path` (resolved now) lies in, or is, a folder of both lists.
bool is_within_remembered_folder(const platform::AppDirs& dirs, const std::filesystem::path& path);

// The file that holds both lists.
std::filesystem::path picked_folders_file(const platform::AppDirs& dirs);

}  // namespace quorix
