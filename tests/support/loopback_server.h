// A small HTTP server on loopback for the tests of web inputs and downloads: fixed answers by
// path, one thread per connection, and a record of what came.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace quorix::test {

// An answer: the head and body as sent, then the connection closes (after `stall`, when given).
// A hostile server's answer goes on with `pieces`: piece n is what pieces(n) gives, until it gives
// nothing or the client is gone, each in a write of its own (no delay), after the client's side
// acknowledged the one before when `settle`, `pace` apart when given.
struct Reply {
  std::string head;
  std::string body;
  std::chrono::milliseconds stall{0};
  std::function<std::optional<std::string>(std::size_t n)> pieces{};
  bool settle = false;
  std::chrono::milliseconds pace{0};
};

Reply ok_reply(const std::string& type, const std::string& body, std::string length = "");
Reply redirect(const std::string& to);

// `size` bytes that begin as an MP4 file does, the rest made up.
std::string clip_bytes(size_t size);

class LoopbackServer {
 public:
  explicit LoopbackServer(std::map<std::string, Reply> routes);
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  // "http://127.0.0.1:<port><path>".
  std::string url(const std::string& path) const;
  std::string port() const { return std::to_string(port_); }
  int port_number() const { return port_; }
  std::vector<std::string> user_agents();
  // The paths of the requests that came, in order.
  std::vector<std::string> paths();
  // Their Host headers, in the same order.
  std::vector<std::string> hosts();
  // The connections accepted, with a request or without.
  int connections() const { return connections_.load(); }

 private:
  void loop();
  void serve(int c);
  void settled(int c);

  std::map<std::string, Reply> routes_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::condition_variable stopping_;
  std::thread thread_;
  std::vector<std::thread> clients_;
  std::mutex mutex_;
  std::vector<std::string> agents_;
  std::vector<std::string> paths_;
  std::vector<std::string> hosts_;
};

}  // namespace quorix::test
