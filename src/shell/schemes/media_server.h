// The media server: the files of the asset scope over http on loopback, for the page's <video>
// and <audio> elements, which this web view plays from http but not from a custom scheme. It
// listens on 127.0.0.1 only, at a port the system picks for each launch, on the GLib main
// context it was made on, and answers as the asset protocol does (the same scope, byte ranges,
// types and texts), streaming the chosen bytes from the open file.
//
// Every address carries a secret made for each launch: "http://127.0.0.1:PORT/SECRET/" followed by
// the path as the asset protocol takes it. A request without the secret is answered 404, with no
// hint; a Host header other than the server's own "127.0.0.1:PORT" (a name of another site that
// resolves here) is refused; only GET and HEAD are answered.
#pragma once

#include <string>
#include <string_view>

#include "base/glib_ref.h"
#include "shell/schemes/asset_protocol.h"

typedef struct _SoupServer SoupServer;
typedef struct _SoupServerMessage SoupServerMessage;

namespace quorix::shell {

class MediaServer {
 public:
  // Starts listening; on failure `running()` is false and `failure()` says why. `assets` outlives
  // the server.
  explicit MediaServer(const AssetProtocol& assets);
  ~MediaServer();
  MediaServer(const MediaServer&) = delete;
  MediaServer& operator=(const MediaServer&) = delete;

  bool running() const { return port_ != 0; }
  const std::string& failure() const { return failure_; }
  // One log line: the port it listens on, or why it did not start (after the start-up lines).
  void log_state() const;
  int port() const { return port_; }
  // "http://127.0.0.1:PORT"; empty when not running.
  std::string origin() const;
  // The origin and the secret ("http://127.0.0.1:PORT/SECRET"): the address of a file is this,
  // "/", and its path encoded as one component. Empty when not running.
  std::string base() const;

 private:
  void serve(SoupServerMessage* msg);

  const AssetProtocol& assets_;
  GRef<SoupServer> server_;
  std::string secret_;
  std::string host_;  // "127.0.0.1:PORT", the only Host header answered
  std::string failure_;
  int port_ = 0;
};

// Whether `a` and `b` are the same text, in a time that depends on their lengths only.
bool same_secret(std::string_view a, std::string_view b);

}  // namespace quorix::shell
