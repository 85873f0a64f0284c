// Where the program's folders live on this system. The application folders (roaming and local
// application data, config, cache, log) and the user's folders (documents, downloads, desktop,
// videos) are mapped onto the XDG base directories here, and only here.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/outcome.h"

namespace quorix::platform {

// Reads an environment variable; tests pass their own.
using EnvLookup = std::function<std::optional<std::string>(std::string_view)>;
EnvLookup process_env();

struct AppDirs {
  std::filesystem::path home;
  std::filesystem::path app_config;      // $APPCONFIG: $XDG_CONFIG_HOME/<id>
  std::filesystem::path app_data;        // $APPDATA (roaming): $XDG_DATA_HOME/<id>
  std::filesystem::path app_local_data;  // $APPLOCALDATA: $XDG_DATA_HOME/<id>
  std::filesystem::path app_cache;       // $APPCACHE: $XDG_CACHE_HOME/<id>
  std::filesystem::path app_log;         // $APPLOG: <app_local_data>/logs
  // $APPSTATE: $XDG_STATE_HOME/<id>, the program's own records; no page scope allows it.
  std::filesystem::path app_state;
  std::filesystem::path document;  // $DOCUMENT
  std::filesystem::path download;  // $DOWNLOAD
  std::filesystem::path desktop;   // $DESKTOP
  std::filesystem::path video;     // $VIDEO
  // The web view's own data (local storage, caches): denied to the page's file access.
  std::filesystem::path webview_data;  // <app_local_data>/EBWebView
  // Where programs are started from by name: the absolute folders of $PATH, then <home>/bin and
  // <home>/.local/bin (and, from build_app_context, the PATH of the user's login shell).
  std::vector<std::filesystem::path> program_path;

  // The value of a "$NAME" variable of the scope patterns, or nullopt for an unknown name.
  std::optional<std::filesystem::path> variable(std::string_view name) const;
};

// Fails (with the reason) only when no home folder can be found.
Outcome<AppDirs> resolve_app_dirs(std::string_view identifier, const EnvLookup& env);

// The program's own folders of the identifier (state, data, cache, configuration), each this
// user's alone (see OwnFolder): the state folder is made when missing, every one there is checked
// and, when others may read it (0755, as earlier builds made them), tightened to 0700 with what it
// holds. Answers what was refused, a text a folder, saying what was found.
std::vector<std::string> prepare_app_folders(const AppDirs& dirs);

}  // namespace quorix::platform
