#include "loopback_server.h"

#include <arpa/inet.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

#include <fmt/format.h>

namespace quorix::test {

namespace {

// The value of the header `name` ("User-Agent: ") in a request's head; empty when absent.
std::string header_of(const std::string& req, const std::string& name) {
  // The leading line break keeps "Host: " from matching the end of a longer header name; the match
  // is case-sensitive.
  const auto at = req.find("\r\n" + name);
  if (at == std::string::npos) return "";
  const size_t from = at + 2 + name.size();
  return req.substr(from, req.find("\r\n", from) - from);
}

}  // namespace

Reply ok_reply(const std::string& type, const std::string& body, std::string length) {
  // A length passed in goes out as it is, so a reply can announce a size its body does not have.
  if (length.empty()) length = std::to_string(body.size());
  return {fmt::format("HTTP/1.1 200 OK\r\nContent-Type: {}\r\nContent-Length: {}\r\n"
                      "Connection: close\r\n\r\n",
                      type, length),
          body};
}

Reply redirect(const std::string& to) {
  return {fmt::format("HTTP/1.1 302 Found\r\nLocation: {}\r\nContent-Length: 0\r\n"
                      "Connection: close\r\n\r\n",
                      to),
          ""};
}

std::string clip_bytes(size_t size) {
  std::string s(size, '\0');
  std::uint32_t seed = 7;
  for (char& c : s) {
    seed = seed * 1103515245u + 12345u;
    c = static_cast<char>(seed >> 24);
  }
  // The explicit 12 keeps the leading zero bytes, at which a plain C string would end, and the
  // split literal stops the f from being read as another hex digit of \x18. A size below 12 still
  // yields 12 bytes.
  s.replace(0, 12,
            std::string("\0\0\0\x18"
                        "ftypisom",
                        12));
  return s;
}

LoopbackServer::LoopbackServer(std::map<std::string, Reply> routes) : routes_(std::move(routes)) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(fd_, 16);
  // The bind asked for port 0, so the port the system chose has to be read back.
  socklen_t len = sizeof a;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  thread_ = std::thread([this] { loop(); });
}

LoopbackServer::~LoopbackServer() {
  {
    std::lock_guard lock(mutex_);
    // Set under the mutex so that a thread between its check of the flag and its sleep cannot miss
    // the notify.
    stop_ = true;
  }
  stopping_.notify_all();
  ::shutdown(fd_, SHUT_RDWR);
  ::close(fd_);
  // The accept thread is joined first: only it adds to clients_, so the list no longer changes
  // once it has ended.
  thread_.join();
  for (auto& t : clients_) t.join();
}

std::string LoopbackServer::url(const std::string& path) const {
  return fmt::format("http://127.0.0.1:{}{}", port_, path);
}

std::vector<std::string> LoopbackServer::user_agents() {
  std::lock_guard lock(mutex_);
  return agents_;
}

std::vector<std::string> LoopbackServer::paths() {
  std::lock_guard lock(mutex_);
  return paths_;
}

std::vector<std::string> LoopbackServer::hosts() {
  std::lock_guard lock(mutex_);
  return hosts_;
}

void LoopbackServer::loop() {
  for (;;) {
    int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) {
      if (stop_) return;
      continue;
    }
    ++connections_;
    clients_.emplace_back([this, c] { serve(c); });
  }
}

// Waits until everything sent on `c` was acknowledged by the client's side (or the client is
// gone), so that the next write arrives as a packet of its own.
void LoopbackServer::settled(int c) {
  for (;;) {
    int unacknowledged = 0;
    if (::ioctl(c, SIOCOUTQ, &unacknowledged) != 0 || unacknowledged == 0 || stop_) return;
    pollfd p{c, POLLRDHUP, 0};
    if (::poll(&p, 1, 1) != 0) return;  // the client hung up
  }
}

void LoopbackServer::serve(int c) {
  std::string req;
  char buf[4096];
  while (req.find("\r\n\r\n") == std::string::npos) {
    ssize_t n = ::read(c, buf, sizeof buf);
    if (n <= 0) break;
    req.append(buf, static_cast<size_t>(n));
  }
  const auto sp = req.find(' ');
  // For "GET /a HTTP/1.1" the spaces are at 3 and 6, which leaves the two characters "/a". With
  // nothing read, sp + 1 wraps to 0 and the path is empty.
  const std::string path = req.substr(sp + 1, req.find(' ', sp + 1) - sp - 1);
  {
    std::lock_guard lock(mutex_);
    if (!req.empty()) {
      paths_.push_back(path);
      hosts_.push_back(header_of(req, "Host: "));
    }
    agents_.push_back(header_of(req, "User-Agent: "));
  }
  auto it = routes_.find(path);
  const Reply r =
      it != routes_.end()
          ? it->second
          : Reply{"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n", ""};
  auto send_all = [c](const std::string& out) {
    for (size_t at = 0; at < out.size();) {
      // One send may take only part of the data, hence the loop; MSG_NOSIGNAL makes a write to a
      // closed connection fail instead of raising SIGPIPE, which would by default end the test
      // process.
      ssize_t n = ::send(c, out.data() + at, out.size() - at, MSG_NOSIGNAL);
      if (n <= 0) return false;
      at += static_cast<size_t>(n);
    }
    return true;
  };
  bool open = send_all(r.head + r.body);
  if (r.pieces) {
    const int on = 1;
    ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  }
  for (size_t n = 0; open && r.pieces && !stop_; ++n) {
    if (r.settle) settled(c);
    // Piece 0 follows the body without a pause; a stop during a later wait ends the loop.
    if (r.pace.count() > 0 && n > 0) {
      std::unique_lock lock(mutex_);
      if (stopping_.wait_for(lock, r.pace, [this] { return stop_.load(); })) break;
    }
    auto piece = r.pieces(n);
    if (!piece) break;
    open = send_all(*piece);
  }
  // A stall ends early when the server stops, so that a long one costs the test nothing.
  if (r.stall.count() > 0) {
    std::unique_lock lock(mutex_);
    stopping_.wait_for(lock, r.stall, [this] { return stop_.load(); });
  }
  ::close(c);
}

}  // namespace quorix::test
