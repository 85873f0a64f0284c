// The GTK main thread's loop as the rest of the shell reaches it: work handed over from any
// thread runs there, in the order it was posted.
#pragma once

#include <functional>

namespace quorix::shell {

// Runs `fn` on the GTK main thread, from its main loop, in the order posted (from any thread,
// the main thread too: never at once).
void post_to_main(std::function<void()> fn);

}  // namespace quorix::shell
