/*
 * Gives tests a controlled surrounding and ways to run code in it. Scoped objects change
 * process-wide state or make a folder in their constructors and undo that in their destructors.
 * Child programs go through run_process, which turns a marker value into the removal of a
 * variable; home_env supplies such markers and invoke passes them on. Shared clips are cached on
 * disk under a key of their arguments, with a file lock between processes.
 */
#include "test_support.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <stdexcept>

#include "lib/log.h"
#include "platform/net_address.h"
#include "platform/process.h"
#include "video_compose/ffmpeg.h"

namespace quorix::test {

PublicNetwork::PublicNetwork(int port, std::string trust_anchors) {
  platform::NetworkStandIn s;
  s.resolve = [](const std::string&) { return std::vector<std::string>{kAddress}; };
  // Only kAddress is rewritten, to loopback and the test's port; another address keeps itself and
  // the port asked for. The port is captured by value because the function outlives this
  // constructor.
  s.route = [port](const std::string& address,
                   std::uint16_t asked) -> std::pair<std::string, std::uint16_t> {
    if (address == kAddress) return {"127.0.0.1", static_cast<std::uint16_t>(port)};
    return {address, asked};
  };
  s.trust_anchors = std::move(trust_anchors);
  platform::use_network_stand_in(std::move(s));
}

PublicNetwork::~PublicNetwork() { platform::use_network_stand_in(std::nullopt); }

namespace fs = std::filesystem;

TempDir::TempDir(const std::string& prefix) {
  std::string tmpl = (fs::temp_directory_path() / (prefix + "-XXXXXX")).string();
  // mkdtemp replaces the X characters in place, so it needs a writable, null-terminated copy, and
  // the real path is read back from that copy.
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (!::mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed");
  path_ = fs::path(buf.data());
}

TempDir::~TempDir() {
  std::error_code ec;
  // Make everything writable again first, for tests that took permissions away.
  for (auto it = fs::recursive_directory_iterator(
           path_, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    std::error_code ec2;
    // Changing permissions follows symlinks and could alter a file outside the folder, so links
    // are left out. A folder is handled before the increment descends into it, so one that a test
    // locked can be entered.
    if (!it->is_symlink(ec2))
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec2);
  }
  fs::remove_all(path_, ec);
}

CapturedLog::CapturedLog() {
  log::Settings settings;
  settings.file = dir_ / "log.txt";
  settings.console = log::ConsoleStream::None;
  log::init(settings);
}

// This runs before the member dir_ is destroyed, so the log is set up anew before its folder goes.
CapturedLog::~CapturedLog() { log::init({}); }

std::string CapturedLog::lines() const { return read_file(dir_ / "log.txt"); }

ScopedEnv::ScopedEnv(std::map<std::string, std::optional<std::string>> vars) {
  for (auto& [k, v] : vars) {
    const char* old = std::getenv(k.c_str());
    // Copied at once, since the setenv or unsetenv below may invalidate the pointer from getenv. A
    // null means the variable was not set, and the destructor then unsets it rather than leaving
    // it empty.
    saved_[k] = old ? std::optional<std::string>(old) : std::nullopt;
    if (v)
      ::setenv(k.c_str(), v->c_str(), 1);
    else
      ::unsetenv(k.c_str());
  }
}

ScopedEnv::~ScopedEnv() {
  for (auto& [k, v] : saved_) {
    if (v)
      ::setenv(k.c_str(), v->c_str(), 1);
    else
      ::unsetenv(k.c_str());
  }
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void write_file(const fs::path& p, const std::string& content) {
  if (p.has_parent_path()) fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << content;
}

std::string package_version() {
  return Json::parse(read_file(fs::path(QUORIX_SOURCE_DIR) / "package.json"))
      .at("version")
      .get<std::string>();
}

fs::path write_script(const fs::path& p, const std::string& body) {
  write_file(p, "#!/bin/sh\n" + body);
  fs::permissions(p, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                         fs::perms::others_read | fs::perms::others_exec);
  return p;
}

ProcessResult run_process(const std::vector<std::string>& argv,
                          const std::map<std::string, std::string>& env,
                          const std::optional<fs::path>& cwd) {
  platform::EnvChanges changes;
  for (const auto& [k, v] : env) {
    // The map holds plain strings, so this marker stands for removal; an empty string is still
    // passed on as a value.
    if (v == "\x01unset")
      changes[k] = std::nullopt;
    else
      changes[k] = v;
  }
  platform::SpawnRequest request;
  request.argv = argv;
  request.search_path = true;
  request.env = platform::child_environment(changes);
  request.cwd = cwd;
  platform::CapturedRun run = platform::run_captured(request);
  ProcessResult r;
  r.exit_code = run.exit_code;
  r.out = std::move(run.out);
  // When the program could not start, the reason takes the place of its error output, so callers
  // can print err in both cases.
  r.err = run.started ? std::move(run.err) : run.start_error;
  return r;
}

void make_media(const fs::path& dir, const std::vector<std::string>& args) {
  std::vector<std::string> a = {"-y", "-hide_banner", "-loglevel", "error"};
  a.insert(a.end(), args.begin(), args.end());
  auto made = video_compose::run_ffmpeg_with_progress(kFfmpeg, a, dir);
  // ASSERT_TRUE returns from this helper only; the calling test goes on unless it checks for the
  // failure.
  ASSERT_TRUE(made) << made.error;
}

namespace {

// The folder of the shared clips: below the build folder, so that one build's test processes
// share them and a fresh build makes them anew.
fs::path shared_media_dir() {
#ifdef QUORIX_BINARY_DIR
  return fs::path(QUORIX_BINARY_DIR) / "test-clips";
#else
  return fs::temp_directory_path() / "quorix-test-clips";
#endif
}

std::string recipe_key(const std::vector<std::string>& args) {
  std::uint64_t h = 1469598103934665603ull;  // FNV-1a, 64 bits
  for (const auto& a : args) {
    for (unsigned char c : a) h = (h ^ c) * 1099511628211ull;
    // Without this step {"ab", "c"} and {"a", "bc"} would feed the same bytes and get the same
    // key.
    h = (h ^ 0xffu) * 1099511628211ull;  // separates the arguments
  }
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(h));
  return buf;
}

// An exclusive lock on a file for the life of the object (released when the process ends, too).
class FileLock {
 public:
  // Blocks while another holder has the lock; a signal that interrupts the wait only starts it
  // again. Closing the descriptor releases the lock.
  explicit FileLock(const fs::path& p)
      : fd_(::open(p.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644)) {
    if (fd_ >= 0)
      while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
      }
  }
  ~FileLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  bool held() const { return fd_ >= 0; }

 private:
  int fd_;
};

}  // namespace

fs::path shared_media(const std::string& name, const std::vector<std::string>& args) {
  const fs::path dir = shared_media_dir();
  const fs::path n(name);
  const fs::path file = dir / (n.stem().string() + "-" + recipe_key(args) + n.extension().string());
  std::error_code ec;
  // No lock is needed here: a clip gets its final name only by the rename below, after ffmpeg has
  // succeeded.
  if (fs::exists(file, ec)) return file;
  fs::create_directories(dir, ec);
  FileLock lock(dir / (file.filename().string() + ".lock"));
  EXPECT_TRUE(lock.held()) << "cannot lock " << file;
  if (fs::exists(file, ec)) return file;  // made by another process while this one waited
  // The temporary name keeps the extension: ffmpeg picks the container from it.
  const fs::path part =
      dir / (".part-" + std::to_string(::getpid()) + "-" + file.filename().string());
  std::vector<std::string> a = {"-y", "-hide_banner", "-loglevel", "error"};
  a.insert(a.end(), args.begin(), args.end());
  a.push_back(part.string());
  // On failure the returned path names no file; ADD_FAILURE marks the test as failed but does not
  // stop it.
  if (auto made = video_compose::run_ffmpeg_with_progress(kFfmpeg, a, dir); !made) {
    fs::remove(part, ec);
    ADD_FAILURE() << "making " << name << ": " << made.error;
    return file;
  }
  fs::rename(part, file, ec);
  EXPECT_FALSE(ec) << "placing " << file << ": " << ec.message();
  return file;
}

platform::AppDirs dirs_for_home(const fs::path& home) {
  // Answers for HOME alone, so XDG variables of the real environment are not seen through it.
  auto env = [home](std::string_view name) -> std::optional<std::string> {
    if (name == "HOME") return home.string();
    return std::nullopt;
  };
  return *platform::resolve_app_dirs("com.lanchuanfang.quorix", env);
}

std::map<std::string, std::string> home_env(const fs::path& home) {
  return {{"HOME", home.string()},
          {"XDG_CONFIG_HOME", "\x01unset"},
          {"XDG_DATA_HOME", "\x01unset"},
          {"XDG_CACHE_HOME", "\x01unset"},
          {"XDG_STATE_HOME", "\x01unset"}};
}

ProcessResult invoke(const std::string& command, const std::string& json_args, const fs::path& home,
                     std::map<std::string, std::string> extra_env) {
  auto env = home_env(home);
  // Applied last, so a test can override HOME or give an XDG variable a value again.
  for (auto& [k, v] : extra_env) env[k] = v;
#ifdef QUORIX_INVOKE_PATH
  return run_process({QUORIX_INVOKE_PATH, command, json_args}, env);
#else
  return run_process({"quorix-invoke", command, json_args}, env);
#endif
}

CommandResult dispatch_and_wait(const std::string& name, const Json& args, CommandContext& ctx) {
  std::mutex m;
  std::condition_variable cv;
  std::optional<CommandResult> result;
  dispatch_or_reject(name, args, ctx, [&](CommandResult r) {
    // The waiter takes the mutex only after dispatch_or_reject returns, so an answer given inside
    // that call does not deadlock. Notifying under the lock keeps cv alive, since the waiter
    // cannot return and destroy it before notify_all is done.
    std::lock_guard lock(m);
    result = std::move(r);
    cv.notify_all();
  });
  std::unique_lock lock(m);
  cv.wait(lock, [&] { return result.has_value(); });
  return std::move(*result);
}

void RecordingEvents::emit(std::string_view event, const OJson& payload) {
  std::lock_guard lock(mutex_);
  events_.emplace_back(std::string(event), payload);
}

std::vector<std::pair<std::string, OJson>> RecordingEvents::take() {
  std::lock_guard lock(mutex_);
  // Moving out leaves the list empty, so each call returns only the events since the previous one.
  return std::move(events_);
}

}  // namespace quorix::test
