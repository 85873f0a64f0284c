#include "video_compose/edl_render.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <future>
#include <limits>
#include <map>
#include <mutex>

#include <fmt/format.h>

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

// A look preset: filters that work on the picture as it is decoded (YUV), then a shift of the
// colour of its shadows, per red, green and blue, as the colour balance filter makes it (which
// works in RGB).
struct Look {
  std::string name;
  std::vector<std::string> filters;
  std::optional<std::array<double, 3>> shadows;
};

Outcome<Look> preset_look(const std::optional<std::string>& filter) {
  using R = Outcome<Look>;
  std::string name = filter ? lower_trimmed(*filter) : "none";
  if (name.empty() || name == "none") return R::ok({"none", {}, std::nullopt});
  if (name == "warm") return R::ok({name, {"eq=saturation=1.06"}, {{.07, .01, -.07}}});
  if (name == "cool") return R::ok({name, {}, {{-.06, .01, .07}}});
  if (name == "vivid") return R::ok({name, {"eq=saturation=1.35:contrast=1.08"}, std::nullopt});
  if (name == "bw") return R::ok({name, {"hue=s=0"}, std::nullopt});
  if (name == "film")
    return R::ok({name, {"eq=contrast=1.12:saturation=0.88"}, {{.04, .01, -.03}}});
  return R::fail(fmt::format(
      "未知的画面滤镜预设「{}」—— 合法值：none / warm / cool / vivid / bw / film", name));
}

// The colour table of a look's shadows in the work folder, named for the look.
std::string look_table_name(const Look& look) { return "look_" + look.name + ".cube"; }

// The look's shift of the shadows as a colour table of 33 steps a side (red changing fastest): at
// each colour what ffmpeg's colorbalance makes of it: its lightness the largest and the smallest
// component added, each component moved by its shift times 0.7 where that lightness is below 0.208
// and by less up to 0.458, clipped to 0..1. Looked up between its steps, the table gives that
// filter's colours within 3 of 255 (0.05 mean square) at a little more than half its cost.
std::string look_table_text(const std::array<double, 3>& shift) {
  constexpr int kSteps = 33;
  std::string text = fmt::format("LUT_3D_SIZE {}\n", kSteps);
  text.reserve(text.size() + size_t(kSteps * kSteps * kSteps) * 27);
  for (int b = 0; b < kSteps; ++b)
    for (int g = 0; g < kSteps; ++g)
      for (int r = 0; r < kSteps; ++r) {
        const std::array<double, 3> c = {double(r) / (kSteps - 1), double(g) / (kSteps - 1),
                                         double(b) / (kSteps - 1)};
        const double lightness = std::max({c[0], c[1], c[2]}) + std::min({c[0], c[1], c[2]});
        const double weight = std::clamp((0.333 - lightness) * 4 + 0.5, 0.0, 1.0) * 0.7;
        for (int k = 0; k < 3; ++k)
          text += fmt::format("{:.6f}{}", std::clamp(c[k] + shift[k] * weight, 0.0, 1.0),
                              k < 2 ? ' ' : '\n');
      }
  return text;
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

namespace {

// A segment's picture and sound filters, without the labels around them.
struct SegmentChains {
  std::string video;
  std::string audio;
};

Outcome<SegmentChains> segment_chains(const EdlSegmentIn& seg, size_t position, std::uint32_t width,
                                      std::uint32_t height, std::uint32_t fps) {
  using R = Outcome<SegmentChains>;
  const double s = segment_speed(seg);
  const double v = segment_volume(seg);
  const auto fade = transition_fade_length(seg);

  auto preset = preset_look(seg.filter);
  if (!preset.value) return R::fail(preset.error);
  std::vector<std::string> look = preset.value->filters;
  // The shadows' shift looked up in the look's table: on the 8-bit RGB the balance filter would
  // get, made floating-point (where the lookup is the fast one), and back to YUV before the
  // picture is scaled up.
  if (preset.value->shadows)
    look.insert(look.end(), {"format=rgb24", "format=gbrpf32le",
                             "lut3d=file=" + look_table_name(*preset.value), "format=yuv420p"});
  const std::string fit =
      fmt::format("scale={}:{}:force_original_aspect_ratio=decrease", width, height);
  const std::string frame =
      fmt::format("pad={}:{}:(ow-iw)/2:(oh-ih)/2:color=0x0b0b0e", width, height);
  std::vector<std::string> picture;
  if (look.empty()) {
    picture = {fit, frame, "setsar=1"};
  } else {
    // The look (colour work, partly in RGB) costs per pixel: it is applied at the source's own
    // size when that is smaller than the frame, on the source already padded to the frame's
    // shape (so the border gets the look too), and the result scaled up. A larger source is
    // first brought down to the frame as before, which makes the last scale a no-op.
    picture = {fmt::format(
                   "scale=w='if(gt(iw,{0})+gt(ih,{1}),{0},iw)':h='if(gt(iw,{0})+gt(ih,{1}),{1},ih)'"
                   ":force_original_aspect_ratio=decrease",
                   width, height),
               fmt::format("pad=w='max(iw,ceil(ih*{0}/{1}/2)*2)':h='max(ih,ceil(iw*{1}/{0}/2)*2)'"
                           ":x=(ow-iw)/2:y=(oh-ih)/2:color=0x0b0b0e",
                           width, height),
               "setsar=1"};
    picture.insert(picture.end(), look.begin(), look.end());
    picture.insert(picture.end(), {fit, frame, "setsar=1"});
  }
  std::vector<std::string> timing;
  if (std::fabs(s - 1) > 1e-6) {
    // Written with six decimals, a speed below half a millionth would divide the timestamps by
    // zero.
    if (fmt::format("{:.6f}", s) == "0.000000")
      return R::fail(
          fmt::format("第 {} 段的播放速度 {} 太小，无法渲染，请把速度调大后再导出", position, s));
    timing.push_back(fmt::format("setpts=PTS/{:.6f}", s));
  }
  timing.push_back(fmt::format("fps={}", fps));
  // The frame-rate change only picks frames by their times, so the order changes no frame; sped
  // up, it drops frames and goes first, so the look is not computed for frames never shown.
  std::vector<std::string> video;
  const bool timing_first = !look.empty() && s > 1 + 1e-6;
  for (const auto* part :
       timing_first ? std::array{&timing, &picture} : std::array{&picture, &timing})
    video.insert(video.end(), part->begin(), part->end());
  if (fade) video.push_back(fmt::format("fade=t=in:st=0:d={:.3f}", *fade));
  video.push_back("tpad=stop_mode=clone:stop_duration=90");
  video.push_back("format=yuv420p");

  std::string audio = "aformat=sample_fmts=fltp:channel_layouts=stereo";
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
  audio += ",apad,aresample=44100";

  std::string chain;
  for (size_t i = 0; i < video.size(); ++i) chain += (i ? "," : "") + video[i];
  return R::ok(SegmentChains{std::move(chain), std::move(audio)});
}

}  // namespace

Outcome<std::string> edl_segment_filter_graph(const EdlSegmentIn& seg, size_t position,
                                              std::uint32_t width, std::uint32_t height,
                                              std::uint32_t fps, bool source_has_audio) {
  auto chains = segment_chains(seg, position, width, height, fps);
  if (!chains.value) return Outcome<std::string>::fail(chains.error);
  return Outcome<std::string>::ok("[0:v]" + chains.value->video + "[v];" +
                                  (source_has_audio ? "[0:a]" : "[1:a]") + chains.value->audio +
                                  "[a]");
}

Outcome<void> write_look_table(const fs::path& dir, const std::optional<std::string>& filter) {
  auto look = preset_look(filter);
  if (!look.value) return Outcome<void>::fail(look.error);
  if (!look.value->shadows) return Outcome<void>::ok();
  return write_text_file(dir / look_table_name(*look.value), look_table_text(*look.value->shadows));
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

namespace {

// The items' lengths as they are encoded: each within the bounds of its kind.
std::vector<double> encoded_lengths(const std::vector<TimelineItem>& items) {
  std::vector<double> lengths;
  lengths.reserve(items.size());
  for (const auto& item : items)
    lengths.push_back(item.segment ? edl_segment_duration(item.dur)
                                   : edl_filler_duration(item.dur));
  return lengths;
}

// Why the encodes cannot make the timeline as long as its total says (an item outside the bounds
// of its kind, or many too short for them); empty when they can. The made length lies on the frame
// grid, so up to 0.1 s and half a frame off the total still counts as made as asked.
std::string unmade_plan_text(const EdlTimeline& t) {
  const std::vector<double> lengths = encoded_lengths(t.items);
  const std::vector<ClipSpan> spans = plan_clip_spans(lengths, t.fps);
  const double made = double(spans.back().first_frame + spans.back().frames) / t.fps;
  if (std::fabs(made - t.target_total) <= 0.1 + 0.5 / t.fps) return {};
  std::string why;
  size_t fillers = 0;
  for (size_t i = 0; i < t.items.size() && why.empty(); ++i) {
    const TimelineItem& item = t.items[i];
    if (!item.segment) ++fillers;
    if (std::isfinite(item.dur) && std::fabs(lengths[i] - item.dur) <= 0.001) continue;
    const std::string length =
        std::isfinite(item.dur) ? fmt::format("长 {:.3f} 秒", item.dur) : "的时长不是有效数字";
    why = item.segment
              ? fmt::format("：第 {} 段{}，每段只能在 0.05–3600 秒之间", i + 1, length)
              : fmt::format("：第 {} 处空隙{}，每处只能在 0.05–600 秒之间", fillers, length);
  }
  return fmt::format("剪辑表做不出计划的长度：计划 {:.3f} 秒，只能做出 {:.3f} 秒{}", t.target_total,
                     made, why);
}

}  // namespace

Outcome<EdlTimeline> build_edl_timeline(const RenderEdlRequest& req) {
  using R = Outcome<EdlTimeline>;
  if (req.segments.empty()) return R::fail("时间轴上一段都没有，先点「还原」再导出。");
  if (trim_text(req.out_dir).empty()) return R::fail("没有找到可保存的位置（归档目录还没就绪）。");
  // Bounds of the picture: a frame rate of a million would start an encode of millions of frames.
  if (req.fps && (req.fps < kEdlMinFps || req.fps > kEdlMaxFps))
    return R::fail(fmt::format("帧率 {} 不在 {}–{} 之间", req.fps, kEdlMinFps, kEdlMaxFps));
  for (auto side : {req.width, req.height})
    if (side && (side < kEdlMinSide || side > kEdlMaxSide))
      return R::fail(fmt::format("画面尺寸 {}×{} 不在每边 {}–{} 像素之间", req.width, req.height,
                                 kEdlMinSide, kEdlMaxSide));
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
  if (auto unmade = unmade_plan_text(t); !unmade.empty()) return R::fail(unmade);
  return R::ok(std::move(t));
}

namespace {

// The seek of an input to `ss` seconds; none at 0, where a seek still drops the first samples of
// the sound.
std::vector<std::string> seek_args(double ss) {
  if (fixed3(ss) == fixed3(0)) return {};
  return {"-ss", fixed3(ss)};
}

// Below this in-point the sound is not sought but cut in the graph.
constexpr double kSoundSeekFrom = 1.0;

// What the tempo filter of a segment's sound (part `part`, cut `used` seconds after its in-point)
// is fed past the out-point. The filter makes each output sample from windows of its input that
// reach ahead of it when it slows the sound down: the source past the out-point would be heard
// before the cut (at half speed from some 15 ms before it), and an input that ends at the
// out-point leaves the last 30 ms of the output silent. So it gets the segment's own last sound
// again, backwards (the two meet without a step): some 50 ms of output at the speed, and at least
// 37.5 ms of the source, for two tempo filters in a row below half speed. Nothing at the normal
// speed.
std::string tempo_run_on(size_t part, double used, double speed) {
  if (std::fabs(speed - 1) < 1e-6) return {};
  const double back = std::min(used, 0.05 * std::max(speed, 0.75));
  return fmt::format(
      ",asplit=2[keep{0}][last{0}];[last{0}]atrim=start={1:.6f},areverse[back{0}];"
      "[keep{0}][back{0}]concat=n=2:v=0:a=1",
      part, used - back);
}

// Why a segment cannot be encoded from `source`, before any encode; done when it can.
Outcome<void> segment_usable(size_t p, const EdlSegmentIn& seg, const MediaProbe& source) {
  using R = Outcome<void>;
  const std::string path = trim_text(seg.asset_path);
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
  return R::ok();
}

// Relative encode cost of a timeline item per frame of the result: the encoder's work, the
// decoding of the source at its speed, and the look where it works in RGB (the shadows' table),
// at the rate of the frames it is applied to. Only the balance between runs depends on it.
double item_cost(const TimelineItem& item, const ClipSpan& span) {
  const double frames = double(span.frames);
  if (!item.segment) return 0.4 * frames;
  const double s = segment_speed(*item.segment);
  const std::string look = item.segment->filter ? lower_trimmed(*item.segment->filter) : "";
  double look_cost = 0;
  if (look == "warm" || look == "cool" || look == "film")
    look_cost = 0.3;
  else if (look == "vivid" || look == "bw")
    look_cost = 0.05;
  return frames * (1.0 + 0.07 * std::min(s, 8.0) + look_cost * std::min(s, 1.0));
}

}  // namespace

EditRunsProgress::EditRunsProgress(std::vector<std::uint64_t> frames)
    : frames_(std::move(frames)), done_(frames_.size(), 0.0) {
  for (auto f : frames_) total_ += f;
}

bool EditRunsProgress::advance(size_t i, double f, double step) {
  if (i >= done_.size() || !(f > done_[i])) return false;
  done_[i] = std::min(f, 1.0);
  const double whole = fraction();
  const size_t open = first_open();
  if (whole - told_ < step && open == told_open_) return false;
  told_ = whole;
  told_open_ = open;
  return true;
}

double EditRunsProgress::fraction() const {
  if (done_.empty()) return 1.0;
  double made = 0;
  if (total_ == 0) {
    for (double d : done_) made += d;
    return made / double(done_.size());
  }
  for (size_t i = 0; i < done_.size(); ++i) made += done_[i] * double(frames_[i]);
  return made / double(total_);
}

size_t EditRunsProgress::first_open() const {
  size_t i = 0;
  while (i < done_.size() && done_[i] >= 1.0) ++i;
  return i;
}

namespace {

// One render of a checked timeline. Per item: its filler number, its length as encoded and where
// it lies on the frame grid of the joined video. Each item gets its own text and the mark burned
// in; consecutive items are encoded together in one run (one encoder, each item with its own
// filter chain), the runs' picture clips are joined by stream copy, and the sound, made beside
// them in one job, is encoded once.
class EdlRender {
 public:
  EdlRender(const EdlTimeline& timeline, const fs::path& ffmpeg, const CommandContext& ctx,
            const fs::path& tmp_dir, const RenderEdlRequest& req, const fs::path& out_dir,
            const EdlOptions& options)
      : items_(timeline.items),
        n_(items_.size()),
        ffmpeg_(ffmpeg),
        ctx_(ctx),
        tmp_dir_(tmp_dir),
        req_(req),
        out_dir_(out_dir),
        font_env_(write_font_config(tmp_dir)),
        W_(timeline.width),
        H_(timeline.height),
        F_(timeline.fps) {
    plan(options);
    ask_sources();
  }

  Outcome<RenderEdlResult> run();

 private:
  void plan(const EdlOptions& options);
  void ask_sources();
  MediaProbe probe_source(const std::string& path) const;
  std::string item_message(size_t i) const;
  std::string run_text(size_t first, size_t count) const;
  void emit(const char* phase, std::uint64_t done, double percent, const std::string& message);
  Outcome<std::string> encode_run(size_t first, size_t count,
                                  const std::function<void(size_t, double)>& fraction);
  RenderSound make_audio();
  Outcome<void> encode_group(size_t g, const std::function<void(size_t, double)>& fraction);
  Outcome<void> encode_pictures();
  std::vector<std::uint64_t> runs_memory() const;

  const std::vector<TimelineItem>& items_;
  const size_t n_;
  const fs::path& ffmpeg_;
  const CommandContext& ctx_;
  const fs::path& tmp_dir_;
  const RenderEdlRequest& req_;
  const fs::path& out_dir_;
  const EnvOverrides font_env_;
  const std::uint32_t W_, H_, F_;

  std::vector<size_t> filler_no_;
  size_t fillers_ = 0;
  std::vector<ClipSpan> spans_;
  double real_total_ = 0;
  std::string mark_text_;
  EncodeSplit split_;
  bool jobs_asked_ = false;  // the encodes side by side were given, not the machine's
  std::vector<ItemGroup> runs_;
  // What each distinct source holds (its streams and length): its place in `probes_`.
  std::map<std::string, size_t> sources_;
  std::shared_future<std::vector<MediaProbe>> probes_;
  std::vector<std::vector<std::string>> run_clips_;
  std::string output_name_;
  double sound_seconds_ = 0;  // set by the sound job
};

void EdlRender::plan(const EdlOptions& options) {
  filler_no_.assign(n_, 0);
  for (size_t i = 0; i < n_; ++i)
    if (!items_[i].segment) filler_no_[i] = ++fillers_;
  spans_ = plan_clip_spans(encoded_lengths(items_), F_);
  real_total_ = spans_.back().start + spans_.back().length;
  mark_text_ = resolve_mark_text(req_.ai_mark);
  split_ = edit_encode_split(n_);
  if (options.jobs) split_.jobs = options.jobs;
  jobs_asked_ = options.jobs != 0;
  output_name_ = options.output_name.empty() ? edl_output_name(req_) : options.output_name;
  std::vector<double> cost(n_);
  for (size_t i = 0; i < n_; ++i) cost[i] = item_cost(items_[i], spans_[i]);
  // A run holds the decoder and the filter buffers of every source it has read until it ends, so
  // a long timeline is cut into more runs than encoders (taken in turn) rather than into longer
  // runs.
  constexpr size_t kItemsPerRun = 4;
  runs_ = balanced_runs(cost, split_.jobs, kItemsPerRun);
  run_clips_.resize(runs_.size());
}

// All the sources are asked at once, in one ffmpeg, before the encodes start.
void EdlRender::ask_sources() {
  std::vector<std::string> paths;
  for (const auto& item : items_) {
    if (!item.segment) continue;
    const std::string path = trim_text(item.segment->asset_path);
    if (path.empty() || sources_.count(path)) continue;
    sources_.emplace(path, paths.size());
    paths.push_back(path);
  }
  probes_ = std::async(std::launch::async, [this, paths] {
              return probe_media_all(ffmpeg_, paths);
            }).share();
}

MediaProbe EdlRender::probe_source(const std::string& path) const {
  auto it = sources_.find(path);
  return it == sources_.end() ? MediaProbe{} : probes_.get()[it->second];
}

std::string EdlRender::item_message(size_t i) const {
  return items_[i].segment ? fmt::format("正在处理第 {} / {} 段", i + 1, n_)
                           : fmt::format("正在补第 {} 处空隙", filler_no_[i]);
}

// The text burned over the items first .. first + count - 1: each segment's text and the mark
// (over a gap, the mark alone), for as long as the item shows.
std::string EdlRender::run_text(size_t first, size_t count) const {
  std::string doc = ass_header(1080, 1920);
  const std::vector<TextWindow> windows = run_text_windows(spans_, first, count, F_);
  for (size_t k = 0; k < count; ++k) {
    const TimelineItem& item = items_[first + k];
    doc +=
        clip_text_lines(item.segment ? item.segment->text : std::string(), mark_text_, windows[k]);
  }
  return doc;
}

void EdlRender::emit(const char* phase, std::uint64_t done, double percent,
                     const std::string& message) {
  emit_compose_progress(ctx_, ComposeProgress{phase, done, n_, percent, message});
}

// One encode of the pictures of the items first .. first + count - 1 into "{name}.mp4": a single
// item keeps its own name, a run is named after its first item.
Outcome<std::string> EdlRender::encode_run(size_t first, size_t count,
                                           const std::function<void(size_t, double)>& fraction) {
  using Clip = Outcome<std::string>;
  PictureRun run;
  run.first = first;
  run.count = count;
  run.name = count == 1 ? fmt::format("{}_{:03}", items_[first].segment ? "seg" : "gap", first + 1)
                        : fmt::format("run_{:03}", first + 1);
  run.args = progress_head();
  run.text = run.name + ".ass";
  if (auto wrote = write_text_file(tmp_dir_ / run.text, run_text(first, count)); !wrote)
    return Clip::fail("写字幕失败: " + wrote.error);
  size_t inputs = 0;
  for (size_t i = first; i < first + count; ++i) {
    const ClipSpan& span = spans_[i];
    const std::string v = fmt::format("[v{}]", i - first);
    run.labels += v;
    run.frames += span.frames;
    if (!items_[i].segment) {
      run.graph += fmt::format("color=c=0x000000:s={}x{}:r={},setsar=1,{},format=yuv420p{};", W_,
                               H_, F_, clip_frame_grid(span.frames), v);
      continue;
    }
    const EdlSegmentIn& seg = *items_[i].segment;
    const std::string path = trim_text(seg.asset_path);
    const MediaProbe source = probe_source(path);
    if (auto usable = segment_usable(i + 1, seg, source); !usable) return Clip::fail(usable.error);
    auto chains = segment_chains(seg, i + 1, W_, H_, F_);
    if (!chains.value) return Clip::fail(chains.error);
    // The source is read no further than the item uses it (a second more for the frame-rate
    // change to see past the last frame); a shorter source has its last frame held.
    const double ss = std::isfinite(seg.src_in) && seg.src_in > 0 ? seg.src_in : 0.0;
    const double read = span.length * segment_speed(seg) + 1.0;
    for (auto& x : seek_args(ss)) run.args.push_back(x);
    run.args.insert(run.args.end(), {"-t", fixed3(read), "-threads", "2"});
    for (auto& x : input_args(path)) run.args.push_back(x);
    // The frames numbered from 0 on the frame grid, so the run's text finds the item at its place.
    run.graph +=
        fmt::format("[{}:v]{},{}{};", inputs, chains.value->video, clip_frame_grid(span.frames), v);
    ++inputs;
  }
  const std::string name = run.name;
  const std::uint64_t frames = run.frames;
  auto ran = encode_picture_run(ffmpeg_, tmp_dir_, std::move(run), spans_, F_, split_.threads,
                                font_env_, fraction);
  if (!ran) return Clip::fail(ran.error);
  const std::optional<std::uint64_t>& made = *ran;
  // A seek into the last frame's time still passes the checks above and decodes no picture.
  if (count == 1 && items_[first].segment && (!made || *made == 0)) {
    const EdlSegmentIn& seg = *items_[first].segment;
    const double ss = std::isfinite(seg.src_in) && seg.src_in > 0 ? seg.src_in : 0.0;
    return Clip::fail(
        fmt::format("第 {} 段没有渲染出画面：入点 {:.3f} 秒已在素材的结尾", first + 1, ss));
  }
  if (count > 1 && (!made || *made != frames))
    return Clip::fail(fmt::format("拼接后的成片帧数不对：应为 {} 帧，实际 {} 帧", frames,
                                  made ? std::to_string(*made) : "无法读取"));
  return Clip::ok(name);
}

// The sound of the whole edit, made beside the picture runs: every item's sound (its own or
// silence) on the frame grid, joined, mixed with the music and encoded to AAC once into
// "audio.m4a".
RenderSound EdlRender::make_audio() {
  RenderSound out;
  std::vector<SoundPart> parts(n_);
  for (size_t i = 0; i < n_; ++i) {
    parts[i].samples = spans_[i].samples;
    if (!items_[i].segment) continue;
    const EdlSegmentIn& seg = *items_[i].segment;
    const std::string path = trim_text(seg.asset_path);
    const MediaProbe source = probe_source(path);
    // A refused segment is reported by its picture run.
    if (auto usable = segment_usable(i + 1, seg, source); !usable) return {usable, {}};
    auto chains = segment_chains(seg, i + 1, W_, H_, F_);
    if (!chains.value) return {Outcome<void>::fail(chains.error), {}};
    parts[i].chain = chains.value->audio;
    if (!source.has_audio) continue;
    const double ss = std::isfinite(seg.src_in) && seg.src_in > 0 ? seg.src_in : 0.0;
    // A seek costs the sound the first ~10 ms of the file (the decoder's start after a seek), so a
    // source cut within its first second is read from its start and cut in the graph.
    const bool cut_in_graph = ss < kSoundSeekFrom;
    const double used = spans_[i].length * segment_speed(seg);  // of the source, from the in-point
    const double read = used + 1.0 + (cut_in_graph ? ss : 0.0);
    // The source is cut at its out-point before the speed change, and the tempo filter is fed
    // the segment's own sound past it (see tempo_run_on); the item's tail cuts it at its last
    // sample.
    const bool cut_start = cut_in_graph && fixed3(ss) != fixed3(0);
    const double from = cut_start ? std::round(ss * 1000) / 1000 : 0.0;
    parts[i].chain = (cut_start ? fmt::format("atrim=start={}:end={:.6f}", fixed3(ss), from + used)
                                : fmt::format("atrim=end={:.6f}", used)) +
                     ",asetpts=PTS-STARTPTS" + tempo_run_on(i, used, segment_speed(seg)) + "," +
                     parts[i].chain;
    parts[i].input = cut_in_graph ? std::vector<std::string>{} : seek_args(ss);
    parts[i].input.insert(parts[i].input.end(), {"-t", fixed3(read), "-vn"});
    for (auto& x : input_args(path)) parts[i].input.push_back(x);
  }
  out.music = plan_music(ffmpeg_, req_.bgm, req_.bgm_volume, real_total_);
  // How far the encoded sound reaches, as the job tells it.
  out.made =
      run_ffmpeg_with_progress(ffmpeg_, sound_job_args(progress_head(), parts, out.music), tmp_dir_,
                               [this](double t) { sound_seconds_ = std::max(sound_seconds_, t); });
  return out;
}

// The clips of run g.
Outcome<void> EdlRender::encode_group(size_t g,
                                      const std::function<void(size_t, double)>& fraction) {
  auto clips = encode_run_or_items(
      runs_[g], [&](size_t first, size_t count) { return encode_run(first, count, fraction); });
  if (!clips) return Outcome<void>::fail(clips.error);
  run_clips_[g] = std::move(*clips);
  return Outcome<void>::ok();
}

// What each run takes at its peak, from its segments' sources (as the probes found them) and looks.
std::vector<std::uint64_t> EdlRender::runs_memory() const {
  std::vector<std::uint64_t> bytes;
  for (const auto& run : runs_) {
    std::vector<EditRunSegment> segments;
    for (size_t i = run.first; i < run.first + run.count; ++i) {
      const EdlSegmentIn* seg = items_[i].segment;
      if (!seg) continue;
      const MediaProbe source = probe_source(trim_text(seg->asset_path));
      const std::uint64_t pixels = std::uint64_t(source.width) * source.height;
      const auto look = preset_look(seg->filter);
      segments.push_back(
          {pixels ? pixels : kUnknownSourcePixels, look.value && look.value->shadows.has_value()});
    }
    bytes.push_back(edit_run_memory(split_.threads, std::uint64_t(W_) * H_, segments));
  }
  return bytes;
}

// Every run's pictures. The bar follows the frames every run has made: the runs report from
// their own threads, and the whole is told as it moves, with the first item not finished yet.
Outcome<void> EdlRender::encode_pictures() {
  std::vector<std::uint64_t> item_frames(n_);
  for (size_t i = 0; i < n_; ++i) item_frames[i] = spans_[i].frames;
  EditRunsProgress made(std::move(item_frames));
  std::mutex told;
  auto tell = [&](size_t i, double f) {
    std::lock_guard lock(told);
    if (!made.advance(i, f)) return;
    const size_t open = std::min(made.first_open(), n_ - 1);
    emit("segment", made.first_open(), 78.0 * made.fraction(), item_message(open));
  };
  emit("segment", 0, 0, item_message(0));
  if (!jobs_asked_) split_ = split_within_memory(split_, runs_memory(), "edit render");
  return run_groups_in_order(
      n_, runs_, split_.jobs,
      [&](size_t g, const std::function<void(size_t, double)>& fraction) {
        auto encoded = encode_group(g, [&](size_t i, double f) {
          fraction(i, f);
          tell(i, f);
        });
        if (encoded)
          for (size_t i = runs_[g].first; i < runs_[g].first + runs_[g].count; ++i) tell(i, 1.0);
        return encoded;
      },
      [](size_t) {}, [](size_t, double) {});
}

Outcome<RenderEdlResult> EdlRender::run() {
  using R = Outcome<RenderEdlResult>;
  // Each look's table once, for every run that uses it (a look the checks refuse is reported by
  // its picture run).
  std::vector<std::string> tables;
  for (const auto& item : items_) {
    auto look = item.segment ? preset_look(item.segment->filter) : Outcome<Look>::fail({});
    if (!look.value || !look.value->shadows ||
        std::find(tables.begin(), tables.end(), look.value->name) != tables.end())
      continue;
    tables.push_back(look.value->name);
    if (auto wrote = write_text_file(tmp_dir_ / look_table_name(*look.value),
                                     look_table_text(*look.value->shadows));
        !wrote)
      return R::fail("写画面滤镜表失败: " + wrote.error);
  }
  auto pictured = make_pictures_and_sound([this] { return encode_pictures(); },
                                          [this] { return make_audio(); }, req_.bgm);
  if (!pictured) return R::fail(pictured.error);
  const MusicPlan& music = *pictured;
  // The answer is the length made: the frames the join counts (it fails on any other count), with
  // the sound under all of them (encoded in whole AAC frames of 1024 samples, so it may reach up
  // to one of them further).
  const std::uint64_t frames = spans_.back().first_frame + spans_.back().frames;
  const double made = double(frames) / F_;
  if (sound_seconds_ + 0.001 < made || sound_seconds_ > made + 3 * 1024.0 / kSampleRate)
    return R::fail(
        fmt::format("声音的长度不对：应为 {:.3f} 秒，实际 {:.3f} 秒", made, sound_seconds_));

  if (auto listed = write_join_list(tmp_dir_, run_clips_); !listed) return R::fail(listed.error);
  emit("merge", n_, 80, "正在拼接片段");
  const fs::path output = out_dir_ / output_name_;
  // The text was burned into each clip; what is left is to make sure the join kept every frame.
  if (auto placed = join_and_place(ffmpeg_, tmp_dir_, progress_head(), frames, output,
                                   [&] { emit("subtitle", n_, 88, "正在叠加字幕与生成标识"); });
      !placed)
    return R::fail(placed.error);
  emit("done", n_, 100, "成片已生成");

  std::vector<std::string> notes;
  if (fillers_ > 0) notes.push_back(fmt::format("{} 处空隙已用黑场填充", fillers_));
  notes.push_back(edl_transition_note(items_));
  notes.push_back(music.note);

  RenderEdlResult r;
  r.output = output.string();
  r.duration_sec = made;
  r.segments = req_.segments.size();
  r.fillers = fillers_;
  r.note = join(notes, "；");
  return R::ok(std::move(r));
}

}  // namespace

Outcome<RenderEdlResult> render_edl_timeline(const EdlTimeline& timeline, const fs::path& ffmpeg,
                                             const CommandContext& ctx, const fs::path& tmp_dir,
                                             const RenderEdlRequest& req, const fs::path& out_dir,
                                             const EdlOptions& options) {
  return EdlRender(timeline, ffmpeg, ctx, tmp_dir, req, out_dir, options).run();
}

Outcome<RenderEdlResult> render_edl(const RenderEdlRequest& req, const fs::path& ffmpeg,
                                    const CommandContext& ctx, const EdlOptions& options) {
  using R = Outcome<RenderEdlResult>;
  auto timeline = build_edl_timeline(req);
  if (!timeline.value) return R::fail(timeline.error);
  // Written through the folders held open, named by their names in the answer.
  auto held = hold_output_folder(req.out_dir, "剪辑");
  if (!held) return R::fail("建剪辑目录失败: " + held.error);
  const fs::path out_dir = held->sub.proc_path();
  auto r = with_temp_dir<R>(held->folder.proc_path(), kEdlTempPrefix, [&](const fs::path& tmp) {
    return render_edl_timeline(*timeline.value, ffmpeg, ctx, tmp, req, out_dir, options);
  });
  if (r.value)
    r.value->output =
        (fs::path(req.out_dir) / "剪辑" / fs::path(r.value->output).filename()).string();
  return r;
}

}  // namespace quorix::video_compose
