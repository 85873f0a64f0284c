// The page bridge, without the web view: what a call from the page looks like, who may make one,
// the worker that runs in-call work in order, and the page-side script that defines the bridge
// object in the top frame.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "lib/app_config.h"
#include "lib/command.h"
#include "shell/settings/api_base_setting.h"

namespace quorix::shell {

// The one window there is, as the configuration and the permission set name it.
inline constexpr const char* kMainLabel = "main";

inline constexpr std::string_view kAppScheme = "quorix";
inline constexpr std::string_view kAppHost = "app";
inline constexpr std::string_view kMessageHandler = "quorix";

// "quorix://app/index.html": the page the window opens on.
std::string app_url(std::string_view path);
// True for an address of our application origin (scheme and host exactly, any path).
bool is_app_origin(std::string_view uri);

struct BridgeCall {
  enum class Kind { Invoke, Plugin };
  Kind kind = Kind::Invoke;
  std::string plugin;  // Plugin calls only
  std::string command;
  Json args = Json::object();
  // Where the answer goes: the load of the page that made the call (a tag the bridge script
  // draws anew on every load) and the call's number within that load.
  std::string page;
  std::uint64_t id = 0;
};

// A page load's tag: 16 to 64 hex digits. A call number: 1 to 2^53 - 1 (a whole number the
// page holds exactly).
inline constexpr std::size_t kMinPageTag = 16;
inline constexpr std::size_t kMaxPageTag = 64;
inline constexpr std::uint64_t kMaxCallId = (std::uint64_t{1} << 53) - 1;

// A page's message is read only when it nests at most as deep as any call's text.
inline constexpr std::size_t kMaxBridgeDepth = kMaxCallDepth;
inline constexpr std::string_view kTooDeepText = "bridge message nested deeper than 1024 levels";

// A message that is not JSON text (the reader's reason follows it).
inline constexpr std::string_view kNotJsonText = "malformed bridge message: not JSON";

// The JSON of a message posted by a page; fails with kTooDeepText when it nests deeper than
// kMaxBridgeDepth, with kNotJsonText and the reader's reason when it is not JSON (text that is not
// UTF-8, a lone half of a surrogate pair in an escape).
Outcome<Json> parse_bridge_text(std::string_view text);

// Checks one message posted by a page: it must carry this launch's token and come while the view
// is on the application origin, with its page load's tag and its call number. Answers the call,
// or the refusal text. The call's arguments are moved out of `message` (a piece of a file
// written is a long text).
Outcome<BridgeCall> accept_bridge_message(Json message, std::string_view token,
                                          std::string_view view_uri);

// A piece of an opened file the page writes as the body of a POST to the application origin
// ("quorix://app/.bridge/write?rid=7", or "...?rid=7&offset=1048576" to write at that byte of
// the file; the launch token in the X-Quorix-Token header), so that its bytes cross as they are:
// no Base64 text, no JSON. The same rules as a message: this launch's token, the view on the
// application origin; the file is one the page opened through the file-system plug-in (so in
// its scope), and writing is granted as for "fs.write".
inline constexpr std::string_view kWritePath = "/.bridge/write";
inline constexpr std::string_view kTokenHeader = "X-Quorix-Token";

struct BridgeWrite {
  std::uint32_t rid = 0;
  std::optional<std::uint64_t> offset;  // where in the file; none: where the last write ended
};

// Checks one such request (its method, address and token header, null when absent). Answers
// what to write to, or the refusal text.
Outcome<BridgeWrite> accept_bridge_write(std::string_view method, std::string_view uri,
                                         const char* token_header, std::string_view token,
                                         std::string_view view_uri);

// "fs.read_text_file not allowed on window main" when the permission set has no entry for it.
Outcome<void> check_plugin_permission(const PermissionSet& set, std::string_view window,
                                      std::string_view plugin, std::string_view command);

// The most one piece of a file written may hold (a write of the application origin, or
// "fs.write"), and the refusal of a piece over `limit` bytes (whole MiB).
inline constexpr std::size_t kMaxWritePieceBytes = std::size_t{16} << 20;
std::string piece_too_large_text(std::size_t limit = kMaxWritePieceBytes);

inline constexpr std::string_view kRefusedText =
    "call refused: only the main window's application page may call the shell";

// The longest message a page may post, in UTF-16 code units (the web view's measure of a text,
// known before the text is copied out of it): the longest calls the page makes are a saved work
// (its stored text at most 64 MiB of UTF-8, which is no more UTF-16 units, and the message is
// shorter than the stored form) and a piece of a file (at most 16 MiB: as a list of numbers up to
// 64 Mi characters), with room for the rest of the message.
inline constexpr std::uint64_t kMaxBridgeMessageUnits = std::uint64_t{72} << 20;
// "bridge message longer than 75497472 characters"
std::string bridge_message_too_long_text();

// One message as the web view hands it over: a text, whose length is known at once and whose
// UTF-8 is made only when asked for, or another value.
struct PageMessage {
  bool is_text = false;
  std::uint64_t units = 0;  // the text's length in UTF-16 code units
  std::function<std::string()> text;
};

// Reads and checks one message the page posted, logging each refusal: a text of at most
// kMaxBridgeMessageUnits (refused on its length before its UTF-8 is made), JSON within the depth
// rule, accepted by accept_bridge_message, and for a plug-in call a command the permission set
// grants the main window. The call to start, or the refusal the page is answered with at once.
Outcome<BridgeCall> read_page_message(const PageMessage& message, std::string_view token,
                                      std::string_view view_uri, const PermissionSet& permissions);

// 32 random bytes as hex, new for every launch.
std::string make_launch_token();

// The reply the page-side script reads: {"ok":true,"value":...} or {"ok":false,"error":"..."}.
std::string reply_text(const CommandResult& r);

// The top-frame user script that defines window.__QUORIX__ (and the "_blank" link rule); its
// read-only `apiBase` is `api_base` (see page_api_base_json), the base the page uses.
// `media_base` is the media server's base (MediaServer::base; empty: it did not start), which
// playableUrl puts before a file's path.
std::string bridge_user_script(std::string_view token, const PageApiBase& api_base = {},
                               std::string_view media_base = {});

// Runs jobs one at a time, in the order they were posted, on one thread of its own.
class SerialWorker {
 public:
  SerialWorker();
  ~SerialWorker();
  SerialWorker(const SerialWorker&) = delete;
  SerialWorker& operator=(const SerialWorker&) = delete;

  void post(std::function<void()> job);
  // Waits for the jobs posted so far (tests).
  void drain();

 private:
  void loop();
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  bool stop_ = false;
  int running_ = 0;
  std::condition_variable idle_;
  std::thread thread_;
};

}  // namespace quorix::shell
