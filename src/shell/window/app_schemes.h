// The web view's own URI schemes: the application's pages (embedded in the program), the page's
// writes of raw bytes to a file it opened (a path of the application scheme) and the files of
// the asset scope, with ranges for media.
#pragma once

#include <functional>
#include <string>

#include <webkit2/webkit2.h>

#include "lib/app_context.h"
#include "shell/bridge/bridge.h"
#include "shell/plugins/plugins.h"
#include "shell/schemes/asset_protocol.h"
#include "shell/settings/api_base_setting.h"

namespace quorix::shell {

struct SchemeEnv {
  const AppContext* app = nullptr;
  // The launch token a write must carry.
  std::string token;
  // Writes run here, in order with the plug-in calls.
  SerialWorker* worker = nullptr;
  WorkerPlugins* plugins = nullptr;
  AssetProtocol* assets = nullptr;
  // The API base in force, which the page's policy names.
  const ApiBaseSetting* api_base = nullptr;
  // The media server's origin, which the policy lets the page play from (empty: none).
  std::string media_origin;
  // The window's web view; null before it is made and after it is gone.
  std::function<WebKitWebView*()> view;
};

// The body of a page's write as it was read: the bytes, or the status and text of its refusal.
struct WriteBody {
  std::string data;
  int status = 200;  // 413: over the limit; 400: the body could not be read
  std::string error;
};

// Reads a write's body (may be null: no body) while it stays within `limit` bytes: a body whose
// announced length (`content_length`, the header's text or null) is over the limit is refused
// before a byte is read, and reading stops at the first byte past the limit, so a refused body
// never sits in memory whole.
WriteBody read_write_body(GInputStream* body, const char* content_length, std::size_t limit);

class AppSchemes {
 public:
  explicit AppSchemes(SchemeEnv env);

  // Registers both schemes on `context`, as secure and CORS-enabled. Main thread.
  void register_on(WebKitWebContext* context);

 private:
  void serve_app(WebKitURISchemeRequest* req);
  void serve_write(WebKitURISchemeRequest* req);
  void serve_asset(WebKitURISchemeRequest* req);

  SchemeEnv env_;
};

}  // namespace quorix::shell
