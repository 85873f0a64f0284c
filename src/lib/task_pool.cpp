/*
 * Runs blocking tasks on detached threads: below the limit a task gets a new thread, beyond it the
 * task queues. A thread that finishes its task takes the oldest queued one or exits. One mutex
 * guards the queue and counters.
 */
#include "lib/task_pool.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace quorix {

namespace {

class BlockingPool {
 public:
  BlockingPool() {
    const unsigned cores = std::thread::hardware_concurrency();
    // hardware_concurrency() may answer 0; 8 cores give 520.
    limit_ = (cores ? cores : 1) + 512;
  }

  void spawn(std::function<void()> work) {
    std::unique_lock lock(mutex_);
    ++pending_;
    if (running_ >= limit_) {
      queue_.push_back(std::move(work));
      return;
    }
    ++running_;
    lock.unlock();
    start(std::move(work));
  }

  void wait_idle() {
    std::unique_lock lock(mutex_);
    // Never returns if called inside a task, which is itself pending.
    idle_.wait(lock, [&] { return pending_ == 0; });
  }

 private:
  void start(std::function<void()> work) {
    std::thread([this, work = std::move(work)]() mutable {
      for (;;) {
        work();
        std::unique_lock lock(mutex_);
        // Tasks that work() spawned are already counted, so waiters cover them too.
        --pending_;
        if (pending_ == 0) idle_.notify_all();
        if (queue_.empty()) {
          // Same lock as the empty check, so spawn() cannot queue behind a leaving thread.
          --running_;
          return;
        }
        work = std::move(queue_.front());
        queue_.pop_front();
      }
    }).detach();
  }

  std::mutex mutex_;
  std::condition_variable idle_;
  std::deque<std::function<void()>> queue_;
  unsigned limit_ = 0;
  unsigned running_ = 0;
  unsigned pending_ = 0;
};

BlockingPool& pool() {
  static BlockingPool* p = new BlockingPool();  // never destroyed: detached threads use it
  return *p;
}

}  // namespace

void spawn_blocking(std::function<void()> work) { pool().spawn(std::move(work)); }

void wait_for_blocking_tasks() { pool().wait_idle(); }

}  // namespace quorix
