// Which network addresses are this computer's or its local network's, and web addresses checked
// against them: a web input may reach the public network, and of the local one only the service
// origin the program is allowed to use.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorix::platform {

// Loopback, unspecified, link-local, private (10/8, 172.16/12, 192.168/16, fec0::/10,
// fc00::/7), shared (100.64/10), multicast, 0/8 and 240/4; an IPv4 address inside IPv6 (mapped,
// compatible, NAT64) is judged as that IPv4 address. `bytes` holds 4 or 16 bytes.
bool is_local_network_address(const std::vector<std::uint8_t>& bytes);
// The same for a numeric address ("127.0.0.1", "::1"); nullopt when the text is none.
std::optional<bool> is_local_network_literal(std::string_view text);

// An http(s) address taken apart, strictly: a host of letters, digits, dots and hyphens or a
// bracketed IPv6 address, an optional decimal port, no user part, no white space or control
// characters, no backslash. Scheme and host in lower case.
struct WebAddress {
  std::string scheme;  // "http" or "https"
  std::string host;    // without brackets
  std::uint16_t port = 0;
  bool port_given = false;
  std::string rest;  // the path and what follows, from the first "/", "?" or "#"
  // "scheme://host[:port]" with the default port left out.
  std::string origin() const;
};
std::optional<WebAddress> parse_web_address(std::string_view url);

// Why a web address was refused.
enum class WebRefusal {
  none,
  unreadable,  // not an http(s) address of the strict form above
  local,       // this computer or the local network, and not the allowed origin
  unresolved,  // the name does not resolve
};

// The outcome of checking a web address before something connects to it.
struct WebAddressCheck {
  std::optional<WebAddress> address;  // set when allowed
  // The numeric address the host was checked at (the host itself when it is a number): connect
  // there, never to a second lookup of the name, which may answer otherwise.
  std::string checked_at;
  WebRefusal refused = WebRefusal::none;
  std::string refusal;  // set when refused: why, in words for the user
  explicit operator bool() const { return address.has_value(); }
};

// The numeric addresses `host` resolves to, in the order the system gives them; empty when it
// does not resolve.
std::vector<std::string> resolve_host(const std::string& host);
using HostResolver = std::function<std::vector<std::string>(const std::string& host)>;

// Allowed when `url` is the origin `allowed_origin` (compared as origins), or when its host is
// not, and does not resolve to, an address of this computer or the local network. A name that
// does not resolve is refused, the allowed origin's too. One lookup of the name, by `resolve`
// (the system's, or the stand-in's below, when none is given).
WebAddressCheck check_web_address(std::string_view url, std::string_view allowed_origin,
                                  const HostResolver& resolve = {});

// In place of the system's network, for tests: names answered as the stand-in likes, and each
// connection sent where it says instead of the address asked for, which must be on loopback.
struct NetworkStandIn {
  // The numeric addresses a name resolves to; empty: it does not resolve.
  std::function<std::vector<std::string>(const std::string& host)> resolve;
  // Where a connection to the numeric `address` and `port` goes instead.
  std::function<std::pair<std::string, std::uint16_t>(const std::string& address,
                                                      std::uint16_t port)>
      route;
  // A PEM file of the certificates the stand-in's secure servers are signed by; empty: the
  // system's.
  std::string trust_anchors;
  // The proxy every request goes through ("http://127.0.0.1:3128"), as the system's proxy
  // settings may name one; empty: none.
  std::string proxy;
};
// Puts `stand_in` in place of the system's network for the whole process; nullopt puts the
// system's back.
void use_network_stand_in(std::optional<NetworkStandIn> stand_in);
// The stand-in in place now; null: the system's network.
std::shared_ptr<const NetworkStandIn> network_stand_in();
// Whether a numeric address is this computer's own loopback (127/8, ::1).
bool is_loopback_literal(std::string_view text);

}  // namespace quorix::platform
