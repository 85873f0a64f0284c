#include "platform/net_address.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <charconv>
#include <cstring>
#include <memory>
#include <mutex>
#include <utility>

namespace quorix::platform {

bool is_local_network_address(const std::vector<std::uint8_t>& b) {
  if (b.size() == 4) {
    if (b[0] == 127 || b[0] == 10 || b[0] == 0 || b[0] >= 224) return true;  // 224/4 and 240/4
    if (b[0] == 169 && b[1] == 254) return true;
    if (b[0] == 172 && (b[1] & 0xf0) == 16) return true;
    if (b[0] == 192 && b[1] == 168) return true;
    // Keeping the top two bits matches second bytes 64 to 127.
    if (b[0] == 100 && (b[1] & 0xc0) == 64) return true;
    return false;
  }
  // Bytes of another length, such as the empty result for text that is no number, count as local,
  // so a caller that refuses local addresses refuses these too.
  if (b.size() != 16) return true;
  static const std::uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  static const std::uint8_t compat[12] = {};
  static const std::uint8_t nat64[12] = {0, 0x64, 0xff, 0x9b, 0, 0, 0, 0, 0, 0, 0, 0};
  if (std::memcmp(b.data(), mapped, 12) == 0 || std::memcmp(b.data(), compat, 12) == 0 ||
      std::memcmp(b.data(), nat64, 12) == 0)
    return is_local_network_address({b.begin() + 12, b.end()});  // "::" and "::1" are 0/8
  if (b[0] == 0xff) return true;                                 // multicast
  if ((b[0] & 0xfe) == 0xfc) return true;                        // unique local
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return true;        // link-local
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0xc0) return true;        // site-local
  return false;
}

std::optional<bool> is_local_network_literal(std::string_view text) {
  const std::string s(text);
  std::uint8_t buf[16];
  if (::inet_pton(AF_INET, s.c_str(), buf) == 1) return is_local_network_address({buf, buf + 4});
  if (::inet_pton(AF_INET6, s.c_str(), buf) == 1) return is_local_network_address({buf, buf + 16});
  return std::nullopt;
}

std::string WebAddress::origin() const {
  // A colon in the host can only mean IPv6, since the parser refuses one in a name; the brackets
  // keep it apart from the port, as in "[::1]:8080".
  std::string out =
      scheme + "://" + (host.find(':') != std::string::npos ? "[" + host + "]" : host);
  const std::uint16_t default_port = scheme == "https" ? 443 : 80;
  if (port_given && port != default_port) out += ":" + std::to_string(port);
  return out;
}

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace

std::optional<WebAddress> parse_web_address(std::string_view url) {
  // Read as unsigned so that bytes from 0x80 up are not taken for negative values below 0x20; they
  // may stand in the path, while the host check further down refuses them.
  for (unsigned char c : url)
    if (c <= 0x20 || c == 0x7f || c == '\\') return std::nullopt;
  WebAddress a;
  const size_t sep = url.find("://");
  if (sep == std::string_view::npos) return std::nullopt;
  a.scheme = lower(url.substr(0, sep));
  if (a.scheme != "http" && a.scheme != "https") return std::nullopt;
  std::string_view after = url.substr(sep + 3);
  const size_t end = after.find_first_of("/?#");
  std::string_view authority = after.substr(0, end);
  a.rest = end == std::string_view::npos ? std::string() : std::string(after.substr(end));
  if (authority.find('@') != std::string_view::npos || authority.empty()) return std::nullopt;
  std::string_view host = authority, port;
  if (authority.front() == '[') {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(1, close - 1);
    std::string_view tail = authority.substr(close + 1);
    if (!tail.empty()) {
      if (tail.front() != ':') return std::nullopt;
      port = tail.substr(1);
      a.port_given = true;
    }
    std::uint8_t buf[16];
    if (::inet_pton(AF_INET6, std::string(host).c_str(), buf) != 1) return std::nullopt;
  } else {
    const size_t colon = authority.find(':');
    if (colon != std::string_view::npos) {
      host = authority.substr(0, colon);
      port = authority.substr(colon + 1);
      a.port_given = true;
    }
    if (host.empty()) return std::nullopt;
    // Letters, digits, dots and hyphens, in labels of at most 63 characters (a DNS name's rule;
    // the whole name's 253 is checked below, without its final dots).
    size_t label = 0;
    for (char c : host) {
      if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
            c == '.' || c == '-'))
        return std::nullopt;
      label = c == '.' ? 0 : label + 1;
      if (label > 63) return std::nullopt;
    }
  }
  // Final dots go before anything compares the host, so "LOCALHOST." is checked as "localhost". A
  // host of dots alone ends up empty and is refused.
  a.host = lower(host);
  while (!a.host.empty() && a.host.back() == '.') a.host.pop_back();
  if (a.host.empty() || a.host.size() > 253) return std::nullopt;
  a.port = a.scheme == "https" ? 443 : 80;
  if (a.port_given) {
    unsigned value = 0;
    auto [p, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    // The whole text must be a number from 1 to 65535: "a.example:" has an empty port, "80x"
    // leaves a character unread, and a number too large for the type comes back as an error.
    if (port.empty() || ec != std::errc() || p != port.data() + port.size() || value == 0 ||
        value > 65535)
      return std::nullopt;
    a.port = static_cast<std::uint16_t>(value);
  }
  return a;
}

namespace {

std::mutex stand_in_mutex;
std::shared_ptr<const NetworkStandIn> stand_in_now;

// The address bytes of a numeric address, 4 or 16; empty when the text is none.
std::vector<std::uint8_t> numeric_bytes(const std::string& text) {
  std::uint8_t buf[16];
  if (::inet_pton(AF_INET, text.c_str(), buf) == 1) return {buf, buf + 4};
  if (::inet_pton(AF_INET6, text.c_str(), buf) == 1) return {buf, buf + 16};
  return {};
}

bool is_loopback(const std::vector<std::uint8_t>& b) {
  static const std::uint8_t one6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return (b.size() == 4 && b[0] == 127) || (b.size() == 16 && std::memcmp(b.data(), one6, 16) == 0);
}

}  // namespace

std::shared_ptr<const NetworkStandIn> network_stand_in() {
  std::lock_guard lock(stand_in_mutex);
  return stand_in_now;
}

bool is_loopback_literal(std::string_view text) {
  return is_loopback(numeric_bytes(std::string(text)));
}

void use_network_stand_in(std::optional<NetworkStandIn> stand_in) {
  std::lock_guard lock(stand_in_mutex);
  stand_in_now = stand_in ? std::make_shared<const NetworkStandIn>(std::move(*stand_in)) : nullptr;
}

std::vector<std::string> resolve_host(const std::string& host) {
  if (auto stand_in = network_stand_in()) {
    std::vector<std::string> out;
    if (!stand_in->resolve) return out;
    for (auto& a : stand_in->resolve(host))
      if (!numeric_bytes(a).empty()) out.push_back(std::move(a));
    return out;
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Naming one socket type keeps the system from listing each address once per type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || !found) return {};
  std::vector<std::string> out;
  for (addrinfo* at = found; at; at = at->ai_next) {
    char text[INET6_ADDRSTRLEN] = {};
    if (at->ai_family == AF_INET)
      ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(at->ai_addr)->sin_addr, text,
                  sizeof text);
    else if (at->ai_family == AF_INET6)
      ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(at->ai_addr)->sin6_addr, text,
                  sizeof text);
    else
      continue;
    out.emplace_back(text);
  }
  ::freeaddrinfo(found);
  return out;
}

WebAddressCheck check_web_address(std::string_view url, std::string_view allowed_origin,
                                  const HostResolver& resolve) {
  WebAddressCheck r;
  auto refuse = [&r](WebRefusal why) {
    r.refused = why;
    r.refusal = why == WebRefusal::unreadable ? "网址无法识别"
                : why == WebRefusal::local    ? "不能读取本机或局域网的地址"
                                              : "网址的主机名无法解析";
    return r;
  };
  auto a = parse_web_address(url);
  if (!a) return refuse(WebRefusal::unreadable);
  const std::string& h = a->host;
  const auto literal = is_local_network_literal(h);
  bool allowed = false;
  // A path after the allowed origin leaves `rest` filled and so allows nothing; only final slashes
  // are forgiven.
  if (!allowed_origin.empty()) {
    std::string origin_text(allowed_origin);
    while (!origin_text.empty() && origin_text.back() == '/') origin_text.pop_back();
    auto origin = parse_web_address(origin_text);
    allowed = origin && origin->rest.empty() && origin->origin() == a->origin();
  }
  if (literal) {
    if (*literal && !allowed) return refuse(WebRefusal::local);
    // `h` refers into `a`, so it must be copied before `a` is moved away.
    r.checked_at = h;
    r.address = std::move(a);
    return r;
  }
  // These names are refused without a lookup, whatever a resolver would say. The suffix is 10
  // characters long, so something must stand before it.
  if (!allowed &&
      (h == "localhost" || (h.size() > 10 && h.compare(h.size() - 10, 10, ".localhost") == 0)))
    return refuse(WebRefusal::local);
  std::vector<std::string> found;
  for (auto& at : resolve ? resolve(h) : resolve_host(h))
    if (!numeric_bytes(at).empty()) found.push_back(std::move(at));
  if (found.empty()) return refuse(WebRefusal::unresolved);
  // One local address among several public ones is enough to refuse the name, since a connection
  // could end up at any of them.
  if (!allowed)
    for (const auto& at : found)
      if (is_local_network_address(numeric_bytes(at))) return refuse(WebRefusal::local);
  r.checked_at = found.front();
  r.address = std::move(a);
  return r;
}

}  // namespace quorix::platform
