/*
 * Shared machinery for rendering a film with ffmpeg: temporary and output folders, encoder counts,
 * ffmpeg arguments and filter graphs, and the threads that run the work. Clip lengths are first
 * laid on one frame grid, which then sets the frame count, sample count and text window of a clip.
 * Runs of clips are encoded side by side while the sound is made as one separate job, and both are
 * joined by stream copy. The steps meet through fixed names in the temporary folder: list.txt and
 * audio.m4a must exist before the join, which writes burned.mp4. Only a join with the planned
 * number of frames replaces the output.
 */
#include "video_compose/render_common.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <future>
#include <limits>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "lib/log.h"
#include "lib/workspace_files.h"
#include "platform/machine_share.h"
#include "video_compose/ass.h"

namespace fs = std::filesystem;

namespace quorix::video_compose {

// Fixed notation with three decimals, so 1.5 becomes "1.500" and a very small value never turns
// into an exponent inside a filter string.
std::string fixed3(double v) { return fmt::format("{:.3f}", v); }

// An error while looking, such as a folder that cannot be read, counts as no file. A link to a
// regular file is accepted.
bool is_existing_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

bool is_web_address(const std::string& s) {
  return s.rfind("http://", 0) == 0 || s.rfind("https://", 0) == 0;
}

// mkdir either makes the folder or fails with EEXIST in one step, so two renders started in the
// same millisecond cannot share one. The loser tries the next number: with 1000 taken it asks for
// 1001. An error other than EEXIST ends the search at once, since another name would not help.
Outcome<fs::path> create_unique_temp_dir(const fs::path& parent, const std::string& prefix) {
  std::error_code ec;
  fs::create_directories(parent, ec);
  if (ec) return Outcome<fs::path>::fail(ec.message());
  std::uint64_t stamp = now_ms();
  for (int attempt = 0; attempt < 10000; ++attempt, ++stamp) {
    fs::path dir = parent / (prefix + std::to_string(stamp));
    if (::mkdir(dir.c_str(), 0755) == 0) return Outcome<fs::path>::ok(dir);
    if (errno != EEXIST) return Outcome<fs::path>::fail(std::strerror(errno));
  }
  return Outcome<fs::path>::fail(std::strerror(EEXIST));
}

// Opens the folder without following a link in its last part, then checks the owner on the
// descriptor and not on the path. What was checked is therefore the same folder that the caller
// goes on to hold, even if the name is given to another folder meanwhile.
Outcome<HeldFd> hold_own_folder(const fs::path& dir) {
  const int fd = ::open(dir.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return Outcome<HeldFd>::fail(std::strerror(errno));
  HeldFd held(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Outcome<HeldFd>::fail(std::strerror(errno));
  if (st.st_uid != ::geteuid()) return Outcome<HeldFd>::fail("临时目录已被换成了别人的目录");
  return Outcome<HeldFd>::ok(std::move(held));
}

namespace {

// The folder `name` in the open folder `parent`, made when missing, opened without following a
// link and taken only while it is a plain folder of this user's own.
Outcome<HeldFd> own_folder_in(int parent, const std::string& name) {
  using R = Outcome<HeldFd>;
  // The name must be one step below the parent: a slash or ".." would lead to a folder whose
  // parents were not checked.
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos)
    return R::fail(fmt::format("「{}」不是可用的文件夹名", name));
  // A folder that is already there is fine at this point; the open and the owner check below
  // decide whether it may be used.
  if (::mkdirat(parent, name.c_str(), 0755) != 0 && errno != EEXIST)
    return R::fail(std::strerror(errno));
  const int fd = ::openat(parent, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ELOOP || errno == ENOTDIR)
      return R::fail(fmt::format("「{}」不是普通文件夹（是链接或文件）", name));
    return R::fail(std::strerror(errno));
  }
  HeldFd held(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return R::fail(std::strerror(errno));
  if (st.st_uid != ::geteuid()) return R::fail(fmt::format("「{}」是别的用户的文件夹", name));
  return R::ok(std::move(held));
}

}  // namespace

// Returns descriptors for the output folder and its subfolder `sub`. An ordinary path is created
// and opened as a whole. A path that begins with kProcSelfFd names a folder already held open, so
// only the part up to the next slash is opened directly, and the rest is walked one name at a time
// through own_folder_in.
Outcome<HeldOutput> hold_output_folder(const fs::path& out_dir, const std::string& sub) {
  using R = Outcome<HeldOutput>;
  const std::string given = out_dir.string();
  std::string base = given;
  fs::path missing;
  if (given.rfind(kProcSelfFd, 0) == 0) {
    const size_t end = given.find('/', kProcSelfFd.size());
    // Without a further slash the path is the held folder itself: base stays the full text and
    // there is nothing to walk.
    if (end != std::string::npos) {
      base = given.substr(0, end);
      missing = given.substr(end + 1);
    }
  } else {
    std::error_code ec;
    fs::create_directories(out_dir, ec);
    if (ec) return R::fail(ec.message());
  }
  // No O_NOFOLLOW here, unlike in own_folder_in: entries under /proc/self/fd are themselves links,
  // and refusing links would refuse every held folder.
  const int fd = ::open(base.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return R::fail(std::strerror(errno));
  HeldFd at(fd);
  for (const auto& part : missing) {
    // Doubled or trailing slashes and "." give parts that name no new folder, and own_folder_in
    // would reject them.
    if (part.empty() || part == ".") continue;
    auto next = own_folder_in(at.get(), part.string());
    if (!next) return R::fail(next.error);
    at = std::move(*next);
  }
  auto inner = own_folder_in(at.get(), sub);
  if (!inner) return R::fail(inner.error);
  return R::ok(HeldOutput{std::move(at), std::move(*inner)});
}

// Errors are dropped, so whatever could not be deleted stays behind.
void remove_temp_dir(const fs::path& dir) {
  std::error_code ec;
  fs::remove_all(dir, ec);
}

namespace {

constexpr const char* kInUseFile = ".in_use";

}  // namespace

// Marks the folder as in use for as long as the returned descriptor stays open. The kernel drops
// the lock when the process ends, even by a crash, which is how remove_stale_temp_dirs tells an
// abandoned folder from a busy one. The result is empty when the file cannot be opened or another
// holder has the lock.
HeldFd hold_temp_dir(const fs::path& dir) {
  HeldFd fd(::open((dir / kInUseFile).c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (fd && ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) fd.reset();
  return fd;
}

// Deletes render folders left by processes that are gone and returns how many it tried to delete.
// Only directories with one of the two render prefixes are considered, and links are passed over.
std::size_t remove_stale_temp_dirs(const fs::path& parent) {
  std::size_t removed = 0;
  std::error_code ec;
  for (fs::directory_iterator it(parent, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.rfind(kComposeTempPrefix, 0) != 0 && name.rfind(kEdlTempPrefix, 0) != 0) continue;
    std::error_code e2;
    if (!it->is_directory(e2) || it->is_symlink(e2)) continue;
    const fs::path lock = it->path() / kInUseFile;
    // Opened without O_CREAT, so that a folder which has no lock file yet is not given one by this
    // check.
    const HeldFd fd(::open(lock.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC));
    bool stale;
    if (fd) {
      // Getting the lock proves that no live render holds it. The descriptor lives to the end of
      // this pass, so the lock is kept while the folder is deleted.
      stale = ::flock(fd.get(), LOCK_EX | LOCK_NB) == 0;
    } else {
      struct stat st {};
      // Without a lock file the age decides, because a new folder exists for a moment before
      // hold_temp_dir adds the file. One changed 10 seconds ago is kept, one untouched for 61
      // seconds is removed.
      stale = ::lstat(it->path().c_str(), &st) == 0 && std::time(nullptr) - st.st_mtime > 60;
    }
    if (!stale) continue;
    remove_temp_dir(it->path());
    ++removed;
  }
  return removed;
}

Outcome<void> write_text_file(const fs::path& path, const std::string& content) {
  HeldFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!fd) return Outcome<void>::fail(std::strerror(errno));
  size_t off = 0;
  // write may take only part of the data, or be interrupted by a signal before taking any, so the
  // loop goes on from the first byte not yet written.
  while (off < content.size()) {
    ssize_t n = ::write(fd.get(), content.data() + off, content.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Outcome<void>::fail(std::strerror(errno));
    }
    off += static_cast<size_t>(n);
  }
  return fd.close_checked();  // a write that fails only at the close
}

Outcome<void> replace_file_atomically(const fs::path& src, const fs::path& dest) {
  // The helper takes the destination first, the reverse of this function's order.
  if (auto copied = replace_file_with_copy(dest, src); !copied)
    return Outcome<void>::fail(std::move(copied.error.text));
  return Outcome<void>::ok();
}

// Writes a fontconfig file that includes the usual configuration and puts CJK families ahead of
// kSubtitleFont. The returned override is meant for the environment of the ffmpeg that draws text.
// If the file cannot be written the result is empty and fonts are chosen as without it.
EnvOverrides write_font_config(const fs::path& work_dir) {
  std::string system_conf = "/etc/fonts/fonts.conf";
  // A configuration already chosen through the environment is included in place of the system one,
  // since the override would otherwise hide it.
  if (const char* own = std::getenv("FONTCONFIG_FILE"); own && *own) system_conf = own;
  // The path goes into XML text, where a bare "&" or "<" would make the whole file unreadable to
  // fontconfig.
  auto xml_escape = [](const std::string& s) {
    std::string o;
    for (char c : s) {
      if (c == '&')
        o += "&amp;";
      else if (c == '<')
        o += "&lt;";
      else if (c == '>')
        o += "&gt;";
      else
        o.push_back(c);
    }
    return o;
  };
  std::string conf = fmt::format(
      "<?xml version=\"1.0\"?>\n"
      "<!DOCTYPE fontconfig SYSTEM \"urn:fontconfig:fonts.dtd\">\n"
      "<fontconfig>\n"
      "  <include ignore_missing=\"yes\">{}</include>\n"
      "  <!-- The subtitle font of the styles is drawn with the CJK fonts of this system. -->\n"
      "  <match target=\"pattern\">\n"
      "    <test qual=\"any\" name=\"family\"><string>{}</string></test>\n"
      "    <edit name=\"family\" mode=\"prepend\" binding=\"strong\">\n"
      "      <string>Noto Sans CJK SC</string>\n"
      "      <string>Noto Sans CJK</string>\n"
      "      <string>WenQuanYi Zen Hei</string>\n"
      "    </edit>\n"
      "  </match>\n"
      "</fontconfig>\n",
      xml_escape(system_conf), kSubtitleFont);
  fs::path p = work_dir / "fonts.conf";
  if (!write_text_file(p, conf)) return {};
  std::error_code ec;
  // An absolute path does not depend on the folder in which the child process runs.
  fs::path abs = fs::absolute(p, ec);
  return {{"FONTCONFIG_FILE", (ec ? p : abs).string()}};
}

// Decides whether there is music, how loud it is and where it fades. No path, a blank one or one
// that is not a file gives a plan with `used` not set and no note; a file without readable sound
// also leaves a note for the user.
MusicPlan plan_music(const fs::path& ffmpeg, const std::optional<std::string>& bgm,
                     const std::optional<double>& volume, double total) {
  MusicPlan m;
  m.total = total;
  if (!bgm) return m;
  std::string path = trim_text(*bgm);
  if (path.empty() || !is_existing_file(path)) return m;
  // A file that is there but holds no sound ffmpeg can read would fail the whole burn.
  if (!probe_has_audio(ffmpeg, path)) {
    m.note = "背景音乐无法读取，已按无配乐生成";
    return m;
  }
  m.used = true;
  m.path = path;
  double v = volume ? *volume : 0.18;
  // Written as a negated comparison because NaN compares false with everything; `v < 0` would let
  // it through.
  if (!(v >= 0)) v = 0;  // NaN too
  m.volume = std::min(v, 1.0);
  // Each fade takes at most a quarter of the film. For 4 seconds both are 1.0 and the fade out
  // starts at 3.0; for 60 seconds they are 1.2 and 1.5, and it starts at 58.5.
  m.fade_in = std::max(0.0, std::min(total * 0.25, 1.2));
  m.fade_out = std::max(0.0, std::min(total * 0.25, 1.5));
  m.fade_out_start = std::max(0.0, total - m.fade_out);
  return m;
}

std::vector<ClipSpan> plan_clip_spans(const std::vector<double>& lengths, std::uint32_t fps) {
  if (fps == 0) fps = 1;
  std::vector<ClipSpan> spans;
  spans.reserve(lengths.size());
  auto samples_at = [&](std::uint64_t frame) {
    return (frame * kSampleRate + fps / 2) / fps;  // sample of that frame's start, rounded
  };
  double sum = 0;
  std::uint64_t frame = 0;
  for (double length : lengths) {
    // A negative, NaN or infinite length adds nothing to the sum, which would otherwise spoil
    // every later clip.
    if (std::isfinite(length) && length > 0) sum += length;
    double end_d = std::round(sum * fps);
    std::uint64_t end = end_d >= 1.8e19 ? UINT64_MAX / kSampleRate : std::uint64_t(end_d);
    // Every clip gets at least one frame. The extra is taken from what follows: lengths 0 and 1 at
    // 30 fps give 1 and 29 frames, still 30 together.
    if (end <= frame) end = frame + 1;
    ClipSpan s;
    s.first_frame = frame;
    s.frames = end - frame;
    // The difference of two rounded positions, not a rounded length, so the samples of all clips
    // add up exactly to the position of the last frame's end.
    s.samples = samples_at(end) - samples_at(frame);
    s.start = double(frame) / fps;
    s.length = double(s.frames) / fps;
    spans.push_back(s);
    frame = end;
  }
  return spans;
}

namespace {

// For measuring other splits ("4x4": four encoders of four threads each).
std::optional<EncodeSplit> split_from_environment() {
  if (const char* env = std::getenv("QUORIX_ENCODE_SPLIT"); env && *env) {
    unsigned jobs = 0, threads = 0;
    char tail = 0;
    // The third conversion is there to catch trailing text: "4x4" fills two fields, "4x4k" fills
    // three and is ignored. So is a number outside 1 to 64, and the computed split is then used.
    if (std::sscanf(env, "%ux%u%c", &jobs, &threads, &tail) == 2 && jobs >= 1 && jobs <= 64 &&
        threads >= 1 && threads <= 64)
      return EncodeSplit{jobs, threads};
  }
  return std::nullopt;
}

}  // namespace

// Examples: 2 processors give 2 encoders of 2 threads, 6 give 4 of 3, and 8 or more give 4 of 4.
// Zero processors count as one.
EncodeSplit compose_split_for(unsigned processors) {
  const size_t p = std::max(1u, processors);
  EncodeSplit split;
  // A run's decoding, scaling and text burning go one frame after the other beside its encoder,
  // which then waits: on 4 processors two runs of four threads kept about 3.3 of them busy and
  // four runs of two threads all four. So one run for each processor, at most four (each holds
  // its sources' decoders, see episode_run_memory).
  split.jobs = std::clamp<size_t>(p, 1, 4);
  // x264 gains little from more than a few threads on one portrait frame: several encoders of a
  // few threads each keep the processors busier than one encoder with all of them.
  split.threads = std::clamp<size_t>(2 * p / split.jobs, 2, 4);
  return split;
}

// Up to two encoders for each processor, but no more than there are items. Threads are shared out
// rounding up: 4 processors and 5 items give 5 encoders of (8 + 4) / 5 = 2 threads, while 8
// processors and 20 items give 16 encoders of one thread.
EncodeSplit edit_split_for(unsigned processors, size_t items) {
  const size_t p = std::max(1u, processors);
  EncodeSplit split;
  split.jobs = std::clamp<size_t>(std::min(2 * p, items), 1, 16);
  split.threads = std::clamp<size_t>((2 * p + split.jobs - 1) / split.jobs, 1, 4);
  return split;
}

namespace {

constexpr double kMiB = 1024.0 * 1024.0;
// What the fit of the measured runs misses.
constexpr double kMemoryMargin = 1.1;

double millions(std::uint64_t pixels) { return double(pixels) / 1e6; }

// Turns MiB into bytes, rounded up after the margin is added.
std::uint64_t with_margin(double mib) {
  return std::uint64_t(std::ceil(mib * kMemoryMargin * kMiB));
}

}  // namespace

// Estimated peak memory of one episode run in bytes. With 2 threads, one card and two 1920x1080
// sources: 235 + 35 + 4 + 2 x 23.5 is about 321 MiB, or 353 with the margin.
std::uint64_t episode_run_memory(size_t threads, const std::vector<std::uint64_t>& source_pixels,
                                 size_t cards) {
  double mib = 235 + 17.5 * double(threads) + 4 * double(cards);
  for (auto pixels : source_pixels) mib += 12.5 + 5.3 * millions(pixels);
  return with_margin(mib);
}

// The fixed part grows with the frame and the threads: a 1920x1080 frame on one thread needs 68 +
// 2.07 x 71.5, about 216 MiB, before any segment. A segment with a table pays for the smaller of
// its source and the frame.
std::uint64_t edit_run_memory(size_t threads, std::uint64_t frame_pixels,
                              const std::vector<EditRunSegment>& segments) {
  const double frame = millions(frame_pixels);
  double mib = 68 + frame * (56 + 15.5 * double(threads));
  for (const auto& s : segments) {
    const double source = millions(s.source_pixels);
    mib += 14 + 7 * source + 5.2 * frame + (s.table ? 24 * std::min(source, frame) : 0.0);
  }
  return with_margin(mib);
}

// For encoders that all need the same memory. With 1000 MiB free and 300 for each, 3 fit. Unknown
// free memory sets no limit, and when even one does not fit the division still counts as one.
size_t encoders_memory_holds(size_t jobs, std::optional<std::uint64_t> free_memory,
                             std::uint64_t per_encoder) {
  if (!free_memory) return jobs;
  const auto held =
      std::max<std::uint64_t>(1, *free_memory / std::max<std::uint64_t>(1, per_encoder));
  return size_t(std::min<std::uint64_t>(jobs, held));
}

// For runs of different size. Any of them may be in progress together, so the largest are counted
// first: with 1000 MiB free and runs of 300, 500 and 400, the first two take 900 and the third no
// longer fits, which allows 2 encoders. The list is taken by value because it is sorted here.
size_t encoders_memory_holds(size_t jobs, std::optional<std::uint64_t> free_memory,
                             std::vector<std::uint64_t> run_bytes) {
  if (!free_memory) return jobs;
  std::sort(run_bytes.begin(), run_bytes.end(), std::greater<>());
  size_t held = 0;
  std::uint64_t taken = 0;
  while (held < jobs && held < run_bytes.size() && taken + run_bytes[held] <= *free_memory)
    taken += run_bytes[held++];
  // More encoders than runs hold no more memory.
  if (held == run_bytes.size()) held = jobs;
  return std::clamp<size_t>(held, 1, std::max<size_t>(jobs, 1));
}

namespace {

EncodeSplit split_for_this_process(const std::function<EncodeSplit(unsigned)>& split_for,
                                   const char* what) {
  // A split chosen by the environment returns before the machine is asked, so its free_memory is
  // not filled in.
  if (auto chosen = split_from_environment()) return *chosen;
  const auto share = platform::machine_share();
  EncodeSplit split = split_for(share.processors);
  split.free_memory = share.free_memory;
  QLOG_INFO("{}: {} encoders of {} threads on {} processors", what, split.jobs, split.threads,
            share.processors);
  return split;
}

}  // namespace

EncodeSplit default_encode_split() { return split_for_this_process(compose_split_for, "episode"); }

EncodeSplit edit_encode_split(size_t items) {
  return split_for_this_process(
      [items](unsigned processors) { return edit_split_for(processors, items); }, "edit render");
}

// Lowers only the number of encoders; the threads of each stay as they were, since run_bytes was
// estimated for them.
EncodeSplit split_within_memory(EncodeSplit split, const std::vector<std::uint64_t>& run_bytes,
                                const char* what) {
  const size_t held = encoders_memory_holds(split.jobs, split.free_memory, run_bytes);
  if (held < split.jobs) {
    // The dereference needs no check: unknown free memory leaves `held` equal to the jobs, so this
    // branch is not reached.
    QLOG_WARN("{}: free memory ({} MiB) holds {} of {} encoders side by side", what,
              *split.free_memory >> 20, held, split.jobs);
    split.jobs = held;
  }
  return split;
}

std::vector<std::string> clip_video_output(const std::string& label, std::uint64_t frames,
                                           std::uint32_t fps, size_t threads,
                                           const std::string& name) {
  // 512 ticks a frame: every frame time is a whole number of ticks, and the movie's own time
  // scale matches, so the lengths the concat demuxer adds up are exact.
  std::uint64_t ticks = std::uint64_t(std::max<std::uint32_t>(fps, 1)) * 512;
  // The time scale has to fit a signed 32-bit number. At 30 fps it is 15360; a rate too high for
  // 512 ticks a frame falls back to one tick a frame.
  if (ticks > 0x7fffffffu) ticks = std::max<std::uint32_t>(fps, 1);
  const std::string timescale = std::to_string(ticks);
  return {"-map",
          "[" + label + "]",
          "-frames:v",
          std::to_string(frames),
          "-c:v",
          "libx264",
          "-preset",
          "veryfast",
          "-crf",
          "21",
          "-profile:v",
          "high",
          "-pix_fmt",
          "yuv420p",
          "-threads",
          std::to_string(std::max<size_t>(threads, 1)),
          "-r",
          std::to_string(std::max<std::uint32_t>(fps, 1)),
          "-video_track_timescale",
          timescale,
          "-movie_timescale",
          timescale,
          "-an",
          name};
}

// Stamps frames by their count, then keeps numbers 0 to frames - 1. Renumbering first removes gaps
// and offsets in the source's own times.
std::string clip_frame_grid(std::uint64_t frames) {
  return fmt::format("setpts=N/FRAME_RATE/TB,trim=end_frame={}", frames);
}

// Gives a part exactly `samples` samples. apad adds endless silence and atrim cuts it, so a short
// sound is filled up and a long one shortened; without the trim the stream would never end.
std::string clip_audio_tail(std::uint64_t samples, std::uint64_t fade_out) {
  // Numbered again from 0, so the join places each part by its samples alone.
  std::string tail = fmt::format(
      "aresample={},aformat=sample_fmts=flt:sample_rates={}:channel_layouts=stereo,apad,"
      "atrim=end_sample={},asetpts=N/SR/TB",
      kSampleRate, kSampleRate, samples);
  // Limits the fade to the part, as the unsigned subtraction below would wrap. With 44100 samples
  // and a fade of 220 it starts at sample 43880.
  fade_out = std::min(fade_out, samples);
  if (fade_out > 0)
    tail += fmt::format(",afade=t=out:start_sample={}:nb_samples={}", samples - fade_out, fade_out);
  return tail;
}

// Mixes the music under the stream labelled `main` and leaves the result in [a]. That stream is
// the first input of amix, so duration=first ends the mix with it, and normalize=0 keeps amix from
// lowering both inputs.
std::string music_mix_filter(const MusicPlan& music, const std::string& main, size_t music_input) {
  return fmt::format(
      "[{}:a]aresample=44100,aformat=sample_fmts=fltp:channel_layouts=stereo,volume={},"
      "afade=t=in:st=0:d={},afade=t=out:st={}:d={},atrim=0:{},asetpts=N/SR/TB[bg];"
      "[{}]aresample=44100,aformat=sample_fmts=fltp:channel_layouts=stereo[main];"
      "[main][bg]amix=inputs=2:duration=first:dropout_transition=0:normalize=0[a]",
      music_input, fixed3(music.volume), fixed3(music.fade_in), fixed3(music.fade_out_start),
      fixed3(music.fade_out), fixed3(music.total), main);
}

// Builds one ffmpeg call that makes the whole sound track as audio.m4a. Each part with sound must
// bring exactly one input in `part.input`, because the input numbers in the graph are counted
// here.
std::vector<std::string> sound_job_args(const std::vector<std::string>& head,
                                        const std::vector<SoundPart>& parts,
                                        const MusicPlan& music) {
  std::vector<std::string> args = head;
  std::string graph, labels;
  size_t inputs = 0;
  for (size_t i = 0; i < parts.size(); ++i) {
    const SoundPart& part = parts[i];
    const std::string label = fmt::format("[a{}]", i);
    labels += label;
    if (part.input.empty()) {
      // Silence is generated inside the graph and takes no input number. For sound, silence, sound
      // the labels are a0, a1, a2 but the inputs are 0 and 1.
      graph += "anullsrc=r=44100:cl=stereo,";
    } else {
      args.insert(args.end(), part.input.begin(), part.input.end());
      graph += fmt::format("[{}:a]", inputs++);
    }
    if (!part.chain.empty()) graph += part.chain + ",";
    // Sound cut off mid-wave where silence follows is a click: its last few milliseconds fade.
    const bool meets_silence = i + 1 == parts.size() || parts[i + 1].input.empty();
    graph += clip_audio_tail(part.samples, !part.input.empty() && meets_silence ? kCutFade : 0) +
             label + ";";
  }
  graph += fmt::format("{}concat=n={}:v=0:a=1[joined]", labels, parts.size());
  std::string bitrate = "128k";
  if (music.used) {
    for (auto& x : input_args(music.path)) args.push_back(x);
    // The music file was added after all parts, so its input number is the count reached so far.
    graph += ";" + music_mix_filter(music, "joined", inputs);
    bitrate = "192k";
  } else {
    // Passes the sound through unchanged, so that -map "[a]" holds with or without music.
    graph += ";[joined]anull[a]";
  }
  args.insert(args.end(), {"-filter_complex", graph, "-map", "[a]", "-c:a", "aac", "-b:a", bitrate,
                           "-ar", "44100", "-ac", "2", "-vn", "audio.m4a"});
  return args;
}

// Pictures come from list.txt and sound from audio.m4a, both relative to ffmpeg's working folder.
// "-safe 0" lifts the concat demuxer's limits on file names, and faststart moves the index to the
// front of the movie so playback can begin before the whole file is read.
std::vector<std::string> join_with_sound_args(const std::vector<std::string>& head) {
  std::vector<std::string> args = head;
  args.insert(args.end(),
              {"-f", "concat", "-safe", "0", "-i", "list.txt", "-i", "audio.m4a", "-map", "0:v",
               "-map", "1:a", "-c", "copy", "-movflags", "+faststart", "burned.mp4"});
  return args;
}

// Splits the items, in order, into groups of at most `most` so that the costliest group is as
// cheap as possible. Costs 1, 1, 1, 3 in two groups give the first three and the last, with a
// largest cost of 3. No group is empty, and no items give no groups.
std::vector<ItemGroup> balanced_runs(const std::vector<double>& cost, size_t runs, size_t most) {
  const size_t n = cost.size();
  most = std::max<size_t>(most, 1);
  // When `runs` groups cannot hold every item, the groups are a whole number of waves of `runs`
  // side by side, so that no wave leaves encoders idle.
  const size_t needed = (n + most - 1) / most;
  // With 10 items, at most 2 to a group and 4 runs, 5 groups are needed, so runs becomes two
  // waves, 8.
  if (needed > runs && runs > 0) runs *= (needed + runs - 1) / runs;
  // Never fewer groups than can hold the items, nor more than there are items.
  runs = std::clamp<size_t>(runs, needed, n);
  std::vector<double> prefix(n + 1, 0);
  for (size_t i = 0; i < n; ++i) prefix[i + 1] = prefix[i] + cost[i];
  // best[k][e]: the smallest largest group for the first e items in k groups; cut[k][e] where
  // the last of them starts. Only the e from which the other runs - k groups can still hold the
  // rest are kept (lo[k] to hi[k]): a band a few waves wide, so a timeline of tens of thousands
  // of items does not need a table of runs x items.
  const double inf = std::numeric_limits<double>::infinity();
  std::vector<size_t> lo(runs + 1), hi(runs + 1);
  for (size_t k = 0; k <= runs; ++k) {
    // The division comes first so that the product cannot overflow for a huge `most`.
    const size_t rest = (runs - k) > n / most ? n : (runs - k) * most;
    // In the example of 10 items, 8 groups and at most 2 each, the first 3 groups end between item
    // 3 (one each) and item 6 (two each).
    lo[k] = std::max(k, n - std::min(n, rest));
    hi[k] = std::min(n, k > n / most ? n : k * most);
  }
  std::vector<std::vector<double>> best(runs + 1);
  std::vector<std::vector<size_t>> cut(runs + 1);
  best[0] = {0};
  cut[0] = {0};
  for (size_t k = 1; k <= runs; ++k) {
    best[k].assign(hi[k] >= lo[k] ? hi[k] - lo[k] + 1 : 0, inf);
    cut[k].assign(best[k].size(), 0);
    for (size_t e = lo[k]; e <= hi[k]; ++e)
      for (size_t b = std::max({k - 1, e - std::min(e, most), lo[k - 1]}); b < e && b <= hi[k - 1];
           ++b) {
        double v = std::max(best[k - 1][b - lo[k - 1]], prefix[e] - prefix[b]);
        // Strictly smaller, so among equal splits the earliest cut is kept.
        if (v < best[k][e - lo[k]]) {
          best[k][e - lo[k]] = v;
          cut[k][e - lo[k]] = b;
        }
      }
  }
  // Walks back from the end: cut gives the start of the last group, which is where the group
  // before it ends. For k = runs the band holds only n, so the walk starts on a filled entry.
  std::vector<ItemGroup> groups(runs);
  size_t e = n;
  for (size_t k = runs; k >= 1; --k) {
    size_t b = cut[k][e - lo[k]];
    groups[k - 1] = ItemGroup{b, e - b};
    e = b;
  }
  return groups;
}

// One line per clip for the concat demuxer, in playing order. Names are put between the quotes as
// they are, so they must not contain a single quote.
std::string concat_list(const std::vector<std::string>& clip_names) {
  std::string s;
  for (size_t i = 0; i < clip_names.size(); ++i) {
    if (i) s.push_back('\n');
    s += "file '" + clip_names[i] + "'";
  }
  return s;
}

Outcome<void> run_items_in_order(size_t n, size_t jobs, const ItemWork& work,
                                 const std::function<void(size_t)>& started,
                                 const std::function<void(size_t, double)>& progress) {
  // Each item is a group of its own.
  std::vector<ItemGroup> groups(n);
  for (size_t i = 0; i < n; ++i) groups[i] = {i, 1};
  return run_groups_in_order(
      n, groups, jobs,
      [&work](size_t g, const std::function<void(size_t, double)>& fraction) {
        // `fraction` is captured by reference, so the work may report progress only until it
        // returns.
        return work(g, [&fraction, g](double f) { fraction(g, f); });
      },
      started, progress);
}

// Runs groups on up to `jobs` threads but reports items strictly in order. `work` runs on the
// worker threads, several at once, while `started` and `progress` are called only on the calling
// thread. The groups must cover items 0 to n - 1 in order without gaps: an item in no group is
// never marked done, and the wait for it would not end.
Outcome<void> run_groups_in_order(size_t n, const std::vector<ItemGroup>& groups, size_t jobs,
                                  const GroupWork& work, const std::function<void(size_t)>& started,
                                  const std::function<void(size_t, double)>& progress) {
  struct Slot {
    // Below any real fraction, so that a first report of 0 still counts as news.
    double fraction = -1;
    bool done = false;
    Outcome<void> result;
  };
  std::vector<Slot> slots(n);
  std::mutex m;
  std::condition_variable cv;
  std::atomic<size_t> next{0};
  std::atomic<bool> stop{false};

  auto worker = [&] {
    for (;;) {
      if (stop.load()) return;
      size_t g = next.fetch_add(1);
      if (g >= groups.size()) return;
      const ItemGroup group = groups[g];
      Outcome<void> result;
      try {
        result = work(g, [&, group](size_t i, double f) {
          // Reports for items outside the worker's own group are ignored, so one group cannot move
          // another's progress.
          if (i < group.first || i >= group.first + group.count || i >= n) return;
          std::lock_guard lock(m);
          // Only a higher value is stored, so progress never runs backwards; NaN compares false
          // and is dropped.
          if (f > slots[i].fraction) slots[i].fraction = f;
          cv.notify_all();
        });
      } catch (const std::exception& e) {
        // An exception that left a thread function would end the process, so it becomes an
        // ordinary failure of the group.
        result = Outcome<void>::fail(e.what());
      }
      {
        std::lock_guard lock(m);
        for (size_t i = group.first; i < group.first + group.count && i < n; ++i)
          slots[i].done = true;
        // The result is kept on the group's first item alone, which is the first one the reporting
        // loop reaches.
        if (group.first < n) slots[group.first].result = result;
        // No new group starts after a failure, but those running finish. Groups are taken in
        // order, so all earlier ones have been taken and will be marked done; the reporting loop
        // therefore reaches the failed item without hanging.
        if (!result) stop.store(true);
      }
      cv.notify_all();
    }
  };

  jobs = std::max<size_t>(1, std::min(jobs, groups.size()));
  std::vector<std::thread> threads;
  threads.reserve(jobs);
  for (size_t t = 0; t < jobs; ++t) threads.emplace_back(worker);

  Outcome<void> failure;
  // Stops at the first failed item in order, which need not be the one that failed first in time.
  for (size_t i = 0; i < n && failure; ++i) {
    started(i);
    double reported = -1;
    for (;;) {
      double f;
      bool done;
      {
        std::unique_lock lock(m);
        cv.wait(lock, [&] { return slots[i].done || slots[i].fraction > reported; });
        // The fraction and the done flag are read under one lock, so the last progress is passed
        // on before the loop leaves the item. The callbacks run outside the lock and do not hold
        // up the workers.
        f = slots[i].fraction;
        done = slots[i].done;
        if (done && !slots[i].result) failure = slots[i].result;
      }
      if (f > reported) {
        progress(i, f);
        reported = f;
      }
      if (done) break;
    }
  }
  // After a failure the workers may still be busy; they must be joined before the slots and the
  // lock they use go out of scope.
  stop.store(true);
  for (auto& t : threads) t.join();
  return failure;
}

std::vector<TextWindow> run_text_windows(const std::vector<ClipSpan>& spans, size_t first,
                                         size_t count, std::uint32_t fps) {
  std::vector<TextWindow> windows(count);
  const std::uint64_t origin = spans[first].first_frame;
  auto boundary = [&](std::uint64_t frame) {
    return frame == 0 ? 0.0 : (double(frame) - 0.5) / double(fps);
  };
  for (size_t k = 0; k < count; ++k) {
    const ClipSpan& span = spans[first + k];
    windows[k].start = boundary(span.first_frame - origin);
    windows[k].end = k + 1 == count ? double(span.first_frame - origin + span.frames) / double(fps)
                                    : boundary(span.first_frame - origin + span.frames);
  }
  return windows;
}

// Encodes a run of clips into one file and returns the frame count ffmpeg reported, empty if there
// was none. The run is taken by value because its graph and arguments are completed here.
Outcome<std::optional<std::uint64_t>> encode_picture_run(
    const fs::path& ffmpeg, const fs::path& tmp_dir, PictureRun run,
    const std::vector<ClipSpan>& spans, std::uint32_t fps, size_t threads, const EnvOverrides& env,
    const std::function<void(size_t, double)>& fraction) {
  using R = Outcome<std::optional<std::uint64_t>>;
  std::string tail;
  // The joined frames numbered again on the frame grid, then the run's text drawn on them.
  if (run.count > 1) tail = fmt::format("concat=n={}:v=1:a=0,settb=1/{},setpts=N", run.count, fps);
  if (!run.text.empty()) tail += (tail.empty() ? "ass=" : ",ass=") + run.text;
  // A single item without text needs no further filter, so its own output label v0 is mapped
  // directly.
  std::string video_out = "v0";
  if (!tail.empty()) {
    run.graph += run.labels + tail + "[vo];";
    video_out = "vo";
  }
  // The graph ends in ";" on both paths, and that separator must go before ffmpeg reads it.
  run.graph.pop_back();
  run.args.insert(run.args.end(), {"-filter_complex", run.graph});
  for (auto& a : clip_video_output(video_out, run.frames, fps, threads, run.name + ".mp4"))
    run.args.push_back(a);
  const size_t first = run.first, count = run.count;
  const double start = spans[first].start;
  std::optional<std::uint64_t> made;
  auto ran = run_ffmpeg_counting_frames(
      ffmpeg, run.args, tmp_dir,
      [&](double t) {
        for (size_t i = first; i < first + count; ++i) {
          // `t` counts from the start of the run, so the item's offset within the run is taken
          // off. For items of 1 and 2 seconds, t = 2 reports 1.0 for the first and 0.5 for the
          // second.
          const double at = t - (spans[i].start - start);
          if (at > 0) fraction(i, std::clamp(at / std::max(spans[i].length, 0.001), 0.0, 1.0));
        }
      },
      env, &made);
  if (!ran) return R::fail(ran.error);
  return R::ok(made);
}

// Returns the names of the clips in playing order: one for the whole run or, when that fails, one
// for each item encoded alone. A run of one item is not tried a second time, and the first item
// that fails alone ends the attempt.
Outcome<std::vector<std::string>> encode_run_or_items(const ItemGroup& run,
                                                      const EncodeClip& encode) {
  using R = Outcome<std::vector<std::string>>;
  auto whole = encode(run.first, run.count);
  if (whole) return R::ok({std::move(*whole)});
  if (run.count == 1) return R::fail(whole.error);
  std::vector<std::string> clips;
  for (size_t i = run.first; i < run.first + run.count; ++i) {
    auto clip = encode(i, 1);
    if (!clip) return R::fail(clip.error);
    clips.push_back(std::move(*clip));
  }
  return R::ok(std::move(clips));
}

Outcome<void> join_and_place(const fs::path& ffmpeg, const fs::path& tmp_dir,
                             const std::vector<std::string>& head, std::uint64_t planned,
                             const fs::path& output, const std::function<void()>& joined) {
  using R = Outcome<void>;
  // The pictures and the sound both by stream copy; the join counts the frames it wrote.
  std::optional<std::uint64_t> frames;
  if (auto ran =
          run_ffmpeg_counting_frames(ffmpeg, join_with_sound_args(head), tmp_dir, {}, {}, &frames);
      !ran)
    return ran;
  joined();
  // An unknown count is treated like a wrong one. The check comes before the copy, so a faulty
  // join leaves an earlier output file untouched.
  if (!frames || *frames != planned)
    return R::fail(fmt::format("拼接后的成片帧数不对：应为 {} 帧，实际 {} 帧", planned,
                               frames ? std::to_string(*frames) : "无法读取"));
  if (auto placed = replace_file_atomically(tmp_dir / "burned.mp4", output); !placed)
    return R::fail("写入成片失败: " + placed.error);
  return R::ok();
}

Outcome<MusicPlan> make_pictures_and_sound(const std::function<Outcome<void>()>& pictures,
                                           const std::function<RenderSound()>& sound,
                                           const std::optional<std::string>& bgm) {
  using R = Outcome<MusicPlan>;
  // launch::async forces a thread of its own; the default policy could put the sound off until
  // get() and so run it after the pictures.
  std::future<RenderSound> sound_job = std::async(std::launch::async, sound);
  const Outcome<void> pictured = pictures();
  // The sound is waited for even when the pictures failed, since its job may still be writing. If
  // both failed, the error of the pictures is returned.
  RenderSound made = sound_job.get();
  if (!pictured) return R::fail(pictured.error);
  if (!made.made) return R::fail(made.made.error);
  if (!made.music.note.empty())
    QLOG_WARN("background music skipped: {}", trim_text(bgm.value_or("")));
  return R::ok(std::move(made.music));
}

// Flattens the clips of all runs in run order. The ".mp4" added here must match the name under
// which encode_picture_run writes a clip, and list.txt the one join_with_sound_args reads.
Outcome<void> write_join_list(const fs::path& tmp_dir,
                              const std::vector<std::vector<std::string>>& run_clips) {
  std::vector<std::string> clips;
  for (const auto& names : run_clips)
    for (const auto& name : names) clips.push_back(name + ".mp4");
  if (auto wrote = write_text_file(tmp_dir / "list.txt", concat_list(clips)); !wrote)
    return Outcome<void>::fail("写拼接清单失败: " + wrote.error);
  return Outcome<void>::ok();
}

}  // namespace quorix::video_compose
