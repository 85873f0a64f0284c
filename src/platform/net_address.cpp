#include "platform/net_address.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <charconv>
#include <cstring>

namespace quorix::platform {

bool is_local_network_address(const std::vector<std::uint8_t>& b) {
  if (b.size() == 4) {
    if (b[0] == 127 || b[0] == 10 || b[0] == 0 || b[0] >= 224) return true;  // 224/4 and 240/4
    if (b[0] == 169 && b[1] == 254) return true;
    if (b[0] == 172 && (b[1] & 0xf0) == 16) return true;
    if (b[0] == 192 && b[1] == 168) return true;
    if (b[0] == 100 && (b[1] & 0xc0) == 64) return true;
    return false;
  }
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
    for (char c : host)
      if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
            c == '.' || c == '-'))
        return std::nullopt;
  }
  a.host = lower(host);
  while (!a.host.empty() && a.host.back() == '.') a.host.pop_back();
  if (a.host.empty()) return std::nullopt;
  a.port = a.scheme == "https" ? 443 : 80;
  if (a.port_given) {
    unsigned value = 0;
    auto [p, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    if (port.empty() || ec != std::errc() || p != port.data() + port.size() || value == 0 ||
        value > 65535)
      return std::nullopt;
    a.port = static_cast<std::uint16_t>(value);
  }
  return a;
}

WebAddressCheck check_web_address(std::string_view url, std::string_view allowed_origin) {
  WebAddressCheck r;
  auto a = parse_web_address(url);
  if (!a) {
    r.refusal = "网址无法识别";
    return r;
  }
  if (!allowed_origin.empty()) {
    std::string allowed(allowed_origin);
    while (!allowed.empty() && allowed.back() == '/') allowed.pop_back();
    auto origin = parse_web_address(allowed);
    if (origin && origin->rest.empty() && origin->origin() == a->origin()) {
      r.address = std::move(a);
      return r;
    }
  }
  const std::string& h = a->host;
  if (h == "localhost" || (h.size() > 10 && h.compare(h.size() - 10, 10, ".localhost") == 0)) {
    r.refusal = "不能读取本机或局域网的地址";
    return r;
  }
  if (auto local = is_local_network_literal(h)) {
    if (*local)
      r.refusal = "不能读取本机或局域网的地址";
    else
      r.address = std::move(a);
    return r;
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(h.c_str(), nullptr, &hints, &found) != 0 || !found) {
    r.refusal = "网址的主机名无法解析";
    return r;
  }
  std::string first;
  bool local = false;
  for (addrinfo* at = found; at; at = at->ai_next) {
    std::vector<std::uint8_t> bytes;
    char text[INET6_ADDRSTRLEN] = {};
    if (at->ai_family == AF_INET) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(at->ai_addr);
      const auto* p = reinterpret_cast<const std::uint8_t*>(&in->sin_addr);
      bytes.assign(p, p + 4);
      ::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
    } else if (at->ai_family == AF_INET6) {
      const auto* in = reinterpret_cast<const sockaddr_in6*>(at->ai_addr);
      const auto* p = reinterpret_cast<const std::uint8_t*>(&in->sin6_addr);
      bytes.assign(p, p + 16);
      ::inet_ntop(AF_INET6, &in->sin6_addr, text, sizeof text);
    } else {
      continue;
    }
    if (is_local_network_address(bytes)) local = true;
    if (first.empty()) first = text;
  }
  ::freeaddrinfo(found);
  if (local || first.empty()) {
    r.refusal = "不能读取本机或局域网的地址";
    return r;
  }
  r.checked_at = first;
  r.address = std::move(a);
  return r;
}

}  // namespace quorix::platform
