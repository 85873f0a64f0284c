#include "platform/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string_view>

#include "base/unique_fd.h"

extern char** environ;

namespace quorix::platform {

namespace {

// Null-ended pointers into a list of strings, as exec takes them.
std::vector<char*> pointers_to(std::vector<std::string>& strings) {
  std::vector<char*> out;
  out.reserve(strings.size() + 1);
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

std::vector<std::string> child_environment(const EnvChanges& changes) {
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) {
    std::string_view kv(*e);
    std::string key(kv.substr(0, kv.find('=')));
    if (changes.count(key)) continue;
    out.emplace_back(kv);
  }
  for (const auto& [k, v] : changes)
    if (v) out.push_back(k + "=" + *v);
  return out;
}

namespace {

constexpr rlim_t kMostOpenFiles = 65536;

// The descriptors a child keeps besides its standard ones, in order, each once.
std::vector<int> kept_descriptors(const SpawnRequest& request, int also = -1) {
  std::vector<int> keep;
  for (int fd : request.inherit_fds)
    if (fd > 2) keep.push_back(fd);
  if (also > 2) keep.push_back(also);
  std::sort(keep.begin(), keep.end());
  keep.erase(std::unique(keep.begin(), keep.end()), keep.end());
  return keep;
}

// The number an entry of /proc/self/fd names, or -1.
int descriptor_named(const char* name) {
  if (!*name) return -1;
  int fd = 0;
  for (const char* c = name; *c; ++c) {
    if (*c < '0' || *c > '9' || fd > (1 << 30)) return -1;
    fd = fd * 10 + (*c - '0');
  }
  return fd;
}

// In a child between fork and exec (async-signal-safe calls only): closes every descriptor from
// 3 up but those in `keep` (ascending), whatever its close-on-exec flag, so that a descriptor
// another thread opened without the flag does not reach the program started. By ranges where the
// system has them, else by the list of open descriptors, else one by one up to the limit.
void close_all_but(const int* keep, size_t n) {
  unsigned from = 3;
  bool ranged = true;
  for (size_t i = 0; i < n && ranged; ++i) {
    const auto k = static_cast<unsigned>(keep[i]);
    if (k > from) ranged = ::close_range(from, k - 1, 0) == 0;
    from = k + 1;
  }
  if (ranged && ::close_range(from, ~0U, 0) == 0) return;
  auto kept = [&](int fd) {
    if (fd < 3) return true;
    for (size_t i = 0; i < n; ++i)
      if (keep[i] == fd) return true;
    return false;
  };
  const int dir = ::open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    alignas(struct dirent64) char buf[4096];
    for (;;) {
      const ssize_t got = ::getdents64(dir, buf, sizeof buf);
      if (got <= 0) break;
      for (ssize_t at = 0; at < got;) {
        const auto* entry = reinterpret_cast<const struct dirent64*>(buf + at);
        at += entry->d_reclen;
        const int fd = descriptor_named(entry->d_name);
        if (fd >= 0 && fd != dir && !kept(fd)) close_unowned(fd);
      }
    }
    close_unowned(dir);
    return;
  }
  struct rlimit files {};
  const int last = ::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < kMostOpenFiles
                       ? static_cast<int>(files.rlim_cur)
                       : static_cast<int>(kMostOpenFiles);
  for (int fd = 3; fd < last; ++fd)
    if (!kept(fd)) close_unowned(fd);
}

// The soft limit of open files this process had before raise_open_files_limit raised it (what
// its children get back); 0 while it was never raised.
std::atomic<rlim_t> soft_files_before_raise{0};

// Every signal at its default action, then none blocked: in a child between fork and exec, so
// that what this process ignores (a broken pipe, which GLib ignores) or blocks does not reach
// the program started. The actions go first: a signal already waiting must not run a handler
// of this process in the child.
void default_signals_in_child() {
  struct sigaction plain {};
  plain.sa_handler = SIG_DFL;
  sigemptyset(&plain.sa_mask);
  for (int s = 1; s < NSIG; ++s) ::sigaction(s, &plain, nullptr);  // refused for KILL, STOP
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
}

// fork and exec, for what the spawn attributes cannot ask: the parent-death signal and a limit
// of open files other than this process's, both set in the child before exec. Between fork and
// exec the child makes only async-signal-safe calls; an exec failure comes back through a pipe.
Outcome<pid_t> fork_and_exec(const SpawnRequest& request, char* const* argv, char* const* envp,
                             std::optional<rlim_t> soft_files) {
  auto report = open_pipe(O_CLOEXEC);
  if (!report) return Outcome<pid_t>::fail(report.error);
  const int report_in = report->write.get();
  const std::string cwd = request.cwd ? request.cwd->string() : std::string();
  struct rlimit files {};
  const bool set_files = soft_files && ::getrlimit(RLIMIT_NOFILE, &files) == 0;
  if (set_files) files.rlim_cur = std::min(*soft_files, files.rlim_max);
  const bool death_signal = request.end_with_parent && !request.own_session;
  const std::vector<int> keep = kept_descriptors(request, report_in);
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) return Outcome<pid_t>::fail(std::strerror(errno));
  if (pid == 0) {
    // Between fork and exec: no holder is given back here (exec or _exit ends them all).
    auto die = [&](int e) {
      ssize_t ignored = ::write(report_in, &e, sizeof e);
      (void)ignored;
      ::_exit(127);
    };
    if (death_signal) {
      if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) die(errno);
      // The parent may have ended before the signal was asked for.
      if (::getppid() != parent) ::_exit(127);
    }
    if (request.own_session && ::setsid() < 0) die(errno);
    default_signals_in_child();
    int null_in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (null_in < 0 || ::dup2(null_in, 0) < 0) die(errno);
    int null_out = -1;
    if (request.stdout_fd < 0 || request.stderr_fd < 0) {
      null_out = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
      if (null_out < 0) die(errno);
    }
    if (::dup2(request.stdout_fd >= 0 ? request.stdout_fd : null_out, 1) < 0) die(errno);
    if (::dup2(request.stderr_fd >= 0 ? request.stderr_fd : null_out, 2) < 0) die(errno);
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) die(errno);
    if (set_files) ::setrlimit(RLIMIT_NOFILE, &files);  // the old limit stays when refused
    close_all_but(keep.data(), keep.size());
    for (int fd : request.inherit_fds)
      if (::fcntl(fd, F_SETFD, 0) != 0) die(errno);
    if (request.search_path)
      ::execvpe(argv[0], argv, envp);
    else
      ::execve(argv[0], argv, envp);
    die(errno);
  }
  report->write.reset();  // the child's copy alone stays open, until its exec
  int child_error = 0;
  ssize_t n;
  do {
    n = ::read(report->read.get(), &child_error, sizeof child_error);
  } while (n < 0 && errno == EINTR);
  if (n == sizeof child_error) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return Outcome<pid_t>::fail(std::strerror(child_error));
  }
  return Outcome<pid_t>::ok(pid);
}

// The soft limit of open files the child must get where it differs from this process's: up to
// the hard limit (at most 65536) when it asked for many, else the one this process had before it
// raised its own.
std::optional<rlim_t> child_soft_files(const SpawnRequest& request) {
  struct rlimit files {};
  if (::getrlimit(RLIMIT_NOFILE, &files) != 0) return std::nullopt;
  const rlim_t want = request.many_open_files ? std::min<rlim_t>(files.rlim_max, kMostOpenFiles)
                                              : soft_files_before_raise.load();
  if (want == 0 || want == files.rlim_cur) return std::nullopt;
  // A child that asked for many files keeps a higher limit this process already has.
  if (request.many_open_files && want < files.rlim_cur) return std::nullopt;
  return want;
}

}  // namespace

std::uint64_t raise_open_files_limit() {
  struct rlimit files {};
  if (::getrlimit(RLIMIT_NOFILE, &files) != 0) return 0;
  const rlim_t most = std::min<rlim_t>(files.rlim_max, kMostOpenFiles);
  if (files.rlim_cur < most) {
    struct rlimit raised = files;
    raised.rlim_cur = most;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) {
      soft_files_before_raise.store(files.rlim_cur);
      files = raised;
    }
  }
  return files.rlim_cur;
}

std::uint64_t children_open_files_limit() {
  if (const rlim_t before = soft_files_before_raise.load()) return before;
  struct rlimit files {};
  return ::getrlimit(RLIMIT_NOFILE, &files) == 0 ? files.rlim_cur : 0;
}

Outcome<pid_t> spawn_process(const SpawnRequest& request) {
  std::vector<std::string> args = request.argv;
  if (args.empty()) return Outcome<pid_t>::fail(std::strerror(EINVAL));
  std::vector<char*> argv = pointers_to(args);
  std::vector<std::string> env_strings = request.env.value_or(std::vector<std::string>{});
  std::vector<char*> env_pointers = pointers_to(env_strings);
  char* const* envp = request.env ? env_pointers.data() : environ;
  const std::optional<rlim_t> soft_files = child_soft_files(request);
  if ((request.end_with_parent && !request.own_session) || soft_files)
    return fork_and_exec(request, argv.data(), envp, soft_files);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  if (request.stdout_fd >= 0)
    posix_spawn_file_actions_adddup2(&fa, request.stdout_fd, 1);
  else
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  if (request.stderr_fd >= 0)
    posix_spawn_file_actions_adddup2(&fa, request.stderr_fd, 2);
  else
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  if (request.cwd) posix_spawn_file_actions_addchdir_np(&fa, request.cwd->c_str());
  // Every descriptor but the standard and the named ones is closed, whatever its close-on-exec
  // flag: those between the named ones one by one (a number not open is passed over), those
  // above them at once. A named descriptor onto itself loses its close-on-exec flag.
  int above = 3;
  for (int fd : kept_descriptors(request)) {
    for (; above < fd; ++above) posix_spawn_file_actions_addclose(&fa, above);
    posix_spawn_file_actions_adddup2(&fa, fd, fd);
    above = fd + 1;
  }
  posix_spawn_file_actions_addclosefrom_np(&fa, above);

  // No signal blocked and every one at its default action, as in a forked child.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr,
                           static_cast<short>((request.own_session ? POSIX_SPAWN_SETSID : 0) |
                                              POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF));
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);

  pid_t pid = -1;
  int rc = request.search_path ? ::posix_spawnp(&pid, argv[0], &fa, &attr, argv.data(), envp)
                               : ::posix_spawn(&pid, argv[0], &fa, &attr, argv.data(), envp);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return Outcome<pid_t>::fail(std::strerror(rc));
  return Outcome<pid_t>::ok(pid);
}

Outcome<int> wait_exit_code(pid_t pid) {
  int status = 0;
  for (;;) {
    pid_t r = ::waitpid(pid, &status, 0);
    if (r == pid) break;
    if (r < 0 && errno == EINTR) continue;
    return Outcome<int>::fail(std::strerror(errno));
  }
  return Outcome<int>::ok(WIFEXITED(status) ? WEXITSTATUS(status) : -1);
}

HeldChild::~HeldChild() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  (void)wait();
}

Outcome<int> HeldChild::wait() {
  const pid_t pid = pid_;
  pid_ = -1;
  return wait_exit_code(pid);
}

CapturedRun run_captured(const SpawnRequest& request) {
  CapturedRun r;
  auto out_pipe = open_pipe(O_CLOEXEC);
  if (!out_pipe) {
    r.start_error = out_pipe.error;
    return r;
  }
  auto err_pipe = open_pipe(O_CLOEXEC);
  if (!err_pipe) {
    r.start_error = err_pipe.error;
    return r;
  }
  SpawnRequest piped = request;
  piped.stdout_fd = out_pipe->write.get();
  piped.stderr_fd = err_pipe->write.get();
  auto pid = spawn_process(piped);
  // The child's copies alone stay open, so the reads below end when the child does.
  out_pipe->write.reset();
  err_pipe->write.reset();
  if (!pid) {
    r.start_error = pid.error;
    return r;
  }
  r.started = true;

  HeldFd* ends[2] = {&out_pipe->read, &err_pipe->read};
  pollfd fds[2] = {{ends[0]->get(), POLLIN, 0}, {ends[1]->get(), POLLIN, 0}};
  std::string* sinks[2] = {&r.out, &r.err};
  int open_count = 2;
  char buf[65536];
  while (open_count > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        ends[i]->reset();
        fds[i].fd = -1;
        --open_count;
      }
    }
  }
  for (HeldFd* end : ends) end->reset();
  const auto code = wait_exit_code(*pid);
  r.exit_code = code ? *code : -1;
  return r;
}

}  // namespace quorix::platform
