// Child programs get the standard descriptors and the ones named for them, nothing else: a
// descriptor this process holds without close-on-exec (as a library or another thread may open
// it) does not reach them, however they are started; nor do the signals this process ignores or
// blocks, or the open-files limit it raised for itself.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "lib/media_input.h"
#include "platform/process.h"
#include "test_support.h"

namespace fs = std::filesystem;
using quorix::HeldFd;
using quorix::test::TempDir;

namespace {

// The lines of "ls -l /proc/self/fd" in the child: one per descriptor open there (ls's own
// reading of the folder among them), each with what it leads to.
size_t entries(const std::string& listing) {
  size_t n = 0;
  for (size_t at = 0; (at = listing.find(" -> ", at)) != std::string::npos; ++at) ++n;
  return n;
}

}  // namespace

TEST(ChildProcess, KeepsOnlyTheStandardAndTheNamedDescriptors) {
  TempDir tmp;
  quorix::test::write_file(tmp / "leaked.txt", "held by the parent");
  quorix::test::write_file(tmp / "named.txt", "named for the child");
  // Opened without close-on-exec, as a library might; a pipe end made inheritable as well.
  HeldFd leaked(::open((tmp / "leaked.txt").c_str(), O_RDONLY));
  ASSERT_TRUE(leaked);
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  HeldFd pipe_in(ends[0]), pipe_out(ends[1]);
  struct stat st {};
  ASSERT_EQ(::fstat(ends[0], &st), 0);
  const std::string leaked_pipe = fmt::format("pipe:[{}]", st.st_ino);
  HeldFd named(::open((tmp / "named.txt").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(named);
  struct Case {
    const char* how;
    bool end_with_parent;
    bool own_session;
  } cases[] = {
      {"forked, ending with its parent (ffmpeg)", true, false},
      {"spawned", false, false},
      {"spawned in a session of its own (a player)", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.how);
    quorix::platform::SpawnRequest request;
    request.argv = {"/bin/ls", "-l", "/proc/self/fd/"};
    request.end_with_parent = c.end_with_parent;
    request.own_session = c.own_session;
    request.inherit_fds = {named.get()};
    auto run = quorix::platform::run_captured(request);
    ASSERT_TRUE(run.started) << run.start_error;
    ASSERT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(run.out.find("leaked.txt"), std::string::npos) << run.out;
    EXPECT_EQ(run.out.find(leaked_pipe), std::string::npos) << run.out;
    EXPECT_NE(run.out.find(fmt::format(" {} -> {}", named.get(), (tmp / "named.txt").string())),
              std::string::npos)
        << run.out;
    // 0, 1 and 2, the named one and ls's own.
    EXPECT_EQ(entries(run.out), 5u) << run.out;
  }
}

// A child is waited for exactly once: wait() gives its exit code; a holder dropped before that
// (its caller gave up on it) kills and reaps it, so it neither runs on nor stays a zombie.
TEST(ChildProcess, AHeldChildIsWaitedForOnceOrKilledWithItsHolder) {
  struct Case {
    const char* how;
    std::vector<std::string> argv;
    bool waited;
    int code;
  } cases[] = {
      {"ends on its own", {"/bin/sh", "-c", "exit 3"}, true, 3},
      {"ended by a signal", {"/bin/sh", "-c", "kill -TERM $$"}, true, -1},
      {"given up on", {"/bin/sleep", "300"}, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.how);
    quorix::platform::SpawnRequest request;
    request.argv = c.argv;
    auto pid = quorix::platform::spawn_process(request);
    ASSERT_TRUE(pid) << pid.error;
    {
      quorix::platform::HeldChild child(*pid);
      if (c.waited) {
        auto code = child.wait();
        ASSERT_TRUE(code) << code.error;
        EXPECT_EQ(*code, c.code);
        EXPECT_FALSE(child);
      }
    }
    // Reaped either way: the number names no process of ours any more.
    EXPECT_EQ(::waitpid(*pid, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
  }
  quorix::platform::SpawnRequest missing;
  missing.argv = {"/nonexistent/program"};
  for (bool forked : {false, true}) {
    missing.end_with_parent = forked;
    auto pid = quorix::platform::spawn_process(missing);
    EXPECT_FALSE(pid);
    EXPECT_EQ(pid.error, std::strerror(ENOENT));
  }
}

// A child starts as a program started from a terminal would: what this process ignores (GLib
// ignores a broken pipe) or blocks reaches no child, and a child that did not ask for many files
// gets the soft limit of open files this process had before it raised its own.
TEST(ChildProcess, GetsTheDefaultSignalsAndTheOpenFilesLimitOfBefore) {
  struct rlimit files {};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
  const struct rlimit saved = files;
  if (files.rlim_max < 2048) GTEST_SKIP() << "the hard limit leaves no room above 1,024";
  files.rlim_cur = 1000;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &files), 0);
  const std::uint64_t raised = quorix::platform::raise_open_files_limit();
  ASSERT_GT(raised, 1000u);
  EXPECT_EQ(quorix::platform::children_open_files_limit(), 1000u);
  struct sigaction ignore {
  }, before{};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &before), 0);
  sigset_t blocked, mask_before;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGUSR2);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &blocked, &mask_before), 0);

  struct Case {
    const char* how;
    bool end_with_parent, own_session, many_open_files;
    std::uint64_t soft;
  } cases[] = {
      {"forked, ending with its parent (ffmpeg)", true, false, false, 1000},
      {"forked for many files (a long edit's encode)", true, false, true, raised},
      {"spawned", false, false, false, 1000},
      {"spawned in a session of its own (a player)", false, true, false, 1000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.how);
    quorix::platform::SpawnRequest request;
    // The shell's own lines of /proc, read by the shell itself (it blocks every signal for a
    // moment whenever it starts a program): the signals it ignores and blocks, and its limit.
    request.argv = {"/bin/sh", "-c",
                    "while read -r line; do case \"$line\" in Sig[IB]*) echo \"$line\";; esac; "
                    "done </proc/$$/status; printf 'files: '; ulimit -Sn"};
    request.end_with_parent = c.end_with_parent;
    request.own_session = c.own_session;
    request.many_open_files = c.many_open_files;
    auto run = quorix::platform::run_captured(request);
    ASSERT_TRUE(run.started) << run.start_error;
    ASSERT_EQ(run.exit_code, 0) << run.err;
    auto mask = [&](const char* name) {
      const auto at = run.out.find(name);
      return at == std::string::npos ? ~0ULL : std::stoull(run.out.substr(at + 8), nullptr, 16);
    };
    EXPECT_EQ(mask("SigIgn:\t") & (1ULL << (SIGPIPE - 1)), 0u) << run.out;
    EXPECT_EQ(mask("SigBlk:\t"), 0u) << run.out;
    EXPECT_NE(run.out.find(fmt::format("files: {}\n", c.soft)), std::string::npos) << run.out;
  }
  ::pthread_sigmask(SIG_SETMASK, &mask_before, nullptr);
  ::sigaction(SIGPIPE, &before, nullptr);
  ::setrlimit(RLIMIT_NOFILE, &saved);
}
