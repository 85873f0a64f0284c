// The desktop shell on GTK 3 and WebKitGTK 4.1: the window "main", its web view, the application
// and asset protocols, the page bridge and the plug-ins that need the window. This is the only
// code that knows WebKitGTK; the rest of src/shell is plain C++.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/outcome.h"
#include "lib/app_context.h"
#include "shell/run.h"

namespace quorix::shell {

// Runs `fn` on the GTK main thread, from its main loop, in the order posted (from any thread,
// the main thread too: never at once).
void post_to_main(std::function<void()> fn);

class WebKitShell {
 public:
  WebKitShell(AppContext app, const RunOptions& options);
  ~WebKitShell();

  // Creates the window and its web view, loads the entry page and runs the start-up hook.
  // Fails with the text to stop with. Main thread only.
  Outcome<void> start();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace quorix::shell
