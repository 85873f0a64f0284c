/*
 * Works out the program's own folders and the user's usual ones from environment variables, the
 * password database and the user-dirs.dirs file. The home folder is settled first, because the XDG
 * base folders fall back to places under it; the config folder found that way then tells where
 * user-dirs.dirs is read. Resolving only computes paths and creates nothing. The finished AppDirs
 * goes to prepare_app_folders, which works on the folders themselves, and answers lookups by name
 * through variable().
 */
#include "platform/app_dirs.h"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <map>
#include <utility>

#include "platform/own_files.h"

namespace quorix::platform {

namespace fs = std::filesystem;

EnvLookup process_env() {
  return [](std::string_view name) -> std::optional<std::string> {
    // getenv needs a terminated string, which a string_view does not promise, hence the copy. A
    // variable set to nothing comes back as an empty string, not as nullopt, so callers test for
    // both.
    const char* v = std::getenv(std::string(name).c_str());
    if (!v) return std::nullopt;
    return std::string(v);
  };
}

namespace {

// An XDG variable counts only when it holds an absolute path.
fs::path xdg_dir(const EnvLookup& env, std::string_view var, const fs::path& fallback) {
  if (auto v = env(var); v && !v->empty() && fs::path(*v).is_absolute()) return fs::path(*v);
  return fallback;
}

// Reads $XDG_CONFIG_HOME/user-dirs.dirs (lines such as XDG_DOCUMENTS_DIR="$HOME/Documents").
std::map<std::string, fs::path> read_user_dirs(const fs::path& config_home, const fs::path& home) {
  std::map<std::string, fs::path> out;
  // When the file cannot be opened, the first getline fails and the map stays empty, so every
  // folder takes its fallback.
  std::ifstream in(config_home / "user-dirs.dirs");
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string key = line.substr(0, eq);
    std::string value = line.substr(eq + 1);
    if (value.size() < 2 || value.front() != '"' || value.back() != '"') continue;
    value = value.substr(1, value.size() - 2);
    fs::path p;
    if (value.rfind("$HOME", 0) == 0) {
      // For "$HOME/Documents" the rest is "/Documents". Its leading slashes must go, since joining
      // an absolute path would replace home instead of extending it; "$HOME" alone gives home
      // itself.
      std::string rest = value.substr(5);
      while (!rest.empty() && rest.front() == '/') rest.erase(rest.begin());
      p = rest.empty() ? home : home / rest;
    } else if (!value.empty() && value.front() == '/') {
      p = value;
    } else {
      continue;
    }
    // A key given twice keeps its last usable value.
    out[key] = p;
  }
  return out;
}

}  // namespace

// HOME counts only when absolute; otherwise the password entry of the real user id is asked. With
// neither there is nothing to build on, and the call fails.
Outcome<AppDirs> resolve_app_dirs(std::string_view identifier, const EnvLookup& env) {
  fs::path home;
  if (auto h = env("HOME"); h && !h->empty() && fs::path(*h).is_absolute()) {
    home = *h;
  } else if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir && *pw->pw_dir) {
    home = pw->pw_dir;
  } else {
    return Outcome<AppDirs>::fail("找不到用户主目录");
  }
  AppDirs d;
  d.home = home.lexically_normal();
  const fs::path config_home = xdg_dir(env, "XDG_CONFIG_HOME", d.home / ".config");
  const fs::path data_home = xdg_dir(env, "XDG_DATA_HOME", d.home / ".local" / "share");
  const fs::path cache_home = xdg_dir(env, "XDG_CACHE_HOME", d.home / ".cache");
  const fs::path state_home = xdg_dir(env, "XDG_STATE_HOME", d.home / ".local" / "state");
  const std::string id(identifier);
  d.app_config = config_home / id;
  d.app_data = data_home / id;
  d.app_local_data = data_home / id;
  d.app_cache = cache_home / id;
  d.app_log = d.app_local_data / "logs";
  d.app_state = state_home / id;
  d.webview_data = d.app_local_data / "EBWebView";
  auto user = read_user_dirs(config_home, d.home);
  auto pick = [&](const char* key, const char* fallback) {
    auto it = user.find(key);
    return it != user.end() ? it->second : d.home / fallback;
  };
  d.document = pick("XDG_DOCUMENTS_DIR", "Documents");
  d.download = pick("XDG_DOWNLOAD_DIR", "Downloads");
  d.desktop = pick("XDG_DESKTOP_DIR", "Desktop");
  d.video = pick("XDG_VIDEOS_DIR", "Videos");
  if (auto path = env("PATH")) {
    // With "/usr/bin::bin:/opt/x" the empty and the relative entry are dropped, leaving /usr/bin
    // and /opt/x in their order.
    std::string_view rest = *path;
    while (!rest.empty()) {
      const size_t colon = rest.find(':');
      const fs::path folder(rest.substr(0, colon));
      if (folder.is_absolute()) d.program_path.push_back(folder.lexically_normal());
      rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    }
  }
  // The usual folders of a user's own programs, which a login puts on PATH once they exist.
  d.program_path.push_back(d.home / "bin");
  d.program_path.push_back(d.home / ".local" / "bin");
  return Outcome<AppDirs>::ok(std::move(d));
}

// A refusal does not stop the rest: each error is collected, and an empty list means none was
// refused. Only the state folder goes through make; the others go through find.
std::vector<std::string> prepare_app_folders(const AppDirs& dirs) {
  std::vector<std::string> refused;
  if (!dirs.app_state.empty())
    if (auto state = OwnFolder::make(dirs.app_state); !state) refused.push_back(state.error);
  // Starting with the state folder keeps it from being handled twice; app_local_data, resolved to
  // the same path as app_data, is skipped likewise.
  std::vector<fs::path> seen{dirs.app_state};
  for (const fs::path* dir :
       {&dirs.app_data, &dirs.app_local_data, &dirs.app_cache, &dirs.app_config}) {
    if (dir->empty() || std::find(seen.begin(), seen.end(), *dir) != seen.end()) continue;
    seen.push_back(*dir);
    if (auto found = OwnFolder::find(*dir); !found) refused.push_back(found.error);
  }
  return refused;
}

// Names match exactly, case included; any other name gives nullopt.
std::optional<fs::path> AppDirs::variable(std::string_view name) const {
  if (name == "APPCONFIG") return app_config;
  if (name == "APPDATA") return app_data;
  if (name == "APPLOCALDATA") return app_local_data;
  if (name == "APPCACHE") return app_cache;
  if (name == "APPLOG") return app_log;
  if (name == "APPSTATE") return app_state;
  if (name == "HOME") return home;
  if (name == "DOCUMENT") return document;
  if (name == "DOWNLOAD") return download;
  if (name == "DESKTOP") return desktop;
  if (name == "VIDEO") return video;
  return std::nullopt;
}

}  // namespace quorix::platform
