#pragma once

namespace quorix::shell {

// Builds the application and runs the window event loop; returns the process exit code.
int run();

}  // namespace quorix::shell
