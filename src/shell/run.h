#pragma once

namespace quorix::shell {

struct RunOptions {
  // Lets WebKit's WebDriver automation drive the window. Only the test entry sets it; the
  // product's entry has no way to.
  bool allow_automation = false;
};

// Builds the application and runs the window event loop; returns the process exit code.
int run(const RunOptions& options = {});

}  // namespace quorix::shell
