/*
 * Closes descriptors for their holders and makes pipes whose ends are held from the start; a
 * holder forgets its number when it closes it.
 */
#include "base/unique_fd.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace quorix {

HeldFd& HeldFd::operator=(HeldFd&& o) noexcept {
  if (this != &o) reset(o.release());
  return *this;
}

void HeldFd::reset(int fd) {
  // Linux frees the descriptor even when close fails (EINTR included): never close it again.
  if (fd_ >= 0 && fd_ != fd) close_unowned(fd_);
  fd_ = fd;
}

void close_unowned(int fd) noexcept {
  if (fd >= 0) ::close(fd);
}

Outcome<void> HeldFd::close_checked() {
  // Released before the close, so the destructor finds -1 and cannot close the number again, even
  // when this close fails.
  const int fd = release();
  if (fd < 0 || ::close(fd) == 0) return Outcome<void>::ok();
  return Outcome<void>::fail(std::strerror(errno));
}

Outcome<HeldPipe> open_pipe(int flags) {
  int ends[2];
  if (::pipe2(ends, flags) != 0) return Outcome<HeldPipe>::fail(std::strerror(errno));
  return Outcome<HeldPipe>::ok(HeldPipe{HeldFd(ends[0]), HeldFd(ends[1])});
}

}  // namespace quorix
