// Test-only entry of the desktop program: the same shell, with WebKit's automation allowed
// when WebKitWebDriver starts it with --automation.
//
// A fatal signal is noted on the standard error before the process ends by it ("quorix-automation
// <pid>: fatal signal <n> (<name>)"): the window tests read the signal there when the machine
// keeps no core. The handler then puts the default action back and raises the signal again, so
// the kernel ends the process (and writes its core) at the point where the signal came.
#include <signal.h>
#include <unistd.h>

#include <array>
#include <cstring>

#include "shell/run.h"

namespace {

struct FatalSignal {
  int number;
  const char* name;
};

constexpr std::array<FatalSignal, 6> kFatal{{{SIGSEGV, "SIGSEGV"},
                                             {SIGBUS, "SIGBUS"},
                                             {SIGILL, "SIGILL"},
                                             {SIGFPE, "SIGFPE"},
                                             {SIGABRT, "SIGABRT"},
                                             {SIGTRAP, "SIGTRAP"}}};

// Writes `text` whole to the standard error; only async-signal-safe calls.
void note(const char* text, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(STDERR_FILENO, text, n);
    if (w <= 0) return;
    text += w;
    n -= static_cast<size_t>(w);
  }
}

// The decimal digits of `v` at the end of `buf`; answers where they start.
char* digits(long v, char* end) {
  char* p = end;
  do {
    *--p = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v > 0 && p > end - 20);
  return p;
}

void on_fatal(int sig) {
  const char* name = "?";
  for (const auto& f : kFatal)
    if (f.number == sig) name = f.name;
  char line[128];
  size_t n = 0;
  auto put = [&](const char* s, size_t len) {
    if (n + len < sizeof line) {
      std::memcpy(line + n, s, len);
      n += len;
    }
  };
  char num[24];
  char* end = num + sizeof num;
  put("quorix-automation ", 18);
  char* p = digits(static_cast<long>(::getpid()), end);
  put(p, static_cast<size_t>(end - p));
  put(": fatal signal ", 15);
  p = digits(sig, end);
  put(p, static_cast<size_t>(end - p));
  put(" (", 2);
  put(name, std::strlen(name));
  put(")\n", 2);
  note(line, n);
  // Delivered once this handler returns, with the default action: the process then ends in the
  // state the signal found it in.
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

void note_fatal_signals() {
  struct sigaction sa {};
  sa.sa_handler = on_fatal;
  sigemptyset(&sa.sa_mask);
  for (const auto& f : kFatal) ::sigaction(f.number, &sa, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  note_fatal_signals();
  quorix::shell::RunOptions options;
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], "--automation") == 0) options.allow_automation = true;
  return quorix::shell::run(options);
}
