#include "video_compose/compose.h"

#include <algorithm>
#include <cmath>
#include <future>
#include <map>

#include <fmt/format.h>

#include "lib/log.h"
#include "video_compose/ass.h"

namespace fs = std::filesystem;

namespace quorix::video_compose {

namespace {

constexpr int kWidth = 1080;
constexpr int kHeight = 1920;
constexpr int kFps = 30;

const std::vector<std::string> kHead = {"-y",        "-hide_banner", "-loglevel", "error",
                                        "-progress", "pipe:1",       "-nostats"};

// Per-shot facts, decided in the worker that renders the shot.
struct ShotFacts {
  bool card = false;
  bool native_audio = false;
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

Outcome<ComposeResult> compose_episode_shots(const ComposeRequest& req, const fs::path& ffmpeg,
                                             const CommandContext& ctx, const fs::path& episode_dir,
                                             const fs::path& tmp_dir,
                                             const ComposeOptions& options) {
  using R = Outcome<ComposeResult>;
  const size_t n = req.shots.size();
  if (n == 0) return R::fail("这部作品还没有镜头，先把剧本拆成分镜再合成。");
  const EnvOverrides font_env = write_font_config(tmp_dir);

  std::vector<double> durations(n);
  double total = 0;
  for (size_t i = 0; i < n; ++i) {
    durations[i] = clamp_shot_duration(req.shots[i].duration);
    total += durations[i];
  }
  auto shot_number = [&](size_t i) {
    return req.shots[i].index != 0 ? std::uint64_t(req.shots[i].index) : i + 1;
  };
  auto segment_message = [&](size_t i) {
    return fmt::format("正在处理第 {} / {} 个镜头", shot_number(i), n);
  };

  // Every shot gets its subtitle and the mark burned in, scaled, padded and at the episode's rate
  // on the episode's frame grid. Consecutive shots are encoded together in one run (one encoder,
  // each shot with its own filter chain), the runs' picture clips share one encoder setting and
  // are joined by stream copy; the sound of the whole episode is made beside them in one job and
  // encoded once, so no encoder padding sits between two shots.
  const std::vector<ClipSpan> spans = plan_clip_spans(durations, kFps);
  const std::string mark_text = resolve_mark_text(req.ai_mark);
  EncodeSplit split = default_encode_split();
  // The runs follow the machine's split, not the number of encodes side by side asked for, so the
  // episode is the same file however many run at once.
  const size_t run_count = options.runs ? options.runs : split.jobs;
  if (options.jobs) split.jobs = options.jobs;

  // Footage or card per shot, and whether the footage's own sound is used: asked once per
  // distinct source, all at once before the encodes start.
  std::vector<std::string> footage(n);
  std::vector<ShotFacts> facts(n);
  std::map<std::string, std::shared_future<bool>> probes;
  for (size_t i = 0; i < n; ++i) {
    const ComposeShot& shot = req.shots[i];
    if (shot.video) {
      std::string v = trim_text(*shot.video);
      if (!v.empty() && (is_web_address(v) || is_existing_file(v))) footage[i] = v;
    }
    facts[i].card = footage[i].empty();
    if (!facts[i].card && shot.keep_native_audio && !probes.count(footage[i]))
      probes.emplace(footage[i], std::async(std::launch::async, [&ffmpeg, path = footage[i]] {
                                   return probe_has_audio(ffmpeg, path);
                                 }).share());
  }
  for (size_t i = 0; i < n; ++i)
    facts[i].native_audio =
        !facts[i].card && req.shots[i].keep_native_audio && probes.at(footage[i]).get();

  auto text_file = [&](size_t i) {
    return fmt::format("{}_{:03}.ass", facts[i].card ? "card" : "sub", i + 1);
  };
  for (size_t i = 0; i < n; ++i) {
    const ComposeShot& shot = req.shots[i];
    std::string doc =
        facts[i].card ? card_document(shot, spans[i].length) : ass_header(kWidth, kHeight);
    doc = clip_subtitle_document(std::move(doc), shot.dialogue, mark_text, spans[i].length);
    if (auto err = write_text_file(tmp_dir / text_file(i), doc))
      return R::fail((facts[i].card ? "写文字卡字幕失败: " : "写字幕失败: ") + *err);
  }

  // A card costs less than footage: nothing is decoded or scaled.
  std::vector<double> cost(n);
  for (size_t i = 0; i < n; ++i) cost[i] = double(spans[i].frames) * (facts[i].card ? 0.6 : 1.0);
  // A run holds the decoder and the filter buffers of every source it has read until it ends, so
  // a long episode is cut into more runs than encoders (taken in turn) rather than into longer
  // runs.
  constexpr size_t kShotsPerRun = 4;
  const std::vector<ItemGroup> runs = balanced_runs(cost, run_count, kShotsPerRun);

  // One encode of the pictures of the shots first .. first + count - 1 into "{name}.mp4": a
  // single shot keeps its own name, a run is named after its first shot.
  auto encode_run = [&](size_t first, size_t count,
                        const std::function<void(size_t, double)>& fraction,
                        std::string* clip) -> std::optional<std::string> {
    const std::string name =
        count == 1 ? fmt::format("seg_{:03}", first + 1) : fmt::format("run_{:03}", first + 1);
    std::vector<std::string> args = kHead;
    std::string graph, labels;
    std::uint64_t frames = 0;
    size_t inputs = 0;
    for (size_t i = first; i < first + count; ++i) {
      const ClipSpan& span = spans[i];
      const std::string v = fmt::format("[v{}]", i - first);
      labels += v;
      frames += span.frames;
      // The frames are numbered from 0 on the frame grid before the text is drawn, so the text's
      // times are the shot's own whatever the source's first timestamp.
      const std::string tail =
          fmt::format("fps={},tpad=stop_mode=clone:stop_duration=90,{},ass={},format=yuv420p{};",
                      kFps, clip_frame_grid(span.frames), text_file(i), v);
      if (facts[i].card) {
        graph +=
            fmt::format("color=c=0x14141a:s={}x{}:r={},setsar=1,", kWidth, kHeight, kFps) + tail;
        continue;
      }
      // The source is read no further than the shot uses it (a second more for the frame-rate
      // change to see past the last frame); a shorter source has its last frame held.
      args.insert(args.end(), {"-t", fixed3(span.length + 1.0), "-threads", "2"});
      for (auto& a : input_args(footage[i])) args.push_back(a);
      graph += fmt::format(
                   "[{}:v]scale=1080:1920:force_original_aspect_ratio=decrease,pad=1080:1920:(ow-"
                   "iw)/2:(oh-ih)/2:color=0x0b0b0e,setsar=1,",
                   inputs++) +
               tail;
    }
    std::string video_out = "v0";
    if (count > 1) {
      // The joined frames numbered again on the frame grid.
      graph += fmt::format("{}concat=n={}:v=1:a=0,settb=1/{},setpts=N[vo];", labels, count, kFps);
      video_out = "vo";
    }
    graph.pop_back();
    args.insert(args.end(), {"-filter_complex", graph});
    for (auto& a : clip_video_output(video_out, frames, kFps, split.threads, name + ".mp4"))
      args.push_back(a);
    const double start = spans[first].start;
    std::optional<std::uint64_t> made;
    auto err = run_ffmpeg_counting_frames(
        ffmpeg, args, tmp_dir,
        [&](double t) {
          for (size_t i = first; i < first + count; ++i) {
            const double at = t - (spans[i].start - start);
            if (at > 0) fraction(i, std::clamp(at / spans[i].length, 0.0, 1.0));
          }
        },
        font_env, &made);
    if (err) return err;
    if (!made || *made != frames)
      return fmt::format("拼接后的成片帧数不对：应为 {} 帧，实际 {} 帧", frames,
                         made ? std::to_string(*made) : "无法读取");
    *clip = name;
    return std::nullopt;
  };

  // The sound of the whole episode, made beside the picture runs: every shot's own sound or
  // silence on the frame grid, joined, mixed with the music and encoded once into "audio.m4a".
  struct SoundResult {
    std::optional<std::string> error;
    MusicPlan music;
  };
  auto make_sound = [&]() -> SoundResult {
    SoundResult out;
    std::vector<SoundPart> parts(n);
    for (size_t i = 0; i < n; ++i) {
      parts[i].samples = spans[i].samples;
      if (!facts[i].native_audio) continue;
      parts[i].input = {"-t", fixed3(spans[i].length + 1.0), "-vn"};
      for (auto& a : input_args(footage[i])) parts[i].input.push_back(a);
    }
    out.music = plan_music(ffmpeg, req.bgm, req.bgm_volume, total);
    out.error = run_ffmpeg_with_progress(ffmpeg, sound_job_args(kHead, parts, out.music), tmp_dir);
    return out;
  };
  std::future<SoundResult> sound = std::async(std::launch::async, make_sound);

  std::vector<std::vector<std::string>> run_clips(runs.size());
  auto encode_group =
      [&](size_t g,
          const std::function<void(size_t, double)>& fraction) -> std::optional<std::string> {
    std::string clip;
    auto err = encode_run(runs[g].first, runs[g].count, fraction, &clip);
    if (!err) {
      run_clips[g] = {clip};
      return std::nullopt;
    }
    if (runs[g].count == 1) return err;
    // A run that failed is made again shot by shot, so that the failure names its shot.
    for (size_t i = runs[g].first; i < runs[g].first + runs[g].count; ++i) {
      if (auto shot_err = encode_run(i, 1, fraction, &clip)) return shot_err;
      run_clips[g].push_back(clip);
    }
    return std::nullopt;
  };

  auto failure = run_groups_in_order(
      n, runs, split.jobs, encode_group,
      [&](size_t i) {
        report_compose_progress(ctx, "segment", i, n, 78.0 * double(i) / double(n),
                                segment_message(i));
      },
      [&](size_t i, double f) {
        report_compose_progress(ctx, "segment", i, n, 78.0 * (double(i) + f) / double(n),
                                segment_message(i));
      });
  SoundResult made_sound = sound.get();
  if (failure) return R::fail(*failure);
  if (made_sound.error) return R::fail(*made_sound.error);
  const MusicPlan& music = made_sound.music;
  if (!music.note.empty()) QLOG_WARN("background music skipped: {}", trim_text(*req.bgm));

  std::uint64_t cards = 0, voiced = 0;
  for (const auto& f : facts) {
    cards += f.card ? 1 : 0;
    voiced += f.native_audio ? 1 : 0;
  }

  report_compose_progress(ctx, "merge", n, n, 80, "正在拼接全部镜头");
  std::vector<std::string> clips;
  for (const auto& names : run_clips)
    for (const auto& name : names) clips.push_back(name + ".mp4");
  if (auto err = write_text_file(tmp_dir / "list.txt", concat_list(clips)))
    return R::fail("写拼接清单失败: " + *err);
  // The pictures and the sound both by stream copy; the join counts the frames it wrote.
  std::optional<std::uint64_t> joined;
  if (auto err =
          run_ffmpeg_counting_frames(ffmpeg, join_with_sound_args(kHead), tmp_dir, {}, {}, &joined))
    return R::fail(*err);

  // The subtitles and the mark were burned into each shot; what is left is to make sure the join
  // kept every frame of them.
  report_compose_progress(ctx, "subtitle", n, n, 88, "正在叠加字幕与生成标识");
  const std::uint64_t planned = spans.back().first_frame + spans.back().frames;
  if (!joined || *joined != planned)
    return R::fail(fmt::format("拼接后的成片帧数不对：应为 {} 帧，实际 {} 帧", planned,
                               joined ? std::to_string(*joined) : "无法读取"));

  fs::path output = episode_dir / fmt::format("第{}集_成片_{}.mp4", req.episode_no,
                                              sanitize_file_stem(req.work_title));
  if (auto err = replace_file_atomically(tmp_dir / "burned.mp4", output))
    return R::fail("写入成片失败: " + *err);

  report_compose_progress(ctx, "done", n, n, 100, "成片已生成");

  std::string card_note;
  if (cards == n)
    card_note =
        "本次全部镜头都用文字卡代替画面（当前视频服务未产出真实片段），接上视频模型后画面会自动替换"
        "。";
  else if (cards > 0)
    card_note = fmt::format("其中 {} 个镜头没有真实画面，已用文字卡代替。", cards);

  ComposeResult r;
  r.output = output.string();
  r.duration_sec = total;
  r.segments = n;
  r.with_voice = voiced;
  r.placeholder = cards;
  r.note = join_notes({card_note, music.note});
  return R::ok(std::move(r));
}

Outcome<ComposeResult> compose_episode_task(const ComposeRequest& req, const CommandContext& ctx,
                                            const ComposeOptions& options) {
  using R = Outcome<ComposeResult>;
  if (req.shots.empty()) return R::fail("这部作品还没有镜头，先把剧本拆成分镜再合成。");
  FfmpegLookup ff = locate_ffmpeg(ctx);
  if (!ff.path) return R::fail(ff.error);
  if (trim_text(req.out_dir).empty()) return R::fail("没有设置归档目录，无法确定成片保存位置。");
  fs::path out_dir(req.out_dir);
  fs::path episode_dir = out_dir / "成片";
  std::error_code ec;
  fs::create_directories(episode_dir, ec);
  if (ec) return R::fail("建成片目录失败: " + ec.message());
  return with_temp_dir<R>(out_dir, kComposeTempPrefix, [&](const fs::path& tmp) {
    return compose_episode_shots(req, *ff.path, ctx, episode_dir, tmp, options);
  });
}

}  // namespace quorix::video_compose
