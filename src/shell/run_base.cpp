/*
 * Turns the text of an environment variable into a canonical origin or a refusal.
 * accepted_api_base cuts the text into scheme, host and port and gives up at the first piece that
 * breaks the rule, so the origin it returns is put together from checked pieces only.
 * run_api_base_from pairs that result with the trimmed text, and run_api_base keeps one such pair
 * for the whole process.
 */
#include "shell/run_base.h"

#include <cstdlib>

namespace quorix::shell {

namespace {

constexpr std::string_view kSpace = " \t\n\r\f\v";

std::string_view trimmed(std::string_view s) {
  const auto first = s.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(kSpace) - first + 1);
}

// Changes ASCII letters only, so the result doesn't depend on the locale.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// True for an empty text, so callers must check for emptiness or length themselves.
bool all_of(std::string_view s, std::string_view allowed_extra) {
  for (char c : s) {
    const bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!alnum && allowed_extra.find(c) == std::string_view::npos) return false;
  }
  return true;
}

// A dotted quad of 1-3 digit numbers up to 255; `first` is its first number when it is one.
bool is_ipv4(std::string_view host, int* first = nullptr) {
  int parts = 0;
  while (true) {
    const auto dot = host.find('.');
    const std::string_view part = host.substr(0, dot);
    if (part.empty() || part.size() > 3 ||
        part.find_first_not_of("0123456789") != std::string_view::npos)
      return false;
    // At most three digits get this far, so atoi can't overflow.
    const int value = std::atoi(std::string(part).c_str());
    if (value > 255) return false;
    // Written before the other parts are checked, so the caller may use it only when the function
    // returns true.
    if (parts == 0 && first) *first = value;
    ++parts;
    if (dot == std::string_view::npos) break;
    host.remove_prefix(dot + 1);
  }
  return parts == 4;
}

bool is_loopback(const std::string& host) {
  int first = -1;
  return host == "localhost" || host == "[::1]" || (is_ipv4(host, &first) && first == 127);
}

}  // namespace

std::optional<std::string> accepted_api_base(std::string_view text) {
  std::string_view s = trimmed(text);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  const auto sep = s.find("://");
  if (sep == std::string_view::npos) return std::nullopt;
  const std::string scheme = lower(s.substr(0, sep));
  if (scheme != "https" && scheme != "http") return std::nullopt;
  std::string_view authority = s.substr(sep + 3);
  // A path, query, fragment or credentials make it more than an origin.
  if (authority.find_first_of("/\\?#@") != std::string_view::npos) return std::nullopt;

  std::string_view host_part = authority;
  std::string_view port_part;
  bool has_port = false;
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host_part = authority.substr(0, close + 1);
    const std::string_view rest = authority.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return std::nullopt;
      has_port = true;
      port_part = rest.substr(1);
    }
    // Four characters is the length of "[::]", the shortest form let through. Only the characters
    // are checked, not the structure of the address.
    if (host_part.size() < 4 || !all_of(host_part.substr(1, host_part.size() - 2), ":."))
      return std::nullopt;
  } else {
    const auto colon = authority.find(':');
    if (colon != std::string_view::npos) {
      host_part = authority.substr(0, colon);
      port_part = authority.substr(colon + 1);
      has_port = true;
    }
    if (host_part.empty() || !all_of(host_part, ".-")) return std::nullopt;
  }
  const std::string host = lower(host_part);
  if (scheme == "http" && !is_loopback(host)) return std::nullopt;

  std::string origin = scheme + "://" + host;
  // A colon with no digits after it is accepted and dropped.
  if (has_port && !port_part.empty()) {
    if (port_part.size() > 5 || port_part.find_first_not_of("0123456789") != std::string_view::npos)
      return std::nullopt;
    const int port = std::atoi(std::string(port_part).c_str());
    if (port > 65535) return std::nullopt;
    const int default_port = scheme == "https" ? 443 : 80;
    // Comparing numbers also removes leading zeros: "0443" with https is 443 and vanishes, while
    // "08443" becomes ":8443".
    if (port != default_port) origin += ":" + std::to_string(port);
  }
  return origin;
}

RunApiBase run_api_base_from(const char* value) {
  RunApiBase r;
  if (!value) return r;
  r.given = std::string(trimmed(value));
  // A text that is given but refused leaves `origin` empty with `given` filled, which tells it
  // apart from no text at all.
  if (!r.given.empty()) r.origin = accepted_api_base(r.given);
  return r;
}

const RunApiBase& run_api_base() {
  static const RunApiBase base = run_api_base_from(std::getenv(kRunApiBaseVariable));
  return base;
}

}  // namespace quorix::shell
