// The API base a run is started with: the environment variable QUORIX_API_BASE, read once. The
// page gets the text as given (through the start-up user script) and applies the custom-base rule
// itself; the shell keeps what that rule makes of it for the parts of the shell that must know
// the base in force.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quorix::shell {

inline constexpr const char* kRunApiBaseVariable = "QUORIX_API_BASE";

// The custom-base rule: a bare origin, https, or http to this computer (localhost, 127.x.x.x,
// [::1]), with no path, query, fragment or credentials; white space around it and trailing "/"
// are ignored. Returns the canonical origin (scheme and host in lower case, default port
// dropped), or nullopt.
std::optional<std::string> accepted_api_base(std::string_view text);

struct RunApiBase {
  // The variable's text, trimmed; empty when it is unset or blank (the page then keeps its own
  // base setting).
  std::string given;
  // The origin the rule makes of `given`; nullopt when it refuses it (the page then uses the
  // built-in base) or when nothing was given.
  std::optional<std::string> origin;
};

RunApiBase run_api_base_from(const char* value);

// This process's QUORIX_API_BASE, read at the first call and kept for the run.
const RunApiBase& run_api_base();

}  // namespace quorix::shell
