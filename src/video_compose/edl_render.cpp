#include "video_compose/edl_render.h"

#include <algorithm>
#include <cmath>
#include <future>
#include <map>
#include <mutex>

#include <fmt/format.h>

#include "lib/log.h"
#include "video_compose/ass.h"

namespace fs = std::filesystem;

namespace quorix::video_compose {

namespace {

const std::vector<std::string> kQuietHead = {"-y", "-hide_banner", "-loglevel", "error"};

std::vector<std::string> progress_head() {
  auto h = kQuietHead;
  h.insert(h.end(), {"-progress", "pipe:1", "-nostats"});
  return h;
}

std::string lower_trimmed(std::string_view s) {
  std::string t = trim_text(s);
  for (auto& c : t)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return t;
}

// Fixed-point the way the signature has always been written, "NaN" and "inf" included.
std::string fixed(double v, int decimals) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  return fmt::format("{:.{}f}", v, decimals);
}

std::string join(const std::vector<std::string>& parts, const char* sep) {
  std::string out;
  for (const auto& p : parts) {
    if (p.empty()) continue;
    if (!out.empty()) out += sep;
    out += p;
  }
  return out;
}

double segment_speed(const EdlSegmentIn& seg) {
  return seg.speed && std::isfinite(*seg.speed) && *seg.speed > 0 ? *seg.speed : 1.0;
}

double segment_volume(const EdlSegmentIn& seg) {
  double v = seg.volume && std::isfinite(*seg.volume) ? *seg.volume : 1.0;
  return std::clamp(v, 0.0, 4.0);
}

Outcome<std::vector<std::string>> preset_filters(const std::optional<std::string>& filter) {
  using R = Outcome<std::vector<std::string>>;
  std::string name = filter ? lower_trimmed(*filter) : "none";
  if (name.empty() || name == "none") return R::ok({});
  if (name == "warm") return R::ok({"eq=saturation=1.06", "colorbalance=rs=.07:gs=.01:bs=-.07"});
  if (name == "cool") return R::ok({"colorbalance=rs=-.06:gs=.01:bs=.07"});
  if (name == "vivid") return R::ok({"eq=saturation=1.35:contrast=1.08"});
  if (name == "bw") return R::ok({"hue=s=0"});
  if (name == "film")
    return R::ok({"eq=contrast=1.12:saturation=0.88", "colorbalance=rs=.04:gs=.01:bs=-.03"});
  return R::fail(fmt::format(
      "未知的画面滤镜预设「{}」—— 合法值：none / warm / cool / vivid / bw / film", name));
}

}  // namespace

double edl_segment_duration(double dur) {
  return std::isfinite(dur) ? std::clamp(dur, 0.05, 3600.0) : 1.0;
}
double edl_filler_duration(double dur) {
  return std::isfinite(dur) ? std::clamp(dur, 0.05, 600.0) : 1.0;
}

bool is_fade_transition(std::string_view name) {
  std::string n = lower_trimmed(name);
  return n == "fade" || n == "dip";
}

std::optional<double> transition_fade_length(const EdlSegmentIn& seg) {
  if (!is_fade_transition(seg.transition_in)) return std::nullopt;
  if (!seg.trans_dur || !std::isfinite(*seg.trans_dur) || *seg.trans_dur <= 0) return std::nullopt;
  return std::fmin(*seg.trans_dur, std::fmax(seg.dur, 0.05));
}

Outcome<std::string> edl_segment_filter_graph(const EdlSegmentIn& seg, size_t position,
                                              std::uint32_t width, std::uint32_t height,
                                              std::uint32_t fps, bool source_has_audio) {
  using R = Outcome<std::string>;
  const double s = segment_speed(seg);
  const double v = segment_volume(seg);
  const auto fade = transition_fade_length(seg);

  std::vector<std::string> video = {
      fmt::format("scale={}:{}:force_original_aspect_ratio=decrease", width, height),
      fmt::format("pad={}:{}:(ow-iw)/2:(oh-ih)/2:color=0x0b0b0e", width, height), "setsar=1"};
  auto presets = preset_filters(seg.filter);
  if (!presets.value) return R::fail(presets.error);
  video.insert(video.end(), presets.value->begin(), presets.value->end());
  if (std::fabs(s - 1) > 1e-6) {
    // Written with six decimals, a speed below half a millionth would divide the timestamps by
    // zero.
    if (fmt::format("{:.6f}", s) == "0.000000")
      return R::fail(
          fmt::format("第 {} 段的播放速度 {} 太小，无法渲染，请把速度调大后再导出", position, s));
    video.push_back(fmt::format("setpts=PTS/{:.6f}", s));
  }
  video.push_back(fmt::format("fps={}", fps));
  if (fade) video.push_back(fmt::format("fade=t=in:st=0:d={:.3f}", *fade));
  video.push_back("tpad=stop_mode=clone:stop_duration=90");
  video.push_back("format=yuv420p");

  std::string audio = source_has_audio ? "[0:a]" : "[1:a]";
  audio += "aformat=sample_fmts=fltp:channel_layouts=stereo";
  if (!(std::fabs(s - 1) < 1e-6)) {
    double r = s;
    while (r > 2) {
      audio += ",atempo=2.0";
      r /= 2;
    }
    while (r < 0.5) {
      audio += ",atempo=0.5";
      r *= 2;
    }
    audio += fmt::format(",atempo={:.6f}", r);
  }
  if (std::fabs(v - 1) > 1e-6) audio += fmt::format(",volume={:.4f}", v);
  if (fade) audio += fmt::format(",afade=t=in:st=0:d={:.3f}", *fade);
  audio += ",apad,aresample=44100[a]";

  std::string chain;
  for (size_t i = 0; i < video.size(); ++i) chain += (i ? "," : "") + video[i];
  return R::ok("[0:v]" + chain + "[v];" + audio);
}

std::uint32_t fnv1a32(std::string_view bytes) {
  std::uint32_t h = 0x811c9dc5u;
  for (unsigned char c : bytes) {
    h ^= c;
    h *= 16777619u;
  }
  return h;
}

std::string edl_plan_signature(const RenderEdlRequest& req) {
  std::string sig =
      fmt::format("{}x{}@{}|{}", req.width, req.height, req.fps, fixed(req.total_dur, 3));
  for (const auto& s : req.segments) {
    std::string asset = s.asset_path.substr(0, s.asset_path.find('?'));
    sig += fmt::format("S{}:{}-{}@{}x{}v{}|{}|{}", s.index, fixed(s.src_in, 3), fixed(s.src_out, 3),
                       fixed(s.at, 3), fixed(s.speed.value_or(1.0), 4),
                       fixed(s.volume.value_or(1.0), 4), asset, s.text);
  }
  for (const auto& f : req.fillers) sig += fmt::format("G:{}+{}", fixed(f.at, 3), fixed(f.dur, 3));
  return sig;
}

std::string edl_output_name(const RenderEdlRequest& req) {
  return fmt::format("{}_剪辑_{:08x}.mp4", sanitize_file_stem(req.title),
                     fnv1a32(edl_plan_signature(req)));
}

std::string edl_transition_note(const std::vector<TimelineItem>& items) {
  std::vector<std::string> names;
  bool hard_cuts = false;
  for (const auto& item : items) {
    if (!item.segment) continue;
    std::string tr = lower_trimmed(item.segment->transition_in);
    if (tr.empty() || tr == "cut") continue;
    if (item.segment->trans_dur && *item.segment->trans_dur > 0 && !is_fade_transition(tr)) {
      hard_cuts = true;
      if (std::find(names.begin(), names.end(), tr) == names.end()) names.push_back(tr);
    }
  }
  if (!hard_cuts) return {};
  std::string joined;
  for (size_t i = 0; i < names.size(); ++i) joined += (i ? " / " : "") + names[i];
  return fmt::format(
      "转场 {} 按硬切处理（目前实现了 fade / dip 的淡入；交叉溶解与划像需要改拼接架构）", joined);
}

Outcome<EdlTimeline> build_edl_timeline(const RenderEdlRequest& req) {
  using R = Outcome<EdlTimeline>;
  if (req.segments.empty()) return R::fail("时间轴上一段都没有，先点「还原」再导出。");
  if (trim_text(req.out_dir).empty()) return R::fail("没有找到可保存的位置（归档目录还没就绪）。");
  EdlTimeline t;
  t.width = req.width ? req.width : 1080;
  t.height = req.height ? req.height : 1920;
  t.fps = req.fps ? req.fps : 30;
  auto start = [](double at) { return std::isnan(at) ? 0.0 : std::max(at, 0.0); };
  for (const auto& s : req.segments) t.items.push_back({start(s.at), s.dur, &s});
  for (const auto& f : req.fillers) t.items.push_back({start(f.at), f.dur, nullptr});
  std::stable_sort(t.items.begin(), t.items.end(),
                   [](const TimelineItem& a, const TimelineItem& b) { return a.at < b.at; });
  double covered = 0;
  for (const auto& item : t.items) {
    if (item.at - covered > 0.001)
      return R::fail(fmt::format(
          "时间轴在 {:.3f} 秒处有 {:.3f} 秒没被覆盖 —— 缺口必须由渲染计划显式给出，否则 ffmpeg 的 "
          "concat 会把它静默吃掉（成片凭空变短）",
          covered, item.at - covered));
    if (covered - item.at > 0.001)
      return R::fail(fmt::format("时间轴在 {:.3f} 秒处发生重叠，请先「贴齐」再导出", item.at));
    double end = item.at + item.dur;
    if (!std::isnan(end)) covered = std::max(covered, end);
  }
  t.covered = covered;
  t.target_total = req.total_dur > 0 ? req.total_dur : covered;
  if (std::fabs(covered - t.target_total) > 0.05)
    return R::fail(fmt::format("剪辑表自相矛盾：各段合计 {:.3f} 秒，但总时长写的是 {:.3f} 秒",
                               covered, t.target_total));
  return R::ok(std::move(t));
}

Outcome<std::string> encode_edl_segment(const fs::path& ffmpeg, const fs::path& tmp_dir, size_t p,
                                        const EdlSegmentIn& seg, std::uint32_t width,
                                        std::uint32_t height, std::uint32_t fps,
                                        const MediaProbe& source, const ClipBurn& burn,
                                        const std::function<void(double)>& fraction,
                                        const EnvOverrides& env) {
  using R = Outcome<std::string>;
  const bool source_has_audio = source.has_audio;
  const std::string path = trim_text(seg.asset_path);
  std::string name = fmt::format("seg_{:03}.mp4", p);
  if (path.empty()) return R::fail(fmt::format("第 {} 段没有素材地址", p));
  if (!is_web_address(path)) {
    std::error_code ec;
    if (!fs::is_regular_file(path, ec))
      return R::fail(fmt::format("第 {} 段的素材找不到：{}", p, path));
  }
  const double ss = std::isfinite(seg.src_in) && seg.src_in > 0 ? seg.src_in : 0.0;
  // A source ffmpeg cannot describe fails in the encode with ffmpeg's own text.
  if (source.opened && !source.has_video)
    return R::fail(fmt::format("第 {} 段的素材没有画面：{}", p, path));
  if (source.duration && ss >= *source.duration)
    return R::fail(
        fmt::format("第 {} 段的入点 {:.3f} 秒超出了素材的长度 {:.3f} 秒", p, ss, *source.duration));
  std::vector<std::string> args = progress_head();
  args.insert(args.end(), {"-ss", fixed3(ss), "-threads", "2"});
  for (auto& a : input_args(path)) args.push_back(a);
  if (!source_has_audio)
    args.insert(args.end(), {"-f", "lavfi", "-i", "anullsrc=r=44100:cl=stereo"});
  auto graph = edl_segment_filter_graph(seg, p, width, height, fps, source_has_audio);
  if (!graph.value) return R::fail(graph.error);
  const std::string sound = fmt::format("seg_{:03}.wav", p);
  // The frames numbered from 0 on the frame grid, then the text drawn: its times are the clip's.
  args.insert(args.end(),
              {"-filter_complex", *graph.value + ";[v]" + clip_frame_grid(burn.span.frames) +
                                      ",ass=" + burn.text_file + "[vo];[a]" +
                                      clip_audio_tail(burn.span.samples) + "[ao]"});
  for (auto& a : clip_video_output("vo", burn.span.frames, fps, burn.threads, name))
    args.push_back(a);
  for (auto& a : clip_audio_output("ao", sound)) args.push_back(a);
  const double d = burn.span.length;
  auto err = run_ffmpeg_with_progress(
      ffmpeg, args, tmp_dir,
      [&](double t) {
        if (fraction) fraction(std::clamp(t / std::max(d, 0.001), 0.0, 1.0));
      },
      env);
  if (err) return R::fail(*err);
  // A seek into the last frame's time still passes the check above and decodes no picture.
  auto frames = count_video_frames(ffmpeg, tmp_dir / name);
  if (!frames || *frames == 0)
    return R::fail(fmt::format("第 {} 段没有渲染出画面：入点 {:.3f} 秒已在素材的结尾", p, ss));
  return R::ok(name);
}

Outcome<RenderEdlResult> render_edl_timeline(const EdlTimeline& timeline, const fs::path& ffmpeg,
                                             const CommandContext& ctx, const fs::path& tmp_dir,
                                             const RenderEdlRequest& req, const fs::path& out_dir,
                                             const EdlOptions& options) {
  using R = Outcome<RenderEdlResult>;
  const auto& items = timeline.items;
  const size_t n = items.size();
  const EnvOverrides font_env = write_font_config(tmp_dir);
  const std::uint32_t W = timeline.width, H = timeline.height, F = timeline.fps;

  // Per item: its filler number, its length as encoded and where it lies on the frame grid of the
  // joined video. Each item is one encode with its own text and the mark burned in; the picture
  // clips are joined by stream copy and the sound, joined as PCM, is encoded once.
  std::vector<size_t> filler_no(n, 0);
  std::vector<double> length(n);
  size_t fillers = 0;
  for (size_t i = 0; i < n; ++i) {
    if (!items[i].segment) filler_no[i] = ++fillers;
    length[i] =
        items[i].segment ? edl_segment_duration(items[i].dur) : edl_filler_duration(items[i].dur);
  }
  const std::vector<ClipSpan> spans = plan_clip_spans(length, F);
  const double real_total = spans.back().start + spans.back().length;
  const std::string mark_text = resolve_mark_text(req.ai_mark);
  EncodeSplit split = default_encode_split();
  if (options.jobs) split.jobs = options.jobs;
  auto item_message = [&](size_t i) {
    return items[i].segment ? fmt::format("正在处理第 {} / {} 段", i + 1, n)
                            : fmt::format("正在补第 {} 处空隙", filler_no[i]);
  };
  auto emit = [&](const char* phase, std::uint64_t done, double percent,
                  const std::string& message) {
    emit_compose_progress(ctx, ComposeProgress{phase, done, n, percent, message});
  };

  // What a source holds (its streams and length), asked once per distinct path.
  std::mutex probe_mutex;
  std::map<std::string, std::shared_future<MediaProbe>> probe_cache;
  auto probe_source = [&](const std::string& path) {
    std::promise<MediaProbe> mine;
    std::shared_future<MediaProbe> answer;
    bool probe = false;
    {
      std::lock_guard lock(probe_mutex);
      auto it = probe_cache.find(path);
      if (it == probe_cache.end()) {
        answer = mine.get_future().share();
        probe_cache.emplace(path, answer);
        probe = true;
      } else {
        answer = it->second;
      }
    }
    if (probe) mine.set_value(probe_media(ffmpeg, path));
    return answer.get();
  };

  std::vector<std::string> clips(n), sounds(n);
  auto encode_item =
      [&](size_t i, const std::function<void(double)>& fraction) -> std::optional<std::string> {
    const size_t p = i + 1;
    const bool gap = !items[i].segment;
    ClipBurn burn{spans[i], fmt::format("{}_{:03}.ass", gap ? "gap" : "seg", p), split.threads};
    const std::string dialogue = gap ? std::string() : items[i].segment->text;
    if (auto err = write_text_file(
            tmp_dir / burn.text_file,
            clip_subtitle_document(ass_header(1080, 1920), dialogue, mark_text, burn.span.length)))
      return "写字幕失败: " + *err;
    if (gap) {
      std::string name = fmt::format("gap_{:03}.mp4", p);
      std::string sound = fmt::format("gap_{:03}.wav", p);
      std::vector<std::string> args = kQuietHead;
      args.insert(args.end(),
                  {"-f", "lavfi", "-i", fmt::format("color=c=0x000000:s={}x{}:r={}", W, H, F), "-f",
                   "lavfi", "-i", "anullsrc=r=44100:cl=stereo", "-filter_complex",
                   "[0:v]setsar=1," + clip_frame_grid(burn.span.frames) + ",ass=" + burn.text_file +
                       ",format=yuv420p[v];[1:a]" + clip_audio_tail(burn.span.samples) + "[a]"});
      for (auto& a : clip_video_output("v", burn.span.frames, F, burn.threads, name))
        args.push_back(a);
      for (auto& a : clip_audio_output("a", sound)) args.push_back(a);
      if (auto err = run_ffmpeg_with_progress(ffmpeg, args, tmp_dir, {}, font_env)) return err;
      clips[i] = name;
      sounds[i] = sound;
      return std::nullopt;
    }
    const EdlSegmentIn& seg = *items[i].segment;
    const MediaProbe source = probe_source(trim_text(seg.asset_path));
    auto clip =
        encode_edl_segment(ffmpeg, tmp_dir, p, seg, W, H, F, source, burn, fraction, font_env);
    if (!clip.value) return clip.error;
    clips[i] = *clip.value;
    sounds[i] = fmt::format("seg_{:03}.wav", p);
    return std::nullopt;
  };

  auto failure = run_items_in_order(
      n, split.jobs, encode_item,
      [&](size_t i) { emit("segment", i, 78.0 * double(i) / double(n), item_message(i)); },
      [&](size_t i, double f) {
        if (items[i].segment)
          emit("segment", i, 78.0 * (double(i) + f) / double(n), item_message(i));
      });
  if (failure) return R::fail(*failure);

  if (auto err = write_text_file(tmp_dir / "list.txt", concat_list(clips)))
    return R::fail("写拼接清单失败: " + *err);
  if (auto err = write_text_file(tmp_dir / "audio.txt", concat_list(sounds)))
    return R::fail("写拼接清单失败: " + *err);
  emit("merge", n, 80, "正在拼接片段");
  MusicPlan music = plan_music(ffmpeg, req.bgm, req.bgm_volume, real_total);
  if (!music.note.empty()) QLOG_WARN("background music skipped: {}", trim_text(*req.bgm));
  if (auto err = run_ffmpeg_with_progress(ffmpeg, join_args(progress_head(), music), tmp_dir))
    return R::fail(*err);

  // The text was burned into each clip; what is left is to make sure the join kept every frame.
  emit("subtitle", n, 88, "正在叠加字幕与生成标识");
  const std::uint64_t planned = spans.back().first_frame + spans.back().frames;
  auto joined = count_video_frames(ffmpeg, tmp_dir / "burned.mp4");
  if (!joined || *joined != planned)
    return R::fail(fmt::format("拼接后的成片帧数不对：应为 {} 帧，实际 {} 帧", planned,
                               joined ? std::to_string(*joined) : "无法读取"));

  fs::path output = out_dir / edl_output_name(req);
  if (auto err = replace_file_atomically(tmp_dir / "burned.mp4", output))
    return R::fail("写入成片失败: " + *err);
  emit("done", n, 100, "成片已生成");

  std::vector<std::string> notes;
  if (fillers > 0) notes.push_back(fmt::format("{} 处空隙已用黑场填充", fillers));
  notes.push_back(edl_transition_note(items));
  notes.push_back(music.note);

  RenderEdlResult r;
  r.output = output.string();
  r.duration_sec = timeline.target_total;
  r.segments = req.segments.size();
  r.fillers = fillers;
  r.note = join(notes, "；");
  return R::ok(std::move(r));
}

Outcome<RenderEdlResult> render_edl(const RenderEdlRequest& req, const fs::path& ffmpeg,
                                    const CommandContext& ctx, const EdlOptions& options) {
  using R = Outcome<RenderEdlResult>;
  auto timeline = build_edl_timeline(req);
  if (!timeline.value) return R::fail(timeline.error);
  fs::path out_dir = fs::path(req.out_dir) / "剪辑";
  std::error_code ec;
  fs::create_directories(out_dir, ec);
  if (ec) return R::fail("建剪辑目录失败: " + ec.message());
  return with_temp_dir<R>(req.out_dir, ".edl_tmp_", [&](const fs::path& tmp) {
    return render_edl_timeline(*timeline.value, ffmpeg, ctx, tmp, req, out_dir, options);
  });
}

}  // namespace quorix::video_compose
