/*
 * Implements the operating-system services on Linux: listing data disks, finding the disk of a
 * path, opening things with the desktop's handler, and finding and starting players. The disk list
 * comes from parsing the mount table, filtering its entries and asking each remaining mount for
 * its free space; disk lookup then picks the deepest mount around a path. Programs are started
 * without a shell and wrapped in a handle that polls them and reaps them later. Opening a file
 * also searches /proc to see whether a process below the still running opener holds that file.
 */
#include "platform/platform.h"

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "platform/process.h"

namespace quorix::platform {

namespace fs = std::filesystem;

namespace {

// "\040" and the like, as the kernel writes blanks, tabs, line breaks and backslashes.
std::string decode_mount_field(const std::string& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // A backslash without three characters after it is copied as it stands.
    if (s[i] == '\\' && i + 3 < s.size()) {
      const char a = s[i + 1], b = s[i + 2], c = s[i + 3];
      // The first digit stops at 3 so the value fits a byte: "\377" is 3*64 + 7*8 + 7 = 255, and
      // "\040" is 4*8 = 32, a blank.
      if (a >= '0' && a <= '3' && b >= '0' && b <= '7' && c >= '0' && c <= '7') {
        out.push_back(static_cast<char>((a - '0') * 64 + (b - '0') * 8 + (c - '0')));
        i += 3;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

// Compares whole comma-separated items, so "ro" is found in "ro,noatime" but not in
// "rw,errors=remount-ro".
bool has_option(const std::string& options, std::string_view name) {
  std::size_t start = 0;
  while (start <= options.size()) {
    std::size_t end = options.find(',', start);
    if (end == std::string::npos) end = options.size();
    if (std::string_view(options).substr(start, end - start) == name) return true;
    start = end + 1;
  }
  return false;
}

// Inside `base` (or equal to it), by whole components.
bool is_within(const fs::path& p, const fs::path& base) {
  auto pi = p.begin();
  for (auto bi = base.begin(); bi != base.end(); ++bi, ++pi) {
    if (bi->empty()) continue;  // a trailing separator
    if (pi == p.end() || *pi != *bi) return false;
  }
  return true;
}

fs::path resolved(const fs::path& p) {
  std::error_code ec;
  fs::path abs = p.is_absolute() ? p : fs::absolute(p, ec);
  // weakly_canonical resolves links in the part that exists and keeps the rest, so a path not
  // created yet can be placed too. If it fails, the path is only tidied as text, with links
  // unresolved.
  fs::path out = fs::weakly_canonical(abs, ec);
  if (ec) return abs.lexically_normal();
  return out;
}

std::string errno_text(int err) { return std::strerror(err); }

// A child we started: asked without blocking, reaped in the background once it is dropped.
class ChildProcess : public DetachedProcess {
 public:
  explicit ChildProcess(pid_t pid) : pid_(pid) {}
  // The program keeps running; only the waiting moves to a detached thread. Once reaped, the pid
  // may belong to another process, so it must not be waited for again.
  ~ChildProcess() override {
    if (!reaped_) {
      // The thread outlives this object, so it takes a copy of the pid and never touches the
      // members.
      pid_t pid = pid_;
      std::thread([pid] {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
      }).detach();
    }
  }
  std::optional<bool> has_exited() override {
    // A child can be reaped only once; a second waitpid would fail, so the first answer is
    // remembered.
    if (reaped_) return true;
    int status = 0;
    pid_t r;
    do {
      r = ::waitpid(pid_, &status, WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r == pid_) {
      reaped_ = true;
      exit_status_ = status;
      return true;
    }
    // With WNOHANG, 0 means the child exists but has not ended. What remains is an error, where
    // nothing can be said.
    if (r == 0) return false;
    return std::nullopt;
  }
  pid_t pid() const { return pid_; }
  // The raw status from waitpid, to be read with WIFEXITED and the like. It means something only
  // after has_exited returned true.
  int exit_status() const { return exit_status_; }

 private:
  pid_t pid_;
  bool reaped_ = false;
  int exit_status_ = 0;
};

// posix_spawn without a shell: its own session, standard streams on /dev/null.
Outcome<pid_t> spawn_detached(const std::string& exe, const std::vector<std::string>& args,
                              bool search) {
  SpawnRequest request;
  request.argv.push_back(exe);
  request.argv.insert(request.argv.end(), args.begin(), args.end());
  // The opener is given as a bare name and needs the PATH search; start_detached passes its
  // executable as it is, without one.
  request.search_path = search;
  // A session of its own keeps the program away from this terminal's hangup and Ctrl-C.
  request.own_session = true;
  return spawn_process(request);
}

// The table's order is the order video_players returns.
struct PlayerName {
  const char* program;
  const char* label;
};
// ffplay comes with ffmpeg, which the program needs anyway: the player of last resort.
constexpr std::array<PlayerName, 7> kPlayers = {{
    {"mpv", "mpv"},
    {"vlc", "VLC"},
    {"celluloid", "Celluloid"},
    {"smplayer", "SMPlayer"},
    {"totem", "Totem"},
    {"parole", "Parole"},
    {"ffplay", "ffplay"},
}};

// Whether `root` or a process below it has the file (device and inode) open.
bool process_tree_holds(pid_t root, const struct stat& file) {
  std::map<pid_t, pid_t> parent_of;
  std::error_code ec;
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // Process folders have all-digit names; the other entries of /proc are skipped.
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(it->path() / "stat");
    std::string text;
    std::getline(in, text);
    // "pid (name) state ppid ...": the name may hold blanks and brackets.
    const auto close = text.rfind(')');
    if (close == std::string::npos) continue;
    // For "42 (a) b) S 7 ..." the last bracket is the one before " S 7", so state is S and the
    // parent of 42 is 7.
    std::istringstream rest(text.substr(close + 1));
    char state = 0;
    long ppid = 0;
    if (rest >> state >> ppid)
      parent_of[static_cast<pid_t>(std::stol(name))] = static_cast<pid_t>(ppid);
  }
  std::set<pid_t> tree{root};
  // One pass is not enough, as the map runs by pid and a child may have a lower pid than its
  // parent. With root 50, 60 under 50 and 55 under 60, the first pass adds 60, the second adds 55,
  // and the third finds nothing and stops.
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& [pid, parent] : parent_of)
      if (tree.count(parent) && tree.insert(pid).second) grew = true;
  }
  for (pid_t pid : tree) {
    std::error_code fd_ec;
    for (fs::directory_iterator fd(fs::path("/proc") / std::to_string(pid) / "fd", fd_ec), end;
         !fd_ec && fd != end; fd.increment(fd_ec)) {
      // stat follows the descriptor's link to the open file itself, so device and inode match
      // whatever path the program opened it by. A descriptor folder that cannot be read only ends
      // the search of that process.
      struct stat st {};
      if (::stat(fd->path().c_str(), &st) == 0 && st.st_dev == file.st_dev &&
          st.st_ino == file.st_ino)
        return true;
    }
  }
  return false;
}

class SystemPlatform : public Platform {
 public:
  explicit SystemPlatform(SystemPlatformOptions o) : options_(std::move(o)) {}

  std::vector<Disk> local_disks() override {
    std::string text;
    {
      std::ifstream in(options_.mount_table, std::ios::binary);
      std::ostringstream ss;
      ss << in.rdbuf();
      text = ss.str();
    }
    std::vector<Disk> out;
    std::set<std::string> seen_devices;
    Disk root;
    root.mount_point = "/";
    root.is_system = true;
    bool have_root = false;
    auto entries = parse_mount_table(text);
    // The root's device is noted before any other mount is considered, wherever it stands in the
    // table, so a second mount of it is not listed as a data disk.
    for (const auto& e : entries) {
      if (e.mount_point == "/") seen_devices.insert(e.device);
    }
    struct statvfs sv {};
    // The root is asked directly and does not depend on the table: with an unreadable table it is
    // the only disk listed.
    if (::statvfs("/", &sv) == 0) {
      // f_bavail leaves out blocks reserved for root and counts in units of f_frsize: 1000000
      // blocks of 4096 bytes are 4096000000 bytes. The cast makes the product 64 bits wide.
      root.free_bytes = static_cast<std::uint64_t>(sv.f_bavail) * sv.f_frsize;
      have_root = true;
    }
    if (have_root) out.push_back(root);
    for (const auto& e : entries) {
      if (e.mount_point == "/" || !is_data_file_system(e)) continue;
      if (!seen_devices.insert(e.device).second) continue;  // a bind mount of a listed disk
      struct statvfs dv {};
      if (::statvfs(e.mount_point.c_str(), &dv) != 0) continue;
      Disk d;
      d.mount_point = e.mount_point;
      d.free_bytes = static_cast<std::uint64_t>(dv.f_bavail) * dv.f_frsize;
      out.push_back(d);
    }
    return out;
  }

  Outcome<void> open_with_system(const std::string& target) override {
    // Some desktop back-ends keep the opener running for as long as the opened program: a link
    // or folder counts as taken after a short wait.
    return run_opener(target, std::chrono::seconds(3), nullptr);
  }

  Outcome<void> open_file_with_system(const std::string& file) override {
    struct stat st {};
    // A missing file fails here, before an opener is started. The same `st` later identifies the
    // file by device and inode in run_opener.
    if (::stat(file.c_str(), &st) != 0)
      return Outcome<void>::fail(
          fmt::format("系统没有可用的打开方式（{}）: {}", errno_text(errno), file));
    return run_opener(file, options_.file_opener_wait, &st);
  }

  // Starts the opener on `target` and waits up to `wait` for it to end: status 0 is success, any
  // other a failure. An opener still running then has taken a link or folder; a file only when
  // a process of the opener's has it open.
  Outcome<void> run_opener(const std::string& target, std::chrono::milliseconds wait,
                           const struct stat* file) {
    // `why` follows the opener's name directly, so exit code 3 of xdg-open reads "xdg-open=3".
    const auto refused = [&](const auto& why) {
      return Outcome<void>::fail(
          fmt::format("系统没有可用的打开方式（{}{}）: {}", options_.opener, why, target));
    };
    auto pid = spawn_detached(options_.opener, {target}, true);
    // A failed start is reported as 127, the code a shell gives for a command not found.
    if (!pid) return refused("=127");
    // Owned here, so each return drops the handle; an opener still running then goes on and is
    // reaped in the background.
    auto child = std::make_unique<ChildProcess>(*pid);
    // The steady clock keeps the wait right when the system time is changed.
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (std::chrono::steady_clock::now() < deadline) {
      auto ended = child->has_exited();
      // Leads to the same decision as running out of time: a link or folder counts as taken, a
      // file must be found open.
      if (!ended) break;  // its state cannot be read
      if (*ended) {
        int status = child->exit_status();
        // A program ended by a signal gets 128 plus its number, as shells report it: signal 9
        // gives 137.
        int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        if (code == 0) return Outcome<void>::ok();
        return refused(fmt::format("={}", code));
      }
      // Polling every 20 ms makes about 300 checks in the default 6000 ms and notices a quick exit
      // soon.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (!file || process_tree_holds(child->pid(), *file)) return Outcome<void>::ok();
    return refused(" 仍在运行，没有程序打开文件");
  }

  std::vector<PlayerCandidate> video_players() override {
    std::string path_list;
    // A list set in the options wins even when it is empty, and then no player is found. The same
    // happens when PATH is unset.
    if (options_.search_path) {
      path_list = *options_.search_path;
    } else if (const char* p = std::getenv("PATH")) {
      path_list = p;
    }
    std::vector<PlayerCandidate> out;
    for (const auto& p : kPlayers) {
      if (auto exe = find_on_path(p.program, path_list)) out.push_back({*exe, p.label});
    }
    return out;
  }

  Outcome<std::unique_ptr<DetachedProcess>> start_detached(
      const fs::path& exe, const std::vector<std::string>& args) override {
    using R = Outcome<std::unique_ptr<DetachedProcess>>;
    auto pid = spawn_detached(exe.string(), args, false);
    if (!pid) return R::fail(pid.error);
    return R::ok(std::make_unique<ChildProcess>(*pid));
  }

 private:
  SystemPlatformOptions options_;
};

}  // namespace

std::optional<Disk> Platform::disk_of(const fs::path& p) {
  // The path and each mount point are resolved alike, so a link into a disk is matched by where it
  // leads.
  const fs::path target = resolved(p);
  std::optional<Disk> best;
  std::optional<Disk> system;
  std::size_t best_len = 0;
  for (const auto& d : local_disks()) {
    // The system disk is kept aside instead of competing on length; it serves when no data disk
    // contains the path.
    if (d.is_system) {
      system = d;
      continue;
    }
    const fs::path mount = resolved(d.mount_point);
    if (!is_within(target, mount)) continue;
    // Counts components, the root included: "/mnt/a" has 3 and "/mnt/a/b" has 4, so "/mnt/a/b/x"
    // belongs to the second. At equal length the disk listed first stays.
    std::size_t len = std::distance(mount.begin(), mount.end());
    if (!best || len > best_len) {
      best = d;
      best_len = len;
    }
  }
  if (best) return best;
  if (system) return system;
  // Reached when no data disk matches and the root's free space could not be read. The caller
  // still gets a disk, with free_bytes at 0.
  Disk root;
  root.mount_point = "/";
  root.is_system = true;
  return root;
}

std::vector<MountEntry> parse_mount_table(const std::string& text) {
  std::vector<MountEntry> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    // Splitting on blanks must come before decoding: a blank inside a mount point is still "\040"
    // here and would otherwise cut the field in two. Fields after the fourth are ignored, and a
    // line with fewer than four is skipped.
    std::istringstream fields(line);
    std::string device, mount, type, options;
    if (!(fields >> device >> mount >> type >> options)) continue;
    if (device.empty() || device[0] == '#') continue;
    out.push_back({decode_mount_field(device), fs::path(decode_mount_field(mount)), type, options});
  }
  return out;
}

// `normalized` must hold no "..", since the comparison goes by names. "/run/media/u/disk" is no
// system folder, while "/run/media" itself still falls under "/run"; "/" is not one either.
bool is_system_folder(const fs::path& normalized) {
  static const char* const kSystem[] = {
      "/proc", "/sys", "/dev",   "/run",   "/boot",   "/etc", "/usr",  "/bin",
      "/sbin", "/lib", "/lib32", "/lib64", "/libx32", "/var", "/snap", "/lost+found"};
  // Removable disks are mounted below /run/media/<user> on several desktops.
  if (is_within(normalized, fs::path("/run/media")) && normalized != fs::path("/run/media"))
    return false;
  for (const char* s : kSystem) {
    if (is_within(normalized, fs::path(s))) return true;
  }
  return false;
}

bool is_data_file_system(const MountEntry& e) {
  static const std::set<std::string> kNotData = {
      // network
      "nfs", "nfs4", "cifs", "smb3", "smbfs", "sshfs", "fuse.sshfs", "9p", "ceph", "glusterfs",
      "fuse.glusterfs", "afs", "davfs", "fuse.davfs2", "fuse.rclone", "fuse.s3fs", "ncpfs",
      // optical and images
      "iso9660", "udf", "squashfs", "erofs", "cramfs",
      // memory and pseudo
      "tmpfs", "ramfs", "devtmpfs", "proc", "sysfs", "overlay", "aufs", "autofs", "fuse.portal",
      "fuse.gvfsd-fuse", "efivarfs", "swap"};
  // rfind from position 0 tests for a prefix. A source that is not a device node, such as
  // "server:/share", ends here.
  if (e.device.rfind("/dev/", 0) != 0) return false;
  if (kNotData.count(e.type)) return false;
  // Of the types starting with "fuse." only ntfs-3g is accepted, so one the set above does not
  // name is refused too.
  if (e.type.rfind("fuse.", 0) == 0 && e.type != "fuse.ntfs-3g" && e.type != "fuseblk")
    return false;
  if (has_option(e.options, "ro")) return false;
  // The root is left out because local_disks adds it separately as the system disk.
  if (!e.mount_point.is_absolute() || e.mount_point == "/") return false;
  if (is_system_folder(e.mount_point.lexically_normal())) return false;
  return true;
}

std::optional<fs::path> find_on_path(const std::string& name, const std::string& path_list) {
  // Only a bare name is looked up; one with a slash would name a place of its own below each
  // folder.
  if (name.empty() || name.find('/') != std::string::npos) return std::nullopt;
  std::size_t start = 0;
  // `<=` lets the part after a last colon be examined; `start` then becomes size + 1 and the loop
  // ends.
  while (start <= path_list.size()) {
    std::size_t end = path_list.find(':', start);
    if (end == std::string::npos) end = path_list.size();
    std::string dir = path_list.substr(start, end - start);
    start = end + 1;
    // An empty or relative entry would search the working folder: never.
    if (dir.empty() || dir[0] != '/') continue;
    fs::path candidate = fs::path(dir) / name;
    struct stat st {};
    // stat follows links, so a link to an executable counts. The regular-file test is needed
    // because folders commonly pass X_OK as well. The first match in list order is returned.
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        ::access(candidate.c_str(), X_OK) == 0)
      return candidate;
  }
  return std::nullopt;
}

std::unique_ptr<Platform> make_system_platform(SystemPlatformOptions options) {
  return std::make_unique<SystemPlatform>(std::move(options));
}

// An unset or empty QUORIX_MOUNT_TABLE keeps the default table; the other options keep their
// defaults in either case.
std::unique_ptr<Platform> make_system_platform() {
  SystemPlatformOptions o;
  // The harness and the tests point the disk list at a mount table of their own.
  if (const char* table = std::getenv("QUORIX_MOUNT_TABLE"); table && *table) o.mount_table = table;
  return make_system_platform(std::move(o));
}

}  // namespace quorix::platform
