// What episode composition and edit rendering share: folders, files, the font configuration of
// the subtitle burn, music, and running independent clip encodes side by side.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "lib/outcome.h"
#include "video_compose/ffmpeg.h"

namespace quorix::video_compose {

// Fixed-point with three decimals: 5 → "5.000".
std::string fixed3(double v);

// Creates `parent` with its parents, then a new folder "{prefix}{now_ms}" inside it that did not
// exist before (the number moves on while the name is taken), so two runs never share one.
// The system's error text on failure.
Outcome<std::filesystem::path> create_unique_temp_dir(const std::filesystem::path& parent,
                                                      const std::string& prefix);

// Removes a temporary folder with everything in it; failures are ignored.
void remove_temp_dir(const std::filesystem::path& dir);

// Runs `work(temp_dir)` in a new temporary folder made by create_unique_temp_dir and removes the
// folder afterwards, also when `work` throws. R is an Outcome; a folder that cannot be made is
// its failure.
template <class R, class Work>
R with_temp_dir(const std::filesystem::path& parent, const std::string& prefix, Work&& work) {
  auto tmp = create_unique_temp_dir(parent, prefix);
  if (!tmp.value) return R::fail("建临时目录失败: " + tmp.error);
  struct Removal {
    const std::filesystem::path& dir;
    ~Removal() { remove_temp_dir(dir); }
  } removal{*tmp.value};
  return work(*tmp.value);
}

// Writes a whole file; the system's error text on failure.
std::optional<std::string> write_text_file(const std::filesystem::path& path,
                                           const std::string& content);

// Copies `src` to a temporary name beside `dest` and renames it onto `dest`, so an earlier file
// of that name is replaced only by a complete copy. The system's error text on failure.
std::optional<std::string> replace_file_atomically(const std::filesystem::path& src,
                                                   const std::filesystem::path& dest);

// True when the path names a regular file, symlinks followed: a dangling link names nothing.
bool is_existing_file(const std::filesystem::path& p);
bool is_web_address(const std::string& s);

// Writes "fonts.conf" into the work folder: the system's font configuration plus an alias that
// maps the subtitle font to a CJK font of this system. Answers the variables for the children
// (FONTCONFIG_FILE), empty when the file could not be written (the system's fonts then apply).
EnvOverrides write_font_config(const std::filesystem::path& work_dir);

// Background music of a burn.
struct MusicPlan {
  bool used = false;
  std::string path;  // trimmed
  double volume = 0.18, fade_in = 0, fade_out_start = 0, fade_out = 0, total = 0;
  std::string note;  // set when a music file was given but ffmpeg could not read it
};
MusicPlan plan_music(const std::filesystem::path& ffmpeg, const std::optional<std::string>& bgm,
                     const std::optional<double>& volume, double total);

// The burn of "merged.mp4" with "final.ass" (and the music) into "burned.mp4", after `head`.
std::vector<std::string> burn_args(const std::vector<std::string>& head, const MusicPlan& music);

// "file '{}'" lines for the concat demuxer, joined by a line feed.
std::string concat_list(const std::vector<std::string>& clip_names);

// How many clip encodes run side by side by default.
size_t default_encode_jobs();

// Runs work(i) for i in [0, n) on up to `jobs` threads, handing out items in order, while the
// calling thread reports, strictly in item order: started(i), then progress(i, f) whenever item
// i's fraction advanced. Answers the error of the first failing item in item order (no later item
// is started once an item failed), after every started item has ended.
using ItemWork = std::function<std::optional<std::string>(
    size_t i, const std::function<void(double)>& fraction)>;
std::optional<std::string> run_items_in_order(size_t n, size_t jobs, const ItemWork& work,
                                              const std::function<void(size_t)>& started,
                                              const std::function<void(size_t, double)>& progress);

}  // namespace quorix::video_compose
