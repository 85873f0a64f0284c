// The API base a run is started with: the environment variable QUORIX_API_BASE, read once, and
// the custom-base rule by which the shell reads every base. The shell decides the base in force
// and hands it to the page (see ApiBaseSetting::for_page); the page in a browser and run.sh read
// bases by the same rule, whose cases are kept in tests/fixtures/api-base-cases.json.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quorix::shell {

inline constexpr const char* kRunApiBaseVariable = "QUORIX_API_BASE";

// The custom-base rule: a bare origin, https, or http to this computer (localhost, 127.x.x.x),
// with no path, query, fragment or credentials; white space around it and trailing "/" are
// ignored. An address is taken only as four decimal numbers (no 127.1, 0x7f000001, 2130706433 or
// leading zeros) and never as IPv6; port 0 is none. Returns the canonical origin (scheme and host
// in lower case, default port dropped), or nullopt.
std::optional<std::string> accepted_api_base(std::string_view text);

// Whether an origin the rule took names this computer or the local network: localhost, a name
// under .localhost, or an address the downloader and ffmpeg's inputs count as local (loopback,
// private, link-local, shared, 0/8, multicast and above). The shell lets its downloads and ffmpeg
// reach such a base, when it was saved from the page, only once the user confirmed it in the
// shell's own dialog.
bool api_base_is_local(std::string_view origin);

struct RunApiBase {
  // The variable's text, trimmed; empty when it is unset or blank (the saved base is then in
  // force). The text itself never reaches the page.
  std::string given;
  // The origin the rule makes of `given`; nullopt when it refuses it (the built-in base is then in
  // force for the run) or when nothing was given.
  std::optional<std::string> origin;
};

RunApiBase run_api_base_from(const char* value);

// This process's QUORIX_API_BASE, read at the first call and kept for the run.
const RunApiBase& run_api_base();

}  // namespace quorix::shell
