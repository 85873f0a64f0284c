#include "lib/picked_folders.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/fs_scope.h"
#include "lib/log.h"
#include "lib/workspace_files.h"

namespace quorix {

namespace fs = std::filesystem;

namespace {

constexpr const char* kPicked = "picked";
constexpr const char* kPrepared = "prepared";

std::mutex& file_mutex() {
  static std::mutex m;
  return m;
}

// Holds an advisory lock on "<file>.lock" so that copies of the program running at once do not
// lose each other's entries.
class FileLock {
 public:
  explicit FileLock(const fs::path& file) {
    fs::path lock = file;
    lock += ".lock";
    fd_ = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ >= 0) {
      while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
      }
    }
  }
  ~FileLock() {
    if (fd_ >= 0) ::close(fd_);
  }

 private:
  int fd_ = -1;
};

std::vector<std::string> read_list(const fs::path& file, const char* key) {
  auto text = read_whole_file(file);
  if (!text) return {};
  nlohmann::json doc = nlohmann::json::parse(*text, nullptr, false);
  std::vector<std::string> out;
  if (!doc.is_object()) return out;
  auto it = doc.find(key);
  if (it == doc.end() || !it->is_array()) return out;
  for (const auto& v : *it)
    if (v.is_string()) out.push_back(v.get<std::string>());
  return out;
}

void remember(const platform::AppDirs& dirs, const fs::path& folder, const char* key) {
  auto norm = normalize_scope_path(folder);
  if (!norm) return;
  const fs::path file = picked_folders_file(dirs);
  std::error_code ec;
  fs::create_directories(file.parent_path(), ec);
  std::lock_guard guard(file_mutex());
  FileLock lock(file);
  nlohmann::json doc = nlohmann::json::object();
  if (auto text = read_whole_file(file)) {
    doc = nlohmann::json::parse(*text, nullptr, false);
    if (!doc.is_object()) doc = nlohmann::json::object();
  }
  nlohmann::json& list = doc[key];
  if (!list.is_array()) list = nlohmann::json::array();
  const std::string value = norm->string();
  for (const auto& v : list)
    if (v.is_string() && v.get<std::string>() == value) return;
  list.push_back(value);
  if (auto failure = replace_file_contents(file, doc.dump(2))) {
    QLOG_WARN("记住所选目录失败: {}", failure->error);
  }
}

bool remembered(const platform::AppDirs& dirs, const fs::path& folder, const char* key) {
  auto norm = normalize_scope_path(folder);
  if (!norm) return false;
  std::vector<std::string> list;
  {
    std::lock_guard guard(file_mutex());
    list = read_list(picked_folders_file(dirs), key);
  }
  // Entries were resolved when they were remembered; the asked folder is resolved now, so a
  // folder that has since been turned into a symlink to another place no longer matches.
  for (const auto& entry : list)
    if (fs::path(entry) == *norm) return true;
  return false;
}

}  // namespace

fs::path picked_folders_file(const platform::AppDirs& dirs) {
  return dirs.app_state / "picked_folders.json";
}

void remember_picked_folder(const platform::AppDirs& dirs, const fs::path& folder) {
  remember(dirs, folder, kPicked);
}

bool is_picked_folder(const platform::AppDirs& dirs, const fs::path& folder) {
  return remembered(dirs, folder, kPicked);
}

void remember_prepared_archive_root(const platform::AppDirs& dirs, const fs::path& root) {
  remember(dirs, root, kPrepared);
}

bool is_prepared_archive_root(const platform::AppDirs& dirs, const fs::path& root) {
  return remembered(dirs, root, kPrepared);
}

std::vector<fs::path> remembered_folders(const platform::AppDirs& dirs) {
  if (dirs.app_state.empty()) return {};
  std::vector<std::string> both;
  {
    std::lock_guard guard(file_mutex());
    both = read_list(picked_folders_file(dirs), kPicked);
    for (auto& p : read_list(picked_folders_file(dirs), kPrepared)) both.push_back(std::move(p));
  }
  std::vector<fs::path> out;
  for (auto& p : both) {
    fs::path f(p);
    if (f.is_absolute() && std::find(out.begin(), out.end(), f) == out.end()) out.push_back(f);
  }
  return out;
}

bool is_within_remembered_folder(const platform::AppDirs& dirs, const fs::path& path) {
  auto norm = normalize_scope_path(path);
  if (!norm) return false;
  for (const auto& folder : remembered_folders(dirs))
    if (path_within(*norm, folder)) return true;
  return false;
}

}  // namespace quorix
