#include "platform/login_shell.h"

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/unique_fd.h"
#include "platform/process.h"

namespace quorix::platform {

namespace fs = std::filesystem;

namespace {

// The PATH follows this marker on a line of its own: a profile file may print what it likes
// before it (a greeting, a tool's notice).
constexpr std::string_view kMarker = "QUORIX_LOGIN_PATH=";
// The most of a login shell's output that is read: a PATH is far shorter.
constexpr std::size_t kMostOutput = 64 * 1024;

std::vector<fs::path> folders_of(std::string_view output) {
  std::vector<fs::path> out;
  const size_t at = output.rfind(kMarker);
  if (at == std::string_view::npos) return out;
  std::string_view rest = output.substr(at + kMarker.size());
  rest = rest.substr(0, rest.find('\n'));
  while (!rest.empty()) {
    const size_t colon = rest.find(':');
    const fs::path folder(rest.substr(0, colon));
    if (folder.is_absolute()) out.push_back(folder.lexically_normal());
    rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
  }
  return out;
}

// This user's name and login shell from the password database.
bool user_entry(std::string* name, std::string* shell) {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::string buf(size > 0 ? static_cast<size_t>(size) : 16384, '\0');
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &entry, buf.data(), buf.size(), &found) != 0 || !found) return false;
  *name = found->pw_name ? found->pw_name : "";
  *shell = found->pw_shell ? found->pw_shell : "";
  return true;
}

}  // namespace

std::vector<fs::path> login_shell_path(const fs::path& shell, const fs::path& home,
                                       std::chrono::milliseconds limit) {
  if (!shell.is_absolute() || ::access(shell.c_str(), X_OK) != 0) return {};
  auto pipe = open_pipe(O_CLOEXEC);
  if (!pipe) return {};
  std::string user, login_shell;
  if (!user_entry(&user, &login_shell)) user.clear();
  SpawnRequest request;
  request.argv = {shell.string(), "-l", "-c",
                  "printf '\\n" + std::string(kMarker) + "%s\\n' \"$PATH\""};
  request.env = std::vector<std::string>{"HOME=" + home.string(), "SHELL=" + shell.string(),
                                         "PATH=/usr/local/bin:/usr/bin:/bin", "TERM=dumb"};
  if (!user.empty()) {
    request.env->push_back("USER=" + user);
    request.env->push_back("LOGNAME=" + user);
  }
  if (const char* lang = std::getenv("LANG")) request.env->push_back(std::string("LANG=") + lang);
  std::error_code ec;
  if (fs::is_directory(home, ec)) request.cwd = home;
  request.stdout_fd = pipe->write.get();
  request.own_session = true;  // no terminal to read from, and a group of its own to end
  auto pid = spawn_process(request);
  pipe->write.reset();
  if (!pid) return {};

  // Read until the shell has ended (a program a profile left running may hold the pipe open
  // after it), or until the limit, when the shell and what it started are ended.
  const int fd = pipe->read.get();
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  std::string output;
  bool closed = false;
  auto drain = [&] {
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0)
      if (output.size() < kMostOutput) output.append(buf, static_cast<size_t>(n));
    if (n == 0) closed = true;
  };
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int status = 0;
  for (;;) {
    drain();
    if (::waitpid(*pid, &status, WNOHANG) == *pid) {
      drain();
      break;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      ::kill(-*pid, SIGKILL);
      (void)wait_exit_code(*pid);
      return {};
    }
    pollfd p{fd, POLLIN, 0};
    ::poll(closed ? nullptr : &p, closed ? 0 : 1,
           static_cast<int>(std::min<long long>(left.count(), closed ? 10 : 50)));
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return {};
  return folders_of(output);
}

std::vector<fs::path> user_login_shell_path(const fs::path& home) {
  std::string user, shell;
  if (!user_entry(&user, &shell) || shell.empty()) return {};
  return login_shell_path(shell, home);
}

}  // namespace quorix::platform
