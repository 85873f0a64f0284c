#include "shell/settings/run_base.h"

#include <cstdlib>
#include <vector>

#include "base/text.h"
#include "platform/net_address.h"

namespace quorix::shell {

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool is_digits(std::string_view s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

// A label of a host name: letters, digits and "-", 1 to 63 of them (a DNS name's rule).
bool is_label(std::string_view s) {
  if (s.empty() || s.size() > 63) return false;
  for (char c : s) {
    const bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!alnum && c != '-') return false;
  }
  return true;
}

// A label a URL parser reads as a number (decimal, or hexadecimal after "0x").
bool is_numeric_label(std::string_view s) {
  if (is_digits(s)) return true;
  if (s.size() < 2 || s[0] != '0' || (s[1] != 'x' && s[1] != 'X')) return false;
  return s.substr(2).find_first_not_of("0123456789abcdefABCDEF") == std::string_view::npos;
}

// A host name of labels, at most 253 characters; one whose last label is a number must be an
// address written the one way every reader writes it: four decimal numbers up to 255 without
// leading zeros. Other spellings of an address (127.1, 0x7f000001, 2130706433, 0177.0.0.1) are
// refused, as the readers would not agree on what they name. `first` is the address's first number.
bool is_host(std::string_view host, int* first) {
  // A DNS name holds at most 253 characters.
  if (host.size() > 253) return false;
  std::vector<std::string_view> labels;
  size_t start = 0;
  while (true) {
    const auto dot = host.find('.', start);
    labels.push_back(
        host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  for (auto label : labels)
    if (!is_label(label)) return false;
  if (!is_numeric_label(labels.back())) return true;
  if (labels.size() != 4) return false;
  for (size_t i = 0; i < labels.size(); ++i) {
    const auto part = labels[i];
    if (!is_digits(part) || part.size() > 3 || (part.size() > 1 && part[0] == '0')) return false;
    const int value = std::atoi(std::string(part).c_str());
    if (value > 255) return false;
    if (i == 0) *first = value;
  }
  return true;
}

}  // namespace

std::optional<std::string> accepted_api_base(std::string_view text) {
  std::string_view s = trim_ascii(text);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  const auto sep = s.find("://");
  if (sep == std::string_view::npos) return std::nullopt;
  const std::string scheme = lower(s.substr(0, sep));
  if (scheme != "https" && scheme != "http") return std::nullopt;
  const std::string_view authority = s.substr(sep + 3);
  // A path, query, fragment or credentials make it more than an origin; an IPv6 address is not
  // taken (the web view does not reach the service on one).
  if (authority.find_first_of("/\\?#@[]") != std::string_view::npos) return std::nullopt;

  std::string_view host_part = authority;
  std::string_view port_part;
  const auto colon = authority.find(':');
  if (colon != std::string_view::npos) {
    host_part = authority.substr(0, colon);
    port_part = authority.substr(colon + 1);
  }
  const std::string host = lower(host_part);
  int first = -1;
  if (!is_host(host, &first)) return std::nullopt;
  if (scheme == "http" && host != "localhost" && first != 127) return std::nullopt;

  std::string origin = scheme + "://" + host;
  if (!port_part.empty()) {
    if (port_part.size() > 5 || !is_digits(port_part)) return std::nullopt;
    const int port = std::atoi(std::string(port_part).c_str());
    if (port == 0 || port > 65535) return std::nullopt;
    const int default_port = scheme == "https" ? 443 : 80;
    if (port != default_port) origin += ":" + std::to_string(port);
  }
  return origin;
}

bool api_base_is_local(std::string_view origin) {
  const auto sep = origin.find("://");
  std::string_view host = sep == std::string_view::npos ? origin : origin.substr(sep + 3);
  host = host.substr(0, host.find(':'));
  if (host == "localhost" || (host.size() > 10 && host.substr(host.size() - 10) == ".localhost"))
    return true;
  return platform::is_local_network_literal(host).value_or(false);
}

RunApiBase run_api_base_from(const char* value) {
  RunApiBase r;
  if (!value) return r;
  r.given = std::string(trim_ascii(value));
  if (!r.given.empty()) r.origin = accepted_api_base(r.given);
  return r;
}

const RunApiBase& run_api_base() {
  static const RunApiBase base = run_api_base_from(std::getenv(kRunApiBaseVariable));
  return base;
}

}  // namespace quorix::shell
