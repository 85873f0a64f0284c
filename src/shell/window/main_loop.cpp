#include "shell/window/main_loop.h"

#include <gtk/gtk.h>

#include <utility>

namespace quorix::shell {

namespace {

gboolean run_posted(gpointer data) {
  auto* fn = static_cast<std::function<void()>*>(data);
  (*fn)();
  return G_SOURCE_REMOVE;
}

void free_posted(gpointer data) { delete static_cast<std::function<void()>*>(data); }

}  // namespace

bool open_display() { return gtk_init_check(nullptr, nullptr); }

void run_main_loop() { gtk_main(); }

// Always queued for the main loop. (GLib's "invoke" would run the function at once on a thread
// that manages to take the default context while the main loop is between two rounds: the
// page's answers and events would then touch the web view and the JavaScript engine from a
// worker thread, which crashes the program.)
void post_to_main(std::function<void()> fn) {
  g_idle_add_full(G_PRIORITY_DEFAULT, run_posted, new std::function<void()>(std::move(fn)),
                  free_posted);
}

}  // namespace quorix::shell
