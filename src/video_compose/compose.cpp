#include "video_compose/compose.h"

#include <algorithm>
#include <cmath>
#include <map>

#include <fmt/format.h>

#include "video_compose/ass.h"

namespace fs = std::filesystem;

namespace quorix::video_compose {

namespace {

constexpr int kWidth = 1080;
constexpr int kHeight = 1920;
constexpr int kFps = 30;

const std::vector<std::string> kHead = {"-y",        "-hide_banner", "-loglevel", "error",
                                        "-progress", "pipe:1",       "-nostats"};

// Per-shot facts, decided before the encodes.
struct ShotFacts {
  bool card = false;
};

std::string join_notes(const std::vector<std::string>& notes) {
  std::string out;
  for (const auto& n : notes) {
    if (n.empty()) continue;
    if (!out.empty()) out += "；";
    out += n;
  }
  return out;
}

}  // namespace

double clamp_shot_duration(double d) {
  if (std::isnan(d)) return 0.5;
  return std::clamp(d, 0.5, 60.0);
}

void report_compose_progress(const CommandContext& ctx, const char* phase, std::uint64_t done,
                             std::uint64_t total, double percent, const std::string& message) {
  emit_compose_progress(ctx, ComposeProgress{phase, done, total, percent, message});
}

namespace {

// One composition of an episode's shots. Every shot gets its subtitle and the mark burned in,
// scaled, padded and at the episode's rate on the episode's frame grid. Consecutive shots are
// encoded together in one run (one encoder, each shot with its own filter chain), the runs'
// picture clips share one encoder setting and are joined by stream copy; the sound of the whole
// episode is made beside them in one job and encoded once, so no encoder padding sits between two
// shots.
class EpisodeRender {
 public:
  EpisodeRender(const ComposeRequest& req, const fs::path& ffmpeg, const CommandContext& ctx,
                const fs::path& episode_dir, const fs::path& tmp_dir, const ComposeOptions& options)
      : req_(req),
        n_(req.shots.size()),
        ffmpeg_(ffmpeg),
        ctx_(ctx),
        episode_dir_(episode_dir),
        tmp_dir_(tmp_dir),
        font_env_(write_font_config(tmp_dir)) {
    plan(options);
  }

  Outcome<ComposeResult> run();

 private:
  void plan(const ComposeOptions& options);
  void decide_shots();
  void decide_native_audio();
  void plan_runs();
  void fit_runs_to_memory();
  std::string run_text(size_t first, size_t count) const;
  std::string segment_message(size_t i) const;
  Outcome<std::string> encode_run(size_t first, size_t count,
                                  const std::function<void(size_t, double)>& fraction);
  RenderSound make_sound();
  Outcome<void> encode_pictures();
  ComposeResult result(const fs::path& output, const MusicPlan& music) const;

  const ComposeRequest& req_;
  const size_t n_;
  const fs::path& ffmpeg_;
  const CommandContext& ctx_;
  const fs::path& episode_dir_;
  const fs::path& tmp_dir_;
  const EnvOverrides font_env_;

  double total_ = 0;
  std::vector<ClipSpan> spans_;
  std::string mark_text_;
  EncodeSplit split_;
  bool jobs_asked_ = false;  // the encodes side by side were given, not the machine's
  size_t run_count_ = 0;
  std::vector<std::string> footage_;  // per shot; empty: a card
  std::vector<ShotFacts> facts_;
  std::vector<bool> native_audio_;  // per shot; set by the sound job
  std::vector<ItemGroup> runs_;
  std::vector<std::vector<std::string>> run_clips_;
};

void EpisodeRender::plan(const ComposeOptions& options) {
  std::vector<double> durations(n_);
  for (size_t i = 0; i < n_; ++i) {
    durations[i] = clamp_shot_duration(req_.shots[i].duration);
    total_ += durations[i];
  }
  spans_ = plan_clip_spans(durations, kFps);
  mark_text_ = resolve_mark_text(req_.ai_mark);
  split_ = default_encode_split();
  // The runs follow the machine's split, not the number of encodes side by side asked for, so the
  // episode is the same file however many run at once.
  run_count_ = options.runs ? options.runs : split_.jobs;
  if (options.jobs) split_.jobs = options.jobs;
  jobs_asked_ = options.jobs != 0;
}

// Footage or card per shot, known before any encode.
void EpisodeRender::decide_shots() {
  footage_.assign(n_, {});
  facts_.assign(n_, {});
  for (size_t i = 0; i < n_; ++i) {
    const ComposeShot& shot = req_.shots[i];
    if (shot.video) {
      std::string v = trim_text(*shot.video);
      if (!v.empty() && (is_web_address(v) || is_existing_file(v))) footage_[i] = v;
    }
    facts_[i].card = footage_[i].empty();
  }
}

// Whether each shot's footage gives its own sound: only the sound job needs it, so it is asked
// there, of every distinct source at once in one ffmpeg, while the pictures are encoded.
void EpisodeRender::decide_native_audio() {
  std::vector<std::string> sources;
  for (size_t i = 0; i < n_; ++i)
    if (!facts_[i].card && req_.shots[i].keep_native_audio &&
        std::find(sources.begin(), sources.end(), footage_[i]) == sources.end())
      sources.push_back(footage_[i]);
  const std::vector<MediaProbe> probes = probe_media_all(ffmpeg_, sources);
  native_audio_.assign(n_, false);
  for (size_t i = 0; i < n_; ++i) {
    if (facts_[i].card || !req_.shots[i].keep_native_audio) continue;
    const auto at = std::find(sources.begin(), sources.end(), footage_[i]) - sources.begin();
    native_audio_[i] = probes[size_t(at)].has_audio;
  }
}

std::string EpisodeRender::segment_message(size_t i) const {
  const auto number = req_.shots[i].index != 0 ? std::uint64_t(req_.shots[i].index) : i + 1;
  return fmt::format("正在处理第 {} / {} 个镜头", number, n_);
}

// The text burned over the shots first .. first + count - 1: each shot's card, dialogue and the
// mark, for as long as the shot shows.
std::string EpisodeRender::run_text(size_t first, size_t count) const {
  std::string doc = ass_header(kWidth, kHeight);
  const std::vector<TextWindow> windows = run_text_windows(spans_, first, count, kFps);
  for (size_t k = 0; k < count; ++k) {
    const ComposeShot& shot = req_.shots[first + k];
    if (facts_[first + k].card) doc += card_lines(shot, windows[k]);
    doc += clip_text_lines(shot.dialogue, mark_text_, windows[k]);
  }
  return doc;
}

void EpisodeRender::plan_runs() {
  // A card costs less than footage: nothing is decoded or scaled.
  std::vector<double> cost(n_);
  for (size_t i = 0; i < n_; ++i) cost[i] = double(spans_[i].frames) * (facts_[i].card ? 0.6 : 1.0);
  // A run holds the decoder and the filter buffers of every source it has read until it ends
  // (episode_run_memory), so an episode of many shots is cut into more runs than encoders
  // (taken in turn); each run costs about a processor second of its own (the encoder's start, and
  // a tenth of a second for each source opened), so a run holds up to twelve shots.
  constexpr size_t kShotsPerRun = 12;
  runs_ = balanced_runs(cost, run_count_, kShotsPerRun);
  run_clips_.assign(runs_.size(), {});
}

// No more runs side by side than the free memory holds, each as its shots make it. The sources are
// counted at 3840 × 2160 first, and their sizes asked (of all of them, in one ffmpeg) only when
// that much would not fit, so that a machine with room to spare starts the encodes at once.
void EpisodeRender::fit_runs_to_memory() {
  if (jobs_asked_ || !split_.free_memory) return;
  auto runs_memory = [&](const std::map<std::string, std::uint64_t>& pixels) {
    std::vector<std::uint64_t> bytes;
    for (const auto& run : runs_) {
      std::vector<std::uint64_t> sources;
      size_t cards = 0;
      for (size_t i = run.first; i < run.first + run.count; ++i) {
        if (facts_[i].card) {
          ++cards;
          continue;
        }
        auto it = pixels.find(footage_[i]);
        sources.push_back(it == pixels.end() || it->second == 0 ? kUnknownSourcePixels
                                                                : it->second);
      }
      bytes.push_back(episode_run_memory(split_.threads, sources, cards));
    }
    return bytes;
  };
  if (encoders_memory_holds(split_.jobs, split_.free_memory, runs_memory({})) >= split_.jobs)
    return;
  std::vector<std::string> sources;
  for (size_t i = 0; i < n_; ++i)
    if (!facts_[i].card && std::find(sources.begin(), sources.end(), footage_[i]) == sources.end())
      sources.push_back(footage_[i]);
  const std::vector<MediaProbe> probes = probe_media_all(ffmpeg_, sources);
  std::map<std::string, std::uint64_t> pixels;
  for (size_t k = 0; k < sources.size(); ++k)
    pixels[sources[k]] = std::uint64_t(probes[k].width) * probes[k].height;
  split_ = split_within_memory(split_, runs_memory(pixels), "episode");
}

// One encode of the pictures of the shots first .. first + count - 1 into "{name}.mp4": a single
// shot keeps its own name, a run is named after its first shot.
Outcome<std::string> EpisodeRender::encode_run(
    size_t first, size_t count, const std::function<void(size_t, double)>& fraction) {
  PictureRun run;
  run.first = first;
  run.count = count;
  run.name = count == 1 ? fmt::format("seg_{:03}", first + 1) : fmt::format("run_{:03}", first + 1);
  run.args = kHead;
  run.text = run.name + ".ass";
  if (auto wrote = write_text_file(tmp_dir_ / run.text, run_text(first, count)); !wrote)
    return Outcome<std::string>::fail("写字幕失败: " + wrote.error);
  size_t inputs = 0;
  for (size_t i = first; i < first + count; ++i) {
    const ClipSpan& span = spans_[i];
    const std::string v = fmt::format("[v{}]", i - first);
    run.labels += v;
    run.frames += span.frames;
    // The frames are numbered from 0 on the frame grid, so the run's text finds each shot at its
    // place whatever the source's first timestamp.
    const std::string tail =
        fmt::format("fps={},tpad=stop_mode=clone:stop_duration=90,{},format=yuv420p{};", kFps,
                    clip_frame_grid(span.frames), v);
    if (facts_[i].card) {
      run.graph +=
          fmt::format("color=c=0x14141a:s={}x{}:r={},setsar=1,", kWidth, kHeight, kFps) + tail;
      continue;
    }
    // The source is read no further than the shot uses it (a second more for the frame-rate
    // change to see past the last frame); a shorter source has its last frame held. With runs
    // side by side the processors are busy anyway, and a decoder of one thread costs less (its
    // own frames and thread start); a lone run gets a second decoding thread to keep its encoder
    // fed.
    run.args.insert(run.args.end(),
                    {"-t", fixed3(span.length + 1.0), "-threads", split_.jobs > 1 ? "1" : "2"});
    for (auto& a : input_args(footage_[i])) run.args.push_back(a);
    run.graph += fmt::format(
                     "[{}:v]scale=1080:1920:force_original_aspect_ratio=decrease,pad=1080:1920:(ow-"
                     "iw)/2:(oh-ih)/2:color=0x0b0b0e,setsar=1,",
                     inputs++) +
                 tail;
  }
  const std::string name = run.name;
  const std::uint64_t frames = run.frames;
  auto ran = encode_picture_run(ffmpeg_, tmp_dir_, std::move(run), spans_, kFps, split_.threads,
                                font_env_, fraction);
  if (!ran) return Outcome<std::string>::fail(ran.error);
  const std::optional<std::uint64_t>& made = *ran;
  if (!made || *made != frames)
    return Outcome<std::string>::fail(fmt::format("拼接后的成片帧数不对：应为 {} 帧，实际 {} 帧",
                                                  frames,
                                                  made ? std::to_string(*made) : "无法读取"));
  return Outcome<std::string>::ok(name);
}

// The sound of the whole episode, made beside the picture runs: every shot's own sound or silence
// on the frame grid, joined, mixed with the music and encoded once into "audio.m4a".
RenderSound EpisodeRender::make_sound() {
  RenderSound out;
  std::vector<SoundPart> parts(n_);
  decide_native_audio();
  for (size_t i = 0; i < n_; ++i) {
    parts[i].samples = spans_[i].samples;
    if (!native_audio_[i]) continue;
    parts[i].input = {"-t", fixed3(spans_[i].length + 1.0), "-vn"};
    for (auto& a : input_args(footage_[i])) parts[i].input.push_back(a);
  }
  out.music = plan_music(ffmpeg_, req_.bgm, req_.bgm_volume, total_);
  out.made = run_ffmpeg_with_progress(ffmpeg_, sound_job_args(kHead, parts, out.music), tmp_dir_);
  return out;
}

Outcome<void> EpisodeRender::encode_pictures() {
  return run_groups_in_order(
      n_, runs_, split_.jobs,
      [&](size_t g, const std::function<void(size_t, double)>& fraction) -> Outcome<void> {
        auto clips = encode_run_or_items(runs_[g], [&](size_t first, size_t count) {
          return encode_run(first, count, fraction);
        });
        if (!clips) return Outcome<void>::fail(clips.error);
        run_clips_[g] = std::move(*clips);
        return Outcome<void>::ok();
      },
      [&](size_t i) {
        report_compose_progress(ctx_, "segment", i, n_, 78.0 * double(i) / double(n_),
                                segment_message(i));
      },
      [&](size_t i, double f) {
        report_compose_progress(ctx_, "segment", i, n_, 78.0 * (double(i) + f) / double(n_),
                                segment_message(i));
      });
}

Outcome<ComposeResult> EpisodeRender::run() {
  using R = Outcome<ComposeResult>;
  decide_shots();
  plan_runs();
  fit_runs_to_memory();
  auto made = make_pictures_and_sound([this] { return encode_pictures(); },
                                      [this] { return make_sound(); }, req_.bgm);
  if (!made) return R::fail(made.error);
  const MusicPlan& music = *made;

  report_compose_progress(ctx_, "merge", n_, n_, 80, "正在拼接全部镜头");
  if (auto listed = write_join_list(tmp_dir_, run_clips_); !listed) return R::fail(listed.error);
  // The subtitles and the mark were burned into each shot; what is left is to make sure the join
  // kept every frame of them.
  const fs::path output = episode_dir_ / fmt::format("第{}集_成片_{}.mp4", req_.episode_no,
                                                     sanitize_file_stem(req_.work_title));
  if (auto placed = join_and_place(
          ffmpeg_, tmp_dir_, kHead, spans_.back().first_frame + spans_.back().frames, output,
          [&] { report_compose_progress(ctx_, "subtitle", n_, n_, 88, "正在叠加字幕与生成标识"); });
      !placed)
    return R::fail(placed.error);

  report_compose_progress(ctx_, "done", n_, n_, 100, "成片已生成");
  return R::ok(result(output, music));
}

ComposeResult EpisodeRender::result(const fs::path& output, const MusicPlan& music) const {
  std::uint64_t cards = 0, voiced = 0;
  for (size_t i = 0; i < n_; ++i) {
    cards += facts_[i].card ? 1 : 0;
    voiced += native_audio_[i] ? 1 : 0;
  }
  std::string card_note;
  if (cards == n_)
    card_note =
        "本次全部镜头都用文字卡代替画面（当前视频服务未产出真实片段），接上视频模型后画面会自动替换"
        "。";
  else if (cards > 0)
    card_note = fmt::format("其中 {} 个镜头没有真实画面，已用文字卡代替。", cards);

  ComposeResult r;
  r.output = output.string();
  r.duration_sec = total_;
  r.segments = n_;
  r.with_voice = voiced;
  r.placeholder = cards;
  r.note = join_notes({card_note, music.note});
  return r;
}

}  // namespace

Outcome<ComposeResult> compose_episode_shots(const ComposeRequest& req, const fs::path& ffmpeg,
                                             const CommandContext& ctx, const fs::path& episode_dir,
                                             const fs::path& tmp_dir,
                                             const ComposeOptions& options) {
  if (req.shots.empty())
    return Outcome<ComposeResult>::fail("这部作品还没有镜头，先把剧本拆成分镜再合成。");
  return EpisodeRender(req, ffmpeg, ctx, episode_dir, tmp_dir, options).run();
}

Outcome<ComposeResult> compose_episode_task(const ComposeRequest& req, const CommandContext& ctx,
                                            const ComposeOptions& options) {
  using R = Outcome<ComposeResult>;
  if (req.shots.empty()) return R::fail("这部作品还没有镜头，先把剧本拆成分镜再合成。");
  FfmpegLookup ff = locate_ffmpeg(ctx);
  if (!ff.path) return R::fail(ff.error);
  if (trim_text(req.out_dir).empty()) return R::fail("没有设置归档目录，无法确定成片保存位置。");
  const fs::path out_dir(req.out_dir);
  // Written through the folders held open, named by their names in the answer.
  auto held = hold_output_folder(out_dir, "成片");
  if (!held) return R::fail("建成片目录失败: " + held.error);
  const fs::path episode_dir = held->sub.proc_path();
  auto r = with_temp_dir<R>(held->folder.proc_path(), kComposeTempPrefix, [&](const fs::path& tmp) {
    return compose_episode_shots(req, *ff.path, ctx, episode_dir, tmp, options);
  });
  if (r.value) r.value->output = (out_dir / "成片" / fs::path(r.value->output).filename()).string();
  return r;
}

}  // namespace quorix::video_compose
