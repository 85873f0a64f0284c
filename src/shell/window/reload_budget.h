// How often a window loads its page again after the page's web process ended unasked: at most
// `count` times within any `window` of time, so a page that keeps crashing is left as it is
// instead of being loaded for ever.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>

namespace quorix::shell {

class ReloadBudget {
 public:
  using Clock = std::chrono::steady_clock;
  explicit ReloadBudget(std::size_t count = 3,
                        std::chrono::milliseconds window = std::chrono::minutes(10))
      : count_(count), window_(window) {}

  // Whether a reload is allowed at `now`; an allowed one is counted.
  bool take(Clock::time_point now) {
    while (!taken_.empty() && now - taken_.front() >= window_) taken_.pop_front();
    if (taken_.size() >= count_) return false;
    taken_.push_back(now);
    return true;
  }

 private:
  std::size_t count_;
  std::chrono::milliseconds window_;
  std::deque<Clock::time_point> taken_;
};

}  // namespace quorix::shell
