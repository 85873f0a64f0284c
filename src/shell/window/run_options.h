// How the process entry starts the window.
#pragma once

namespace quorix::shell {

struct RunOptions {
  // Lets WebKit's WebDriver automation drive the window. Only the test entry sets it; the
  // product's entry has no way to.
  bool allow_automation = false;
};

}  // namespace quorix::shell
