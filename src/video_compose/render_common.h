// What episode composition and edit rendering share: folders, files, the font configuration of
// the subtitle burn, music, and running independent clip encodes side by side.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/outcome.h"
#include "lib/media_input.h"
#include "video_compose/ass.h"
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

// The prefixes of the work folders of composition and edit rendering.
inline constexpr const char* kComposeTempPrefix = ".compose_tmp_";
inline constexpr const char* kEdlTempPrefix = ".edl_tmp_";

// Marks a work folder as in use for as long as the object lives: a lock on a file inside it,
// which the system lets go when the program ends, however it ends. Nothing held when it could
// not be made.
HeldFd hold_temp_dir(const std::filesystem::path& dir);

// Removes the work folders in `parent` that runs ended (killed, say) left behind: those whose
// lock no live run holds (and, without a lock file, that are older than a minute, so a folder
// another run has just made is left alone). Answers how many it removed.
std::size_t remove_stale_temp_dirs(const std::filesystem::path& parent);

// Opens the work folder just made at `dir` without following a link, and only while it is a
// folder of this user's own: the held folder, or the reason.
Outcome<HeldFd> hold_own_folder(const std::filesystem::path& dir);

// The output folder `out_dir` and its folder `sub`, both held open while a render writes into
// them. Below an open folder ("/proc/self/fd/N/…", as the render commands name the folder they
// checked), every folder still missing and then `sub` are made and opened one name at a time in
// the folder above it, never through a link, and taken only as plain folders of this user's own,
// so a name swapped meanwhile changes nothing of where the output goes. Another `out_dir` (a
// caller's own path) is made as it is named. The reason on failure.
struct HeldOutput {
  HeldFd folder;  // out_dir
  HeldFd sub;     // out_dir/sub
};
Outcome<HeldOutput> hold_output_folder(const std::filesystem::path& out_dir,
                                       const std::string& sub);

// Runs `work(temp_dir)` in a new temporary folder made by create_unique_temp_dir and removes the
// folder afterwards, also when `work` throws. `temp_dir` names the folder held open
// ("/proc/self/fd/N"), so a name swapped meanwhile in `parent` changes nothing of where the work
// goes. R is an Outcome; a folder that cannot be made is its failure. Work folders earlier runs
// left in `parent` are removed first.
template <class R, class Work>
R with_temp_dir(const std::filesystem::path& parent, const std::string& prefix, Work&& work) {
  remove_stale_temp_dirs(parent);
  auto tmp = create_unique_temp_dir(parent, prefix);
  if (!tmp.value) return R::fail("建临时目录失败: " + tmp.error);
  auto held = hold_own_folder(*tmp.value);
  if (!held) {
    remove_temp_dir(*tmp.value);
    return R::fail("建临时目录失败: " + held.error);
  }
  const std::filesystem::path work_dir = held->proc_path();
  struct Removal {
    const std::filesystem::path& dir;
    HeldFd lock;  // let go after the folder is gone
    ~Removal() { remove_temp_dir(dir); }
  } removal{*tmp.value, hold_temp_dir(work_dir)};
  return work(work_dir);
}

// Writes a whole file; the system's error text on failure.
Outcome<void> write_text_file(const std::filesystem::path& path, const std::string& content);

// Copies `src` onto `dest` through the core's replacing write (replace_file_with_copy), so an
// earlier file of that name is replaced only by a complete copy. The system's error text on
// failure.
Outcome<void> replace_file_atomically(const std::filesystem::path& src,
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

// The sound job of a render, made beside the picture runs, and the music it mixed in.
struct RenderSound {
  Outcome<void> made;
  MusicPlan music;
};

// Where each clip lies on the frame grid of the joined video: its frames, and the audio samples
// at 44.1 kHz that play under them. Clip i ends at frame round(S * fps), S being the sum of the
// lengths up to and including it, so rounding never adds up over a long video; a clip keeps at
// least one frame.
struct ClipSpan {
  std::uint64_t first_frame = 0;
  std::uint64_t frames = 0;
  std::uint64_t samples = 0;
  double start = 0;   // seconds, on the frame grid
  double length = 0;  // seconds, on the frame grid
};
inline constexpr std::uint32_t kSampleRate = 44100;
std::vector<ClipSpan> plan_clip_spans(const std::vector<double>& lengths, std::uint32_t fps);

// How clip encodes share the machine: encodes side by side, and threads of each encoder.
struct EncodeSplit {
  size_t jobs = 1;
  size_t threads = 4;
  // The memory free for the encodes when the split was chosen; none when nothing could be read,
  // or when the split was chosen in the environment (which the memory does not cut then).
  std::optional<std::uint64_t> free_memory;
};
// The split of an episode's clips on `processors` processors: an encoder for each processor (at
// most four), each with two to four threads.
EncodeSplit compose_split_for(unsigned processors);
// The split for the edit render of `items` timeline items: two encoders of one thread for each
// processor (at most sixteen). An encoder of one thread spends some 15 % less work on a frame than
// one of two or more, and each runs its item's decoding and filters one frame after the other
// beside it, so two of them for each processor keep the processors busy until the last runs end.
// A timeline of fewer items than that (a run holds one at least) has as many encoders as items,
// of more threads each, about two threads for each processor in all (at most four an encoder).
EncodeSplit edit_split_for(unsigned processors, size_t items);

// What one encoder run takes at its peak: the resident memory of its ffmpeg (the encoder, the
// decoders of its sources and its filters), as fitted to runs measured with ffmpeg 5.1 and
// libx264 (peak resident memory of each run; runs of 1 to 12 sources of 360 × 640 to
// 1440 × 2560, frames of 540 × 960 to 2160 × 3840), with a tenth added for what the fit misses.
// Pixels are counted in millions below (1080 × 1920 is 2.07).
//
// An episode run (its frame 1080 × 1920): 235 MiB and 17.5 MiB for each encoder thread, then
// 12.5 MiB and 5.3 MiB per million pixels for the source of each shot with footage, 4 MiB for
// each card. Measured: one source 283 to 293 MiB at two threads, 313 to 331 MiB at four; twelve
// sources at two threads 434 (360 × 640), 478 (720 × 1280), 532 (1080 × 1920) and 646 MiB
// (1440 × 2560); twelve cards 306 MiB.
std::uint64_t episode_run_memory(size_t threads, const std::vector<std::uint64_t>& source_pixels,
                                 size_t cards);
// An edit run: 68 MiB and, per million pixels of its frame, 56 MiB and 15.5 MiB for each encoder
// thread; then each segment 14 MiB, 7 MiB per million pixels of its source and 5.2 MiB per
// million of the frame, and a look with a colour table 24 MiB per million pixels it works at (the
// source's or the frame's, the smaller); a gap nothing more. Measured at 1080 × 1920: a gap 219
// MiB at one thread and 292 MiB at three; a segment 244 (360 × 640) to 270 MiB (1440 × 2560) at
// one thread, 42 MiB more with a table at 1080 × 1920; three segments of 1080 × 1920 with two
// tables 399 MiB; a gap at 540 × 960 104 MiB, at 2160 × 3840 658 MiB.
struct EditRunSegment {
  std::uint64_t source_pixels = 0;
  bool table = false;  // its look works with a colour table
};
std::uint64_t edit_run_memory(size_t threads, std::uint64_t frame_pixels,
                              const std::vector<EditRunSegment>& segments);
// A source whose size is not known counts as 3840 × 2160.
inline constexpr std::uint64_t kUnknownSourcePixels = std::uint64_t(3840) * 2160;

// At most as many encoders of `per_encoder` bytes as `free_memory` holds, at least one; `jobs`
// when nothing is known.
size_t encoders_memory_holds(size_t jobs, std::optional<std::uint64_t> free_memory,
                             std::uint64_t per_encoder);
// The same for runs of `run_bytes` each, handed out in order to up to `jobs` encoders: as many as
// the largest runs fit in `free_memory` together, at least one; `jobs` when nothing is known.
size_t encoders_memory_holds(size_t jobs, std::optional<std::uint64_t> free_memory,
                             std::vector<std::uint64_t> run_bytes);
// The splits for this process now: on the processors it may use (its affinity mask and its
// control group's CPU quota, whichever is smaller), with the memory free now;
// QUORIX_ENCODE_SPLIT ("4x3") wins over both.
EncodeSplit default_encode_split();
EncodeSplit edit_encode_split(size_t items);
// `split` with no more encoders side by side than its free memory holds of runs of `run_bytes`
// each (said in the log when it cuts them, `what` naming the render).
EncodeSplit split_within_memory(EncodeSplit split, const std::vector<std::uint64_t>& run_bytes,
                                const char* what);

// The output options of a clip's picture: exactly `frames` frames of "[{label}]" into `name`,
// H.264 with the settings every clip of one render shares (profile, pixel format, GOP from a key
// frame, frame rate and time base), so that the concat demuxer joins them by stream copy.
std::vector<std::string> clip_video_output(const std::string& label, std::uint64_t frames,
                                           std::uint32_t fps, size_t threads,
                                           const std::string& name);
// The video filter that puts a clip's pictures on the frame grid: numbered from 0 at the frame
// rate, and ended after exactly `frames` frames (the graph ends there too, endless sources and
// held last frames included).
std::string clip_frame_grid(std::uint64_t frames);
// The audio filter that ends a clip's sound: stereo float at 44.1 kHz, silence appended, cut at
// exactly `samples` samples, its last `fade_out` samples faded out.
std::string clip_audio_tail(std::uint64_t samples, std::uint64_t fade_out = 0);
// The fade at the end of a sound that silence follows (5 ms at 44.1 kHz).
inline constexpr std::uint64_t kCutFade = 220;

// The filters that mix the sound "[{main}]" with the music of input `music_input` (as `music`
// plans it: volume, fades, cut at the total) into "[a]".
std::string music_mix_filter(const MusicPlan& music, const std::string& main, size_t music_input);

// One item's sound in the sound job of a render: read from `input` (the options before "-i" and
// the input itself) through `chain` (filters, may be empty), or silence through `chain` when
// `input` is empty; ended after exactly `samples` samples (the last kCutFade of them faded out
// when silence follows).
struct SoundPart {
  std::vector<std::string> input;
  std::string chain;
  std::uint64_t samples = 0;
};
// The sound of a whole render in one run after `head`: every part on the frame grid, joined,
// mixed with the music when there is any and encoded to AAC once into "audio.m4a". It runs beside
// the picture encodes.
std::vector<std::string> sound_job_args(const std::vector<std::string>& head,
                                        const std::vector<SoundPart>& parts,
                                        const MusicPlan& music);

// The join of the picture clips ("list.txt") and "audio.m4a" into "burned.mp4", both by stream
// copy, after `head`.
std::vector<std::string> join_with_sound_args(const std::vector<std::string>& head);

// "file '{}'" lines for the concat demuxer, joined by a line feed.
std::string concat_list(const std::vector<std::string>& clip_names);

// Runs work(i) for i in [0, n) on up to `jobs` threads, handing out items in order, while the
// calling thread reports, strictly in item order: started(i), then progress(i, f) whenever item
// i's fraction advanced. Answers the error of the first failing item in item order (no later item
// is started once an item failed), after every started item has ended.
using ItemWork =
    std::function<Outcome<void>(size_t i, const std::function<void(double)>& fraction)>;
Outcome<void> run_items_in_order(size_t n, size_t jobs, const ItemWork& work,
                                 const std::function<void(size_t)>& started,
                                 const std::function<void(size_t, double)>& progress);

// The same for items made by groups of consecutive items: group g (items first .. first + count
// - 1, the groups covering [0, n) in order) is one work(g, fraction) on one of up to `jobs`
// threads, `fraction(i, f)` telling how far item i of it has come. Items are reported strictly in
// item order; an item is done when its group's work has ended, and a group's error is its first
// item's. No group is started once a group failed.
struct ItemGroup {
  size_t first = 0;
  size_t count = 1;
};
// Consecutive items (of the given costs) cut into `runs` groups of at most `most` items and
// about equal cost (the largest group as small as it can be), so that encodes started together end
// together. More groups are made when `runs` groups of `most` cannot hold every item (a multiple
// of `runs`, so that every wave of encoders is full), fewer when there are fewer items.
std::vector<ItemGroup> balanced_runs(const std::vector<double>& cost, size_t runs, size_t most);
using GroupWork =
    std::function<Outcome<void>(size_t g, const std::function<void(size_t i, double f)>& fraction)>;
Outcome<void> run_groups_in_order(size_t n, const std::vector<ItemGroup>& groups, size_t jobs,
                                  const GroupWork& work, const std::function<void(size_t)>& started,
                                  const std::function<void(size_t, double)>& progress);

// When the text of each of the items first .. first + count - 1 shows in their run, from 0 at the
// run's first frame: an item's window starts half a frame before its first frame (the first item's
// at 0) and the last item's ends with the run, so that times rounded to the hundredths of ASS
// still fall between the same two frames and every frame shows the text of its own item only.
std::vector<TextWindow> run_text_windows(const std::vector<ClipSpan>& spans, size_t first,
                                         size_t count, std::uint32_t fps);

// The encode of the pictures of the items first .. first + count - 1 into "{name}.mp4": `args`
// holds the head and the inputs, `graph` every item's chain, each ending in its label
// ("[v0]".."[v{count - 1}]", listed in `labels`) and ";".
struct PictureRun {
  size_t first = 0, count = 1;
  std::string name;
  std::vector<std::string> args;
  std::string graph, labels;
  std::uint64_t frames = 0;  // all the items'
  // The ASS document (a file in the work folder) burned over the run's joined frames, its times
  // the run's own; none when empty. One text filter for the run rather than one per item: each
  // holds its fonts and glyph caches until the run ends.
  std::string text;
};
// Finishes the graph (several items are joined and numbered again on the frame grid, then the
// run's text is drawn), encodes exactly `run.frames` frames and tells each item's fraction from
// the run's progress. Answers the count of frames the encoder wrote, none when it printed none.
Outcome<std::optional<std::uint64_t>> encode_picture_run(
    const std::filesystem::path& ffmpeg, const std::filesystem::path& tmp_dir, PictureRun run,
    const std::vector<ClipSpan>& spans, std::uint32_t fps, size_t threads, const EnvOverrides& env,
    const std::function<void(size_t, double)>& fraction);

// The picture clip of the items first .. first + count - 1, encoded in one run: its name, or the
// error text.
using EncodeClip = std::function<Outcome<std::string>(size_t first, size_t count)>;
// The clips of one run: one clip for the whole run, or, when that failed, one clip per item, so
// that a failure names its item. Answers the clips' names in item order.
Outcome<std::vector<std::string>> encode_run_or_items(const ItemGroup& run,
                                                      const EncodeClip& encode);

// Joins the clips listed in "list.txt" with "audio.m4a" (join_with_sound_args after `head`),
// tells `joined`, makes sure the join kept all `planned` frames and places "burned.mp4" at
// `output` through the replacing copy.
Outcome<void> join_and_place(const std::filesystem::path& ffmpeg,
                             const std::filesystem::path& tmp_dir,
                             const std::vector<std::string>& head, std::uint64_t planned,
                             const std::filesystem::path& output,
                             const std::function<void()>& joined);

// The end both renders share. `pictures` runs here while `sound` runs beside it on a thread of its
// own: once both ended, the first failure (the pictures' first), else the music's plan (a music
// left out is noted in the log, `bgm` being the one asked for).
Outcome<MusicPlan> make_pictures_and_sound(const std::function<Outcome<void>()>& pictures,
                                           const std::function<RenderSound()>& sound,
                                           const std::optional<std::string>& bgm);
// Writes the join's list ("list.txt" in `tmp_dir`) of the clips of every run, in order.
Outcome<void> write_join_list(const std::filesystem::path& tmp_dir,
                              const std::vector<std::vector<std::string>>& run_clips);

}  // namespace quorix::video_compose
