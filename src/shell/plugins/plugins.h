// The shell's plug-ins as the page reaches them: the permission check, and the state of the
// plug-ins that run off the GTK thread (the files the page opened, its downloads). Their commands
// are rows of the plug-in table (plugin_table.h): file system and path in plugins_fs.cpp,
// downloads in plugins_download.cpp, OS information, log, shell open, application and dialogs in
// plugins_system.cpp; the window, web view and event plug-ins in plugins_window.cpp.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "base/unique_fd.h"
#include "lib/app_config.h"
#include "lib/command.h"
#include "lib/fs_scope.h"
#include "shell/bridge/bridge.h"
#include "shell/plugins/media_download.h"
#include "shell/plugins/plugin_table.h"
#include "shell/settings/api_base_setting.h"

namespace quorix::shell {

std::string base64_encode(std::string_view bytes);
std::optional<std::string> base64_decode(std::string_view text);

struct PluginEnv {
  const AppConfig* config = nullptr;
  platform::AppDirs dirs;
  FsScope* fs_scope = nullptr;
  std::filesystem::path exe_dir;
  std::filesystem::path resource_dir;
  // Opens an address in the system's handler; an error text on failure.
  std::function<Outcome<void>(const std::string&)> open_external;
  // Where the progress of downloads goes; may be null.
  EventSink* events = nullptr;
  // The one origin on this computer or the local network a download may fetch from (see
  // ApiBaseSetting::excepted), asked at each download; empty: none.
  std::function<std::string()> local_origin;
  // Whether an address is of the saved base while the user has not trusted it (see
  // ApiBaseSetting::is_unconfirmed_base): its refusal is then kUntrustedBaseError. May be empty.
  std::function<bool(std::string_view url)> is_unconfirmed_base;
  // "app.set_api_base": saves the base the page gives (see ApiBaseSetting::save, or, with
  // "pageStored" true, take_page_stored: a base the page had stored itself); answers the origin
  // saved, whether the base in force changed, and the base in force as the page is handed it.
  // Absent: the command is refused.
  std::function<Outcome<SavedApiBase>(std::string_view, bool page_stored)> save_api_base;
};

// Bounds of the page's file access: a whole file read at once, the files open at once, and a file
// written at offsets (the page writes media that way, at most kMediaMaxBytes); one piece written
// is the bridge's kMaxWritePieceBytes.
inline constexpr std::uint64_t kMaxReadBytes = std::uint64_t{64} << 20;
inline constexpr std::size_t kMaxOpenResources = 64;
inline constexpr std::uint64_t kMaxOffsetFileBytes = kMediaMaxBytes;

// A download's refusal of an address of the saved base that the user has not trusted yet (in
// place of "media:url"): the page says where to confirm it.
inline constexpr std::string_view kUntrustedBaseError = "media:untrusted_base";

// The event carrying a download's progress: {id, loaded, total (null when not announced)}.
inline constexpr std::string_view kDownloadProgressEvent = "media-download-progress";

// The plug-ins that run off the GTK thread. Calls come one at a time from the bridge's worker,
// but the resource table is locked anyway.
class WorkerPlugins {
 public:
  explicit WorkerPlugins(PluginEnv env);
  ~WorkerPlugins();

  // Runs the table's worker command `plugin`.`command` ("fs", "path", "os", "log", "shell", "app"
  // and "resources"). A command without a worker row answers "plugin {p} has no command {c}".
  CommandResult call(std::string_view plugin, std::string_view command, Json args);

  // Writes bytes to a file opened by "fs.open" (what "fs.write" does with its decoded data), or,
  // given an offset, at that byte of the file (not in a file opened for appending); answers the
  // count written.
  CommandResult write_resource(std::uint32_t rid, std::string_view data,
                               std::optional<std::uint64_t> offset = std::nullopt);

  // "fs.download" {rid, url, id?, idleMs?, timeoutMs?}: fetches an http(s) media file into the
  // file opened by "fs.open" (see media_download.h), on a thread of its own, and answers through
  // `reply` when it ended: {bytes, kind, extension}, or the "media:..." failure, the bytes it
  // wrote removed again (the file too, when it is still where it was opened). Bad arguments are
  // answered at once. With an id, the progress goes out as kDownloadProgressEvent and
  // "fs.cancel_download" {id} ends it.
  void download(Json args, std::function<void(CommandResult)> reply);

  // A new page was loaded: the files, line readers and downloads of the page before it end (that
  // page can no longer close them, and they count against the open-file limit). Answers how many
  // files and readers were closed.
  std::size_t end_page();

  const PluginEnv& env() const { return env_; }

 private:
  friend void register_fs_plugins(PluginRegistry& r);
  friend void register_download_plugins(PluginRegistry& r);
  friend void register_system_plugins(PluginRegistry& r);

  // A file or line reader the page opened, by its resource id.
  struct Resource {
    HeldFd fd;                             // an opened file
    std::filesystem::path path;            // where it was opened
    bool created = false;                  // the open made the file
    std::unique_ptr<std::ifstream> lines;  // a line reader
    Resource() = default;
    Resource(const Resource&) = delete;
    Resource& operator=(const Resource&) = delete;
  };

  // The downloads under way, each on a thread of its own: what cancels them, and a count that the
  // plug-ins' end waits on (after cancelling them all).
  struct Downloads {
    std::mutex mutex;
    std::condition_variable ended;
    std::map<std::string, GCancellable*> named;
    std::set<GCancellable*> all;
    ~Downloads();
  };

  // The absolute path of `key`, inside the scope; otherwise a failure text.
  Outcome<std::filesystem::path> scoped_path(const Args& a, std::string_view key);
  // Refuses to move, remove or replace `p` when it is a root folder of the scope or holds one.
  Outcome<void> keeps_root(const std::filesystem::path& p, const std::string& shown,
                           std::string_view verb);
  // "fs.read_text_file_lines_next": the next line of a line reader, which ends with its last.
  CommandResult next_line(std::uint32_t rid);
  // "fs.read_text_file_lines": a line reader over a regular file.
  CommandResult open_lines(const std::filesystem::path& p, const std::string& shown);
  // "fs.open": a file opened with `flags`, as a resource.
  CommandResult open_file(const std::filesystem::path& p, const std::string& shown, int flags);
  // "fs.write" {rid, data}: bytes to a file opened by "fs.open", refused for an id that names
  // none before its data is read.
  CommandResult write_opened(const Args& a);
  // "fs.rename": `from` (shown as the page gave it) to the argument "newPath", neither of them a
  // root of the scope.
  CommandResult rename_path(const Args& a, const std::filesystem::path& from,
                            const std::string& shown);
  // "resources.close".
  CommandResult close_resource(std::uint32_t rid);

  // The new resource's id, or the refusal when the page has too many open.
  CommandResult add_resource(std::unique_ptr<Resource> r);

  // The options of one download: its limits, the origin it may fetch from on this computer, and
  // with an id, its progress as events.
  MediaDownloadOptions download_options(std::chrono::milliseconds idle,
                                        std::chrono::milliseconds whole, const std::string& id,
                                        GCancellable* cancel);

  std::unique_ptr<Downloads> downloads_;

  PluginEnv env_;
  std::mutex mutex_;
  std::map<std::uint32_t, std::unique_ptr<Resource>> resources_;
  std::uint32_t next_rid_ = 1;
};

// A resource id argument ("rid").
std::uint32_t rid_arg(const Args& a);

// Names of the directories the path plug-in resolves ("AppLocalData", "Document", ...).
std::optional<std::filesystem::path> base_directory(const PluginEnv& env, std::string_view name);

}  // namespace quorix::shell
