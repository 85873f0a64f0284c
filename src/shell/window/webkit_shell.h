// The desktop shell on GTK 3 and WebKitGTK 4.1: the window "main", its web view, the application
// and asset protocols on it, the page bridge and the plug-ins that need the window. The files of
// this folder (window/) are the only code that knows GTK and WebKitGTK: the plug-ins reach the
// window through its engine-neutral interface (plugins/plugin_window.h), what the schemes answer
// is worked out in schemes/, and the rest of src/shell is plain C++, built without their headers.
#pragma once

#include <memory>

#include "base/outcome.h"
#include "lib/app_context.h"
#include "shell/window/run_options.h"

namespace quorix::shell {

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
