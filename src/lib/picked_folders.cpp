#include "lib/picked_folders.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/unique_fd.h"
#include "lib/fs_scope.h"
#include "lib/log.h"
#include "lib/media_input.h"
#include "lib/workspace_files.h"
#include "platform/own_files.h"

namespace quorix {

namespace fs = std::filesystem;

namespace {

constexpr const char* kPicked = "picked";
constexpr const char* kPrepared = "prepared";

std::mutex& file_mutex() {
  static std::mutex m;
  return m;
}

constexpr const char* kFile = "picked_folders.json";
// A record far larger than any list of folders a user picks.
constexpr std::size_t kMaxRecordBytes = 16u << 20;

// Logs why the record was not taken, once for each reason (the record is read at every check of a
// folder). The caller holds file_mutex().
void log_refused(const std::string& why) {
  static std::string last;
  if (why == last) return;
  last = why;
  QLOG_WARN("所选目录的记录不可用，按没有记录处理: {}", why);
}

// The state folder that holds the record: nullopt when there is none yet, or (with its log line)
// when it is refused. The caller holds file_mutex().
std::optional<platform::OwnFolder> state_folder(const platform::AppDirs& dirs) {
  if (dirs.app_state.empty()) return std::nullopt;
  auto found = platform::OwnFolder::find(dirs.app_state);
  if (!found) {
    log_refused(found.error);
    return std::nullopt;
  }
  return std::move(*found);
}

// Holds an advisory lock on "<file>.lock" so that copies of the program running at once do not
// lose each other's entries.
class FileLock {
 public:
  explicit FileLock(const platform::OwnFolder& folder) {
    if (auto fd = folder.open_file(std::string(kFile) + ".lock", O_RDWR)) {
      fd_ = std::move(*fd);
      while (::flock(fd_.get(), LOCK_EX) != 0 && errno == EINTR) {
      }
    }
  }

 private:
  HeldFd fd_;  // the lock goes with the descriptor
};

nlohmann::json read_record(const platform::OwnFolder& folder) {
  nlohmann::json doc = nlohmann::json::object();
  auto text = folder.read(kFile, kMaxRecordBytes);
  if (!text) {
    log_refused(text.error);
  } else if (*text) {
    doc = nlohmann::json::parse(**text, nullptr, false);
    if (!doc.is_object()) doc = nlohmann::json::object();
  }
  return doc;
}

// An entry: the folder's real path and its identity when it was remembered; "birth" only where
// the system gives the folder's birth time (and an entry of an older version may lack it).
nlohmann::json entry_json(const std::string& path, const FileIdentity& identity) {
  nlohmann::json entry = {{"path", path}, {"dev", identity.dev}, {"ino", identity.ino}};
  if (identity.birth_ns) entry["birth"] = identity.birth_ns;
  return entry;
}

bool has_bare_paths(const nlohmann::json& doc) {
  for (const char* key : {kPicked, kPrepared}) {
    auto it = doc.find(key);
    if (it == doc.end() || !it->is_array()) continue;
    for (const auto& v : *it)
      if (v.is_string()) return true;
  }
  return false;
}

// The path of an entry in the current shape, or "".
std::string path_of(const nlohmann::json& v) {
  if (!v.is_object()) return {};
  auto it = v.find("path");
  return it != v.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// An earlier version kept bare paths (resolved when picked), which say nothing of the folder.
// Each is taken once, as the folder found at that path now: while it is still its own real path
// and a folder, it is kept with the identity it has now; anything else is let go. Answers whether
// the record changed.
bool take_bare_paths(nlohmann::json& doc) {
  bool changed = false;
  for (const char* key : {kPicked, kPrepared}) {
    auto it = doc.find(key);
    if (it == doc.end() || !it->is_array()) continue;
    std::vector<std::string> listed;
    for (const auto& v : *it)
      if (!v.is_string()) listed.push_back(path_of(v));
    nlohmann::json kept = nlohmann::json::array();
    for (auto& v : *it) {
      if (!v.is_string()) {
        kept.push_back(std::move(v));
        continue;
      }
      changed = true;
      const std::string value = v.get<std::string>();
      if (std::find(listed.begin(), listed.end(), value) != listed.end()) continue;
      const fs::path path(value);
      auto norm = normalize_scope_path(path);
      std::error_code ec;
      auto identity = identity_of(path);
      if (!path.is_absolute() || !norm || *norm != path || !fs::is_directory(path, ec) ||
          !identity) {
        QLOG_INFO("旧版记录的目录已不在原处，不再沿用: {}", value);
        continue;
      }
      kept.push_back(entry_json(value, *identity));
      listed.push_back(value);
      QLOG_INFO("沿用旧版记录的目录: {}", value);
    }
    *it = std::move(kept);
  }
  return changed;
}

// The record as it is now (empty when there is none or it is refused); one an earlier version
// wrote is first brought to the current shape (under the file's lock, once). The caller holds
// file_mutex().
nlohmann::json current_record(const platform::AppDirs& dirs) {
  auto folder = state_folder(dirs);
  if (!folder) return nlohmann::json::object();
  nlohmann::json doc = read_record(*folder);
  if (!has_bare_paths(doc)) return doc;
  FileLock lock(*folder);
  doc = read_record(*folder);
  if (take_bare_paths(doc)) {
    if (auto replaced = folder->replace(kFile, doc.dump(2)); !replaced)
      QLOG_WARN("更新所选目录的记录失败: {}", replaced.error);
  }
  return doc;
}

// The entries of one list: the folder's real path and its identity when it was remembered.
std::vector<RememberedFolder> list_of(const nlohmann::json& doc, const char* key) {
  std::vector<RememberedFolder> out;
  auto it = doc.find(key);
  if (it == doc.end() || !it->is_array()) return out;
  for (const auto& v : *it) {
    if (!v.is_object()) continue;
    auto path = v.find("path"), dev = v.find("dev"), ino = v.find("ino");
    if (path == v.end() || !path->is_string() || dev == v.end() || !dev->is_number_unsigned() ||
        ino == v.end() || !ino->is_number_unsigned())
      continue;
    FileIdentity identity{dev->get<dev_t>(), ino->get<ino_t>()};
    if (auto birth = v.find("birth"); birth != v.end() && birth->is_number_unsigned())
      identity.birth_ns = birth->get<std::uint64_t>();
    out.push_back({fs::path(path->get<std::string>()), identity});
  }
  return out;
}

// Whether the entry still names the folder it named: the same real path, the same folder.
bool still_there(const RememberedFolder& entry) {
  if (!entry.path.is_absolute()) return false;
  auto norm = normalize_scope_path(entry.path);
  return norm && *norm == entry.path && identity_of(entry.path) == entry.identity;
}

void remember(const platform::AppDirs& dirs, const fs::path& folder, const char* key) {
  auto norm = normalize_scope_path(folder);
  if (!norm) return;
  std::lock_guard guard(file_mutex());
  auto state = platform::OwnFolder::make(dirs.app_state);
  if (!state) {
    QLOG_WARN("记住所选目录失败: {}", state.error);
    return;
  }
  FileLock lock(*state);
  nlohmann::json doc = read_record(*state);
  bool changed = take_bare_paths(doc);
  if (auto identity = identity_of(*norm)) {
    const std::string value = norm->string();
    const nlohmann::json entry = entry_json(value, *identity);
    nlohmann::json& list = doc[key];
    if (!list.is_array()) list = nlohmann::json::array();
    if (std::find(list.begin(), list.end(), entry) == list.end()) {
      // Picked again: the folder now at that path is the one meant.
      nlohmann::json kept = nlohmann::json::array();
      for (auto& v : list)
        if (path_of(v) != value) kept.push_back(std::move(v));
      kept.push_back(entry);
      list = std::move(kept);
      changed = true;
    }
  }
  if (!changed) return;
  if (auto replaced = state->replace(kFile, doc.dump(2)); !replaced)
    QLOG_WARN("记住所选目录失败: {}", replaced.error);
}

bool remembered(const platform::AppDirs& dirs, const fs::path& folder, const char* key) {
  auto norm = normalize_scope_path(folder);
  if (!norm) return false;
  std::vector<RememberedFolder> list;
  {
    std::lock_guard guard(file_mutex());
    list = list_of(current_record(dirs), key);
  }
  // Entries were resolved when they were remembered; the asked folder is resolved now, so a
  // folder that has since been turned into a symlink to another place no longer matches, nor
  // does another folder put in its place.
  for (const auto& entry : list)
    if (entry.path == *norm && still_there(entry)) return true;
  return false;
}

}  // namespace

fs::path picked_folders_file(const platform::AppDirs& dirs) { return dirs.app_state / kFile; }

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

std::vector<RememberedFolder> remembered_folder_entries(const platform::AppDirs& dirs) {
  if (dirs.app_state.empty()) return {};
  std::vector<RememberedFolder> both;
  {
    std::lock_guard guard(file_mutex());
    const nlohmann::json doc = current_record(dirs);
    both = list_of(doc, kPicked);
    for (auto& p : list_of(doc, kPrepared)) both.push_back(std::move(p));
  }
  std::vector<RememberedFolder> out;
  for (auto& entry : both) {
    if (!entry.path.is_absolute()) continue;
    bool seen = false;
    for (const auto& o : out) seen = seen || o.path == entry.path;
    if (!seen) out.push_back(std::move(entry));
  }
  return out;
}

std::vector<fs::path> remembered_folders(const platform::AppDirs& dirs) {
  std::vector<fs::path> out;
  for (auto& entry : remembered_folder_entries(dirs))
    if (still_there(entry)) out.push_back(std::move(entry.path));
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
