#include "video_compose/compose.h"

#include <algorithm>
#include <cmath>
#include <mutex>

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

  // Every shot is one encode: scaled, padded, at the episode's rate, with its subtitle and the mark
  // burned in, into a picture clip and a PCM sound clip on the episode's frame grid. The picture
  // clips share one encoder setting and are joined by stream copy; the sound is joined as PCM and
  // encoded once, so no encoder padding sits between two shots.
  const std::vector<ClipSpan> spans = plan_clip_spans(durations, kFps);
  const std::string mark_text = resolve_mark_text(req.ai_mark);
  EncodeSplit split = default_encode_split();
  if (options.jobs) split.jobs = options.jobs;

  std::vector<ShotFacts> facts(n);
  std::vector<std::string> clips(n), sounds(n);
  auto encode_shot =
      [&](size_t i, const std::function<void(double)>& fraction) -> std::optional<std::string> {
    const ComposeShot& shot = req.shots[i];
    const ClipSpan& span = spans[i];
    const size_t p = i + 1;
    std::string footage;
    if (shot.video) {
      std::string v = trim_text(*shot.video);
      if (!v.empty() && (is_web_address(v) || is_existing_file(v))) footage = v;
    }
    ShotFacts f;
    f.card = footage.empty();
    f.native_audio = !f.card && shot.keep_native_audio && probe_has_audio(ffmpeg, footage);

    const std::string text_file =
        f.card ? fmt::format("card_{:03}.ass", p) : fmt::format("sub_{:03}.ass", p);
    std::string doc = f.card ? card_document(shot, span.length) : ass_header(kWidth, kHeight);
    doc = clip_subtitle_document(std::move(doc), shot.dialogue, mark_text, span.length);
    if (auto err = write_text_file(tmp_dir / text_file, doc))
      return (f.card ? "写文字卡字幕失败: " : "写字幕失败: ") + *err;

    std::vector<std::string> args = kHead;
    if (f.card) {
      args.insert(args.end(),
                  {"-f", "lavfi", "-i",
                   fmt::format("color=c=0x14141a:s={}x{}:r={}", kWidth, kHeight, kFps)});
    } else {
      args.insert(args.end(), {"-threads", "2"});  // decoding a small source needs few
      for (auto& a : input_args(footage)) args.push_back(a);
    }
    if (!f.native_audio)
      args.insert(args.end(), {"-f", "lavfi", "-i", "anullsrc=r=44100:cl=stereo"});
    const std::string audio_label = f.native_audio ? "[0:a]" : "[1:a]";

    // The frames are numbered from 0 on the frame grid before the text is drawn, so the text's
    // times are the shot's own whatever the source's first timestamp.
    const std::string fit =
        f.card ? "setsar=1"
               : "scale=1080:1920:force_original_aspect_ratio=decrease,pad=1080:1920:(ow-iw)/"
                 "2:(oh-ih)/2:color=0x0b0b0e,setsar=1";
    std::string video_chain = fmt::format(
        "[0:v]{},fps={},tpad=stop_mode=clone:stop_duration=90,{},ass={},format=yuv420p[v]", fit,
        kFps, clip_frame_grid(span.frames), text_file);
    std::string audio_chain = audio_label + clip_audio_tail(span.samples) + "[a]";
    std::string clip = fmt::format("seg_{:03}.mp4", p);
    std::string sound = fmt::format("seg_{:03}.wav", p);
    args.insert(args.end(), {"-filter_complex", video_chain + ";" + audio_chain});
    for (auto& a : clip_video_output("v", span.frames, kFps, split.threads, clip))
      args.push_back(a);
    for (auto& a : clip_audio_output("a", sound)) args.push_back(a);

    auto err = run_ffmpeg_with_progress(
        ffmpeg, args, tmp_dir, [&](double t) { fraction(std::clamp(t / span.length, 0.0, 1.0)); },
        font_env);
    if (err) return err;
    facts[i] = f;
    clips[i] = clip;
    sounds[i] = sound;
    return std::nullopt;
  };

  auto failure = run_items_in_order(
      n, split.jobs, encode_shot,
      [&](size_t i) {
        report_compose_progress(ctx, "segment", i, n, 78.0 * double(i) / double(n),
                                segment_message(i));
      },
      [&](size_t i, double f) {
        report_compose_progress(ctx, "segment", i, n, 78.0 * (double(i) + f) / double(n),
                                segment_message(i));
      });
  if (failure) return R::fail(*failure);

  std::uint64_t cards = 0, voiced = 0;
  for (const auto& f : facts) {
    cards += f.card ? 1 : 0;
    voiced += f.native_audio ? 1 : 0;
  }

  report_compose_progress(ctx, "merge", n, n, 80, "正在拼接全部镜头");
  if (auto err = write_text_file(tmp_dir / "list.txt", concat_list(clips)))
    return R::fail("写拼接清单失败: " + *err);
  if (auto err = write_text_file(tmp_dir / "audio.txt", concat_list(sounds)))
    return R::fail("写拼接清单失败: " + *err);
  MusicPlan music = plan_music(ffmpeg, req.bgm, req.bgm_volume, total);
  if (!music.note.empty()) QLOG_WARN("background music skipped: {}", trim_text(*req.bgm));
  if (auto err = run_ffmpeg_with_progress(ffmpeg, join_args(kHead, music), tmp_dir))
    return R::fail(*err);

  // The subtitles and the mark were burned into each shot; what is left is to make sure the join
  // kept every frame of them.
  report_compose_progress(ctx, "subtitle", n, n, 88, "正在叠加字幕与生成标识");
  const std::uint64_t planned = spans.back().first_frame + spans.back().frames;
  auto joined = count_video_frames(ffmpeg, tmp_dir / "burned.mp4");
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
