/*
 * Turns errno values into text and writes whole buffers to a descriptor, looping until nothing is
 * left.
 */
#include "shell/plugins/fd_io.h"

#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace quorix::shell {

std::string errno_text(int e) { return std::error_code(e, std::generic_category()).message(); }

Outcome<void> write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Outcome<void>::fail(errno_text(errno));
    }
    // After a write of 3 out of 10 bytes, 7 remain.
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Outcome<void>::ok();
}

}  // namespace quorix::shell
