// Helpers for the native tests.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "lib/command.h"

namespace quorix::test {

// Sizes in bytes.
inline constexpr std::uint64_t MiB = std::uint64_t(1) << 20;
inline constexpr std::uint64_t GiB = std::uint64_t(1) << 30;

// A fresh folder below the system's temporary folder, removed with everything in it.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "quorix-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& rel) const { return path_ / rel; }

 private:
  std::filesystem::path path_;
};

// The log facility into a file of the test's own while the object lives, read back by `lines`;
// the default settings again after it.
class CapturedLog {
 public:
  CapturedLog();
  ~CapturedLog();
  CapturedLog(const CapturedLog&) = delete;
  CapturedLog& operator=(const CapturedLog&) = delete;
  std::string lines() const;

 private:
  TempDir dir_;
};

// The network stand-in (platform/net_address.h) while it lives: every name resolves to the
// public documentation address 203.0.113.7, whose connections go to `port` on loopback.
class PublicNetwork {
 public:
  static constexpr const char* kAddress = "203.0.113.7";
  explicit PublicNetwork(int port, std::string trust_anchors = {});
  ~PublicNetwork();
  PublicNetwork(const PublicNetwork&) = delete;
  PublicNetwork& operator=(const PublicNetwork&) = delete;
};

// Sets (or, with nullopt, unsets) environment variables for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(std::map<std::string, std::optional<std::string>> vars);
  ~ScopedEnv();

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

std::string read_file(const std::filesystem::path& p);
void write_file(const std::filesystem::path& p, const std::string& content);

// The version package.json names now, read from the source tree (not through the build).
std::string package_version();

// Writes an executable shell script ("#!/bin/sh" and then `body`), its folders created first.
std::filesystem::path write_script(const std::filesystem::path& p, const std::string& body);

// The start of an MP4 file: enough for the container check.
inline const std::string kMp4Head = std::string(
                                        "\0\0\0\x18"
                                        "ftypmp42\0\0\0\0mp42isom",
                                        24) +
                                    std::string(64, '\0');

struct ProcessResult {
  int exit_code = -1;  // -1 when killed by a signal or not started
  std::string out;
  std::string err;
};

// Runs a program (no shell) and collects both outputs. `env` entries are added to (or replace)
// the environment of this process.
ProcessResult run_process(const std::vector<std::string>& argv,
                          const std::map<std::string, std::string>& env = {},
                          const std::optional<std::filesystem::path>& cwd = std::nullopt);

// The system's ffmpeg, which the tests on real clips use.
inline const std::filesystem::path kFfmpeg = "/usr/bin/ffmpeg";

// Makes a small media file in `dir` with the system's ffmpeg: `args` (lavfi sources, codecs, the
// output name relative to `dir`) follow "-y -hide_banner -loglevel error". A failure fails the
// calling test. For a clip that a test only reads, shared_media makes it once per build.
void make_media(const std::filesystem::path& dir, const std::vector<std::string>& args);

// A small media file made once per build with the system's ffmpeg and shared by every test
// process: `args` (lavfi sources, codecs; no output) follow "-y -hide_banner -loglevel error", the
// file is named `name` ("voiced.mp4") plus a key of the arguments, so a changed recipe makes a new
// file. The clips live in the build folder ("test-clips"); each is made under a lock into a
// temporary name and renamed into place, so test processes running side by side neither make it
// twice nor see half a file. A failure fails the calling test.
std::filesystem::path shared_media(const std::string& name, const std::vector<std::string>& args);

// The platform's folders for a home folder (XDG variables cleared), as the program resolves them.
platform::AppDirs dirs_for_home(const std::filesystem::path& home);

// The environment that points a child program at a home folder: HOME set, XDG_* cleared.
std::map<std::string, std::string> home_env(const std::filesystem::path& home);

// Runs quorix-invoke with the given home folder.
ProcessResult invoke(const std::string& command, const std::string& json_args,
                     const std::filesystem::path& home,
                     std::map<std::string, std::string> extra_env = {});

// Runs one command through command_dispatch and waits for its answer (task commands too).
CommandResult dispatch_and_wait(const std::string& name, const Json& args, CommandContext& ctx);

// An event sink that keeps what it gets.
class RecordingEvents : public EventSink {
 public:
  void emit(std::string_view event, const OJson& payload) override;
  std::vector<std::pair<std::string, OJson>> take();

 private:
  std::mutex mutex_;
  std::vector<std::pair<std::string, OJson>> events_;
};

}  // namespace quorix::test
