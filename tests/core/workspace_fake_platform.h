// A stand-in for the operating-system services of the workspace commands: disks are folders of
// the test with the free space the test says, opening is recorded, players are whatever the test
// lists (real scripts are started for real).
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "lib/command.h"
#include "lib/fs_scope.h"
#include "platform/platform.h"
#include "test_support.h"

namespace quorix::test {

class FakePlatform : public platform::Platform {
 public:
  std::vector<platform::Disk> disks;
  std::vector<platform::PlayerCandidate> players;
  // The answer of open_with_system for each call; nullopt opens.
  std::optional<std::string> open_failure;
  std::optional<std::string> open_failure_after_first;  // from the second call on

  std::vector<platform::Disk> local_disks() override { return disks; }

  Outcome<void> open_with_system(const std::string& target) override {
    std::lock_guard lock(mutex_);
    opened_.push_back(target);
    const auto& failure =
        opened_.size() > 1 && open_failure_after_first ? open_failure_after_first : open_failure;
    return failure ? Outcome<void>::fail(*failure) : Outcome<void>::ok();
  }

  std::vector<platform::PlayerCandidate> video_players() override { return players; }

  Outcome<std::unique_ptr<platform::DetachedProcess>> start_detached(
      const std::filesystem::path& exe, const std::vector<std::string>& args) override {
    return real_->start_detached(exe, args);
  }

  std::vector<std::string> opened() {
    std::lock_guard lock(mutex_);
    return opened_;
  }

  // A data disk that is a folder of the test.
  void add_disk(const std::filesystem::path& mount, std::uint64_t free_bytes) {
    std::filesystem::create_directories(mount);
    disks.push_back({mount, free_bytes, false});
  }

 private:
  std::unique_ptr<platform::Platform> real_ = platform::make_system_platform();
  std::mutex mutex_;
  std::vector<std::string> opened_;
};

// A context over a temporary home, the fake platform and a fresh file-system scope.
struct WorkspaceFixture {
  TempDir home{"quorix-ws"};
  FakePlatform platform;
  FsScope scope;
  CommandContext ctx;

  WorkspaceFixture() {
    ctx.dirs = dirs_for_home(home.path());
    ctx.platform = &platform;
    ctx.fs_scope = &scope;
  }

  CommandResult call(const std::string& name, const Json& args) {
    return dispatch_and_wait(name, args, ctx);
  }
};

}  // namespace quorix::test
