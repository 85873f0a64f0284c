// Test-only entry of the desktop program: the same shell, with WebKit's automation allowed
// when WebKitWebDriver starts it with --automation.
#include <cstring>

#include "shell/run.h"

int main(int argc, char** argv) {
  quorix::shell::RunOptions options;
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], "--automation") == 0) options.allow_automation = true;
  return quorix::shell::run(options);
}
