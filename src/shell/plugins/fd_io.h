// Small helpers over file descriptors shared by the shell's file commands and its downloads.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/outcome.h"

namespace quorix::shell {

/** The system's text for an errno value. */
std::string errno_text(int e);

/** Writes all of `data` to `fd` (retrying short writes and interrupts); the error text on failure.
 */
Outcome<void> write_all(int fd, std::string_view data);

}  // namespace quorix::shell
