// Operating-system services the commands use, behind interfaces so tests can put fakes in.
//
// Data disks are the local, writable file systems of the mount table; links, folders and files
// open through the desktop's default handler (xdg-open, started with an argument vector, never
// through a shell); players are found by name on PATH.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/outcome.h"

namespace quorix::platform {

// One local, writable file system that may hold the archive folder.
struct Disk {
  std::filesystem::path mount_point;  // names the disk in texts
  std::uint64_t free_bytes = 0;       // bytes available to the calling user
  bool is_system = false;             // the root file system: the system disk
};

// A video player found on this machine, in the order players are tried.
struct PlayerCandidate {
  std::filesystem::path executable;
  std::string label;  // reported to the caller ("mpv", "VLC", ...)
};

// A program started without waiting for it. Dropping the handle never stops the program; an
// ended program is reaped in the background so no zombie stays behind.
class DetachedProcess {
 public:
  virtual ~DetachedProcess() = default;
  // true once the program has ended, false while it runs, nullopt when that cannot be told.
  virtual std::optional<bool> has_exited() = 0;
};

struct Platform {
  virtual ~Platform() = default;

  // The local disks: the root file system (is_system) and the data disks. Pseudo, network,
  // optical and read-only file systems, bind mounts of a disk already listed and mounts below
  // the system folders are left out. Disks whose free space cannot be read are left out too.
  virtual std::vector<Disk> local_disks() = 0;

  // The disk a path lies on: the listed disk with the longest mount point that contains the
  // (symlink-resolved) path; the system disk when no data disk contains it.
  virtual std::optional<Disk> disk_of(const std::filesystem::path& p);

  // Opens a link, folder or file with the desktop's default handler; fails with the text of why
  // it could not.
  virtual Outcome<void> open_with_system(const std::string& target) = 0;
  // Opens a file with the desktop's default handler, answering success only once the file was
  // really taken: the handler ended with status 0, or it still runs (a program it started in the
  // foreground) and a process it started has the file open.
  virtual Outcome<void> open_file_with_system(const std::string& file) {
    return open_with_system(file);
  }

  // The video players installed on this machine, in the order they are tried.
  virtual std::vector<PlayerCandidate> video_players() = 0;

  // Starts a program with the given arguments (no shell), in its own session, its standard
  // streams on /dev/null; the system's error text when it cannot be started.
  virtual Outcome<std::unique_ptr<DetachedProcess>> start_detached(
      const std::filesystem::path& exe, const std::vector<std::string>& args) = 0;
};

// The services of the machine the program runs on.
std::unique_ptr<Platform> make_system_platform();

// The Linux implementation with its sources spelled out (tests and the harness).
struct SystemPlatformOptions {
  std::filesystem::path mount_table = "/proc/self/mounts";
  // PATH to search for players; nullopt: the process's PATH.
  std::optional<std::string> search_path;
  // The desktop's opener.
  std::string opener = "xdg-open";
  // How long open_file_with_system waits for the opener to end before it looks for a program
  // of the opener's holding the file.
  std::chrono::milliseconds file_opener_wait{6000};
};
std::unique_ptr<Platform> make_system_platform(SystemPlatformOptions options);

// Parses one mount table (the /proc/mounts format, octal escapes decoded) into
// {device, mount point, type, options}.
struct MountEntry {
  std::string device;
  std::filesystem::path mount_point;
  std::string type;
  std::string options;
};
std::vector<MountEntry> parse_mount_table(const std::string& text);

// Whether a mount entry can hold data: a local block-device file system mounted writable, not
// a network, optical or pseudo file system, not below a system folder.
bool is_data_file_system(const MountEntry& e);

// Folders of the operating system itself ("/etc", "/usr", ...): never data, never granted.
bool is_system_folder(const std::filesystem::path& normalized);

// Looks a program name up on a PATH-style list; nullopt when no executable regular file has it.
std::optional<std::filesystem::path> find_on_path(const std::string& name,
                                                  const std::string& path_list);

}  // namespace quorix::platform
