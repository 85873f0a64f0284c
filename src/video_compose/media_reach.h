// Where the commands that run ffmpeg on the page's paths may read and write: the archive roots
// and picked folders (while each is still the folder remembered), the caller's own folders and,
// for reading, the media cache. Every folder is held open while the command runs; every local
// input is opened once below one of them, with no link on the way, checked as opened (a regular
// file holding a picture, audio or video container) and handed on as the open file
// ("/proc/self/fd/N"), never by its name again. The output folder is opened the same way. A web
// input is checked once and fetched from the address it was checked at into a file without a
// name, handed on the same way (ffmpeg gets no address to look up). The web inputs of one reach
// share one budget (see WebInputBudget): their count, their bytes, a least rate.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/outcome.h"
#include "lib/command.h"
#include "lib/media_input.h"
#include "platform/net_address.h"

namespace quorix::video_compose {

class MediaReach {
 public:
  explicit MediaReach(const CommandContext& ctx);

  // The open output folder for `out_dir` (made when missing, as is its sub-folder `sub`, both
  // without following a link): the name to work in, "/proc/self/fd/N"; an empty `out_dir` stays
  // empty (the command says what is missing). Else why not.
  Outcome<std::string> output(const std::string& out_dir, const std::string& sub);

  // What to hand ffmpeg for the input `source`: an allowed web address as it is (fetched() then
  // gives the file to hand over); a local media file as its open descriptor's name; a local path
  // where there is nothing as nullopt (a shot without footage becomes a card). Else why not.
  Outcome<std::optional<std::string>> source(const std::string& source);

  // Whether source() allowed a web address.
  bool has_web_inputs() const { return !checked_.empty(); }
  // The web address `source`, allowed by source(), fetched from the address its name was checked
  // at into a file of the program's own that has no name (once for each address): that file's
  // descriptor's name, which ffmpeg reads as a local input. Else why not, a bound of the budget
  // passed included.
  Outcome<std::string> fetched(const std::string& source);

  // A name for the input `source` where nothing was found that names nothing for good (below an
  // open file, so no file can be put there meanwhile), shown as `source`.
  std::string nothing(const std::string& source);

  // `text` (an answer, an error) with every open name this reach gave put back to the name it
  // was given by.
  std::string shown(std::string text) const;

 private:
  struct Root {
    HeldFolder folder;
    bool writable = false;
  };
  void hold(const std::filesystem::path& path, const std::optional<FileIdentity>& identity,
            bool writable);
  const Root* root_of(const std::filesystem::path& resolved, bool write) const;
  std::string service_origin() const;
  const WebInputBudget& budget() const;

  const CommandContext& ctx_;
  std::vector<Root> roots_;
  std::map<std::filesystem::path, HeldFd> opened_;            // by the resolved path
  std::vector<HeldFd> folders_;                               // output folders held
  HeldFd nowhere_;                                            // an open file, for nothing()
  std::map<std::string, platform::WebAddressCheck> checked_;  // web inputs, by the address given
  std::map<std::string, HeldFd> fetched_;                     // their files, by the same
  std::uint64_t fetched_bytes_ = 0;                           // in all of them
  std::vector<std::pair<std::string, std::string>> given_;    // open name, given name
};

// The render commands' and clip diagnosis's answer for a refused source.
inline constexpr const char* kSourceOutsideText = "素材不在归档目录、媒体缓存或选择的文件夹之内：";

}  // namespace quorix::video_compose
