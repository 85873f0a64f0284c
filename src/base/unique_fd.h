// Open descriptors owned by one object each: closed when the object goes, handed on by moving,
// given away (to GIO, to a child) by release(), or closed on purpose with the close's own error
// where that error is the last word of a write.
#pragma once

#include <string>
#include <string_view>

#include "base/outcome.h"

namespace quorix {

// "/proc/self/fd/" followed by the number: the prefix of the names proc_path gives.
inline constexpr std::string_view kProcSelfFd = "/proc/self/fd/";

// An open descriptor, closed with the object.
class HeldFd {
 public:
  HeldFd() = default;
  // Owns `fd` (a negative one is no descriptor).
  explicit HeldFd(int fd) : fd_(fd) {}
  HeldFd(HeldFd&& o) noexcept : fd_(o.release()) {}
  HeldFd& operator=(HeldFd&& o) noexcept;
  HeldFd(const HeldFd&) = delete;
  HeldFd& operator=(const HeldFd&) = delete;
  ~HeldFd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  // The open file's name for this process and for a child that inherits the descriptor.
  std::string proc_path() const { return std::string(kProcSelfFd) + std::to_string(fd_); }

  // Gives the descriptor away: the caller closes it (or hands it to what does).
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes the descriptor held (its error unread) and owns `fd` instead.
  void reset(int fd = -1);
  // Closes the descriptor now and says how the close went: a write to some file systems fails
  // only here. Nothing is held afterwards, whatever the answer. Holding nothing is done.
  Outcome<void> close_checked();

 private:
  int fd_ = -1;
};

// Closes a descriptor no holder owns, its error unread: the ones a child closes between fork and
// exec (async-signal-safe, as close itself).
void close_unowned(int fd) noexcept;

// The two ends of a new pipe.
struct HeldPipe {
  HeldFd read;
  HeldFd write;
};
// A new pipe; `flags` as pipe2's (O_CLOEXEC, O_NONBLOCK). The error is strerror's text.
Outcome<HeldPipe> open_pipe(int flags);

}  // namespace quorix
