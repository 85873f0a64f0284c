// The run time for task commands and other blocking work: each task gets a thread of its own,
// up to a limit; tasks beyond it wait in order for a free thread.
#pragma once

#include <functional>

namespace quorix {

// Starts `work` on the blocking pool. Never blocks the caller.
void spawn_blocking(std::function<void()> work);

// Waits until every task started so far (and every task they started) has finished.
void wait_for_blocking_tasks();

}  // namespace quorix
