// The GTK main thread's loop as the rest of the shell reaches it: the display it opens, the loop
// that then takes the thread, and work handed over from any thread, which runs there in the order
// it was posted.
#pragma once

#include <functional>

namespace quorix::shell {

// Opens the display for the window; false when there is none to open.
bool open_display();

// Runs the main loop until the window ends it.
void run_main_loop();

// Runs `fn` on the GTK main thread, from its main loop, in the order posted (from any thread,
// the main thread too: never at once).
void post_to_main(std::function<void()> fn);

}  // namespace quorix::shell
