// Clip diagnosis, the pure half: reading ffmpeg's output, the interval rules, the defects, the
// edge cuts and the verdict.
#include "trim_diag/clip_analysis.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include <fmt/format.h>

namespace quorix::trim_diag {

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }
// Compares the char directly, so bytes of UTF-8 text, which may be negative as char, need no cast,
// unlike the calls to std::isxdigit below.
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Returns a view into the same buffer, so the text must outlive the result.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (is_blank(s.front()) || s.front() == '\r' || s.front() == '\n'))
    s.remove_prefix(1);
  while (!s.empty() && (is_blank(s.back()) || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// substr stops at the end of a shorter text, which then compares unequal instead of being read
// past its end.
bool starts_with(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

// A whole text read as a decimal number ("-1.5", "2.", ".5"); nothing for anything else.
std::optional<double> read_number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  // std::from_chars takes a leading minus but no plus.
  if (s.front() == '+') s.remove_prefix(1);
  double v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Stopping early is a failure too: "12s" gives nothing, not 12.
  if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

// Empty text, a stray character or a number too large for unsigned gives nothing rather than a
// wrapped value.
std::optional<unsigned> read_unsigned(std::string_view digits) {
  unsigned v = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (ec != std::errc() || ptr != digits.data() + digits.size()) return std::nullopt;
  return v;
}

double round_thousandths(double v) { return std::round(v * 1000.0) / 1000.0; }

// "  Duration: 00:00:05.00, start: …": the text up to the first comma as hours:minutes:seconds.
std::optional<double> read_duration(std::string_view after_key) {
  std::string_view clock = trim(after_key.substr(0, after_key.find(',')));
  std::vector<std::string_view> parts;
  for (size_t start = 0;;) {
    size_t colon = clock.find(':', start);
    parts.push_back(clock.substr(
        start, colon == std::string_view::npos ? std::string_view::npos : colon - start));
    if (colon == std::string_view::npos) break;
    start = colon + 1;
  }
  // "N/A" has a single part and ends here, so the caller can tell an unknown length from a length
  // of 0.
  if (parts.size() != 3) return std::nullopt;
  double n[3];
  for (int i = 0; i < 3; ++i) {
    // A part that is no number counts as 0. std::from_chars also accepts "inf" and "nan", hence
    // the test for a finite value.
    n[i] = read_number(trim(parts[i])).value_or(0.0);
    if (!std::isfinite(n[i])) return std::nullopt;
  }
  // "00:01:05.50" gives 0 + 60 + 5.5 = 65.5 seconds.
  double u = n[0] * 3600 + n[1] * 60 + n[2];
  if (!std::isfinite(u)) return std::nullopt;
  return u;
}

// "…, yuv420p(progressive), 1080x1920 [SAR 1:1 DAR 9:16], …": the first "WxH" whose sides
// are both within 16..8192.
std::optional<std::pair<unsigned, unsigned>> read_frame_size(std::string_view line) {
  for (size_t start = 0;;) {
    size_t comma = line.find(',', start);
    std::string_view field = trim(line.substr(
        start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    // An 'x' counts just when digits alone stand before it in its field. In "h264 (avc1 /
    // 0x31637661)" the text before the last 'x' holds letters and brackets, so the codec tag is
    // passed over.
    for (size_t x = field.find('x'); x != std::string_view::npos; x = field.find('x', x + 1)) {
      std::string_view before = trim(field.substr(0, x));
      std::string_view after = trim(field.substr(x + 1));
      if (before.empty() || !std::all_of(before.begin(), before.end(), is_digit)) continue;
      // Only the leading digits are taken for the height, because the same field may go on:
      // "1080x1920 [SAR 1:1 DAR 9:16]" gives 1920.
      size_t digits = 0;
      while (digits < after.size() && is_digit(after[digits])) ++digits;
      if (digits == 0) continue;
      auto w = read_unsigned(before);
      auto h = read_unsigned(after.substr(0, digits));
      if (w && h && *w >= 16 && *w <= 8192 && *h >= 16 && *h <= 8192) return std::make_pair(*w, *h);
    }
    if (comma == std::string_view::npos) return std::nullopt;
    start = comma + 1;
  }
}

// "…, 29.97 fps, …": the digits and points just before the first " fps".
std::optional<double> read_fps(std::string_view line) {
  // `at` is the space before "fps"; the walk goes back from there to the start of the number. With
  // no digit or point before it the slice is empty and read_number gives nothing.
  size_t at = line.find(" fps");
  if (at == std::string_view::npos) return std::nullopt;
  size_t begin = at;
  while (begin > 0 && (is_digit(line[begin - 1]) || line[begin - 1] == '.')) --begin;
  return read_number(line.substr(begin, at - begin));
}

// "Stream #0:1[0x2](und): Audio: aac …" → the media type ("Audio") and the description after it.
// The optional id and language are matched strictly, so no tag text can pose as a type.
std::optional<std::pair<std::string_view, std::string_view>> read_stream_line(
    std::string_view body) {
  constexpr std::string_view kPrefix = "Stream #0:";
  if (!starts_with(body, kPrefix)) return std::nullopt;
  size_t p = kPrefix.size();
  size_t digits = p;
  while (digits < body.size() && is_digit(body[digits])) ++digits;
  if (digits == p) return std::nullopt;
  p = digits;
  if (starts_with(body.substr(p), "[0x")) {
    size_t close = body.find(']', p);
    if (close == std::string_view::npos) return std::nullopt;
    // Starts behind the three characters "[0x"; anything but hex digits up to the bracket rejects
    // the line.
    for (size_t i = p + 3; i < close; ++i)
      if (!std::isxdigit(static_cast<unsigned char>(body[i]))) return std::nullopt;
    p = close + 1;
  }
  // The language must close its bracket without a nested bracket, a colon or a blank, so "(a:
  // Video)" cannot shift where the type is looked for.
  if (p < body.size() && body[p] == '(') {
    size_t close = p + 1;
    while (close < body.size() && body[close] != ')') {
      char c = body[close];
      if (c == '(' || c == ':' || is_blank(c)) return std::nullopt;
      ++close;
    }
    if (close >= body.size()) return std::nullopt;
    p = close + 1;
  }
  if (!starts_with(body.substr(p), ": ")) return std::nullopt;
  p += 2;
  size_t colon = body.find(':', p);
  if (colon == std::string_view::npos) return std::nullopt;
  // For "Stream #0:1[0x2](und): Audio: aac" `p` now stands on the 'A' and `colon` behind "Audio",
  // so the type is "Audio" and the rest "aac". Both are views into the line.
  std::string_view type = body.substr(p, colon - p);
  std::string_view rest = colon + 1 < body.size() ? body.substr(colon + 1) : std::string_view();
  return std::make_pair(type, trim(rest));
}

// "[blackdetect @ 0x55…] black_start:0 …" (or "[Parsed_blackdetect_1 @ 0x…]") → the filter's name
// and the text after the bracket.
std::optional<std::pair<std::string_view, std::string_view>> read_filter_line(
    std::string_view line) {
  if (line.empty() || line.front() != '[') return std::nullopt;
  size_t at = line.find(" @ 0x");
  if (at == std::string_view::npos) return std::nullopt;
  size_t close = line.find(']', at);
  if (close == std::string_view::npos) return std::nullopt;
  // " @ 0x" is five characters long, so the address starts at at + 5. It must be hex digits up to
  // the bracket, and the test after the loop asks for at least one.
  for (size_t i = at + 5; i < close; ++i)
    if (!std::isxdigit(static_cast<unsigned char>(line[i]))) return std::nullopt;
  if (close == at + 5) return std::nullopt;
  std::string_view name = line.substr(1, at - 1);
  if (starts_with(name, "Parsed_")) {
    // "Parsed_blackdetect_1" loses its 7-character prefix, then the last underscore with its
    // number, and leaves "blackdetect". The last underscore is searched for, so a filter name may
    // contain underscores itself.
    name.remove_prefix(7);
    size_t underscore = name.rfind('_');
    if (underscore == std::string_view::npos || underscore + 1 == name.size()) return std::nullopt;
    for (size_t i = underscore + 1; i < name.size(); ++i)
      if (!is_digit(name[i])) return std::nullopt;
    name = name.substr(0, underscore);
  }
  std::string_view rest = close + 1 < line.size() ? line.substr(close + 1) : std::string_view();
  return std::make_pair(name, rest);
}

std::string two(double v) { return fmt::format("{:.2f}", v); }

}  // namespace

// ---- Records ------------------------------------------------------------------------------

OJson to_json(const ClipDiagnosis& d) {
  OJson defects = OJson::array();
  for (const auto& x : d.defects) {
    OJson o = OJson::object();
    o["kind"] = x.kind;
    o["label"] = x.label;
    o["start"] = x.start;
    o["end"] = x.end;
    // `automatic` is written as "auto", a keyword that C++ does not allow as a field name.
    o["dur"] = x.dur;
    o["auto"] = x.automatic;
    o["note"] = x.note;
    defects.push_back(std::move(o));
  }
  OJson suggest = OJson::object();
  suggest["verdict"] = d.suggest.verdict;
  suggest["inSec"] = d.suggest.in_sec;
  suggest["outSec"] = d.suggest.out_sec;
  suggest["keep"] = d.suggest.keep;
  suggest["midFrozen"] = d.suggest.mid_frozen;
  suggest["reasons"] = d.suggest.reasons;
  OJson o = OJson::object();
  o["path"] = d.path;
  o["duration"] = d.duration;
  o["fps"] = d.fps;
  o["size"] = d.size;
  o["hasAudio"] = d.has_audio;
  o["defects"] = std::move(defects);
  o["suggest"] = std::move(suggest);
  return o;
}

// ---- Reading ffmpeg's output -------------------------------------------------------------

std::vector<double> scan_key_numbers(std::string_view text, std::string_view key) {
  std::vector<double> out;
  // An empty key would be found again at the same place and the loop would not end.
  if (key.empty()) return out;
  for (size_t at = text.find(key); at != std::string_view::npos;
       at = text.find(key, at + key.size())) {
    size_t p = at + key.size();
    while (p < text.size() && is_blank(text[p])) ++p;
    size_t end = p;
    // Takes digits, points and minus signs, so a unit or the next key ends the number. A run that
    // is not a valid number, or no run at all, adds nothing to the list, so the list can be
    // shorter than the count of keys.
    while (end < text.size() && (is_digit(text[end]) || text[end] == '-' || text[end] == '.'))
      ++end;
    if (auto v = read_number(text.substr(p, end - p))) out.push_back(*v);
  }
  return out;
}

std::vector<std::string_view> output_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  for (size_t i = 0; i <= text.size(); ++i) {
    // A carriage return ends a line as well, since ffmpeg rewrites its progress line with it; the
    // end of the text closes the last line.
    if (i == text.size() || text[i] == '\n' || text[i] == '\r') {
      // Empty lines are left out. parse_probe relies on this when it calls line.front() without a
      // test.
      if (i > start) lines.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  return lines;
}

// Replaces the input's name in the log so that words or line breaks inside it cannot be read as
// ffmpeg's own lines. It has to run before the text is split into lines.
std::string without_input_name(std::string_view text, std::string_view input_url) {
  std::string out(text);
  if (input_url.empty()) return out;
  // ffmpeg's log turns control characters other than \b, \t, \n, \v, \f and \r into '?'.
  std::string printed(input_url);
  for (char& c : printed) {
    auto b = static_cast<unsigned char>(c);
    if (b < 0x08 || (b > 0x0D && b < 0x20)) c = '?';
  }
  constexpr std::string_view kWord = "<input>";
  // The name is looked for both as the log prints it and as it was given.
  for (const std::string& name : {printed, std::string(input_url)}) {
    // The search goes on behind the inserted word; otherwise a name such as "input" would be found
    // inside "<input>" without end.
    for (size_t at = out.find(name); at != std::string::npos;
         at = out.find(name, at + kWord.size()))
      out.replace(at, name.size(), kWord);
  }
  return out;
}

// Walks the lines with a little state: nothing counts before "Input #0, ", tags are skipped, and
// the first readable duration, frame size and frame rate are kept. What is not found keeps its
// default in ProbeInfo. The lines are views into `clean`, which must live until the loop is over.
ProbeInfo parse_probe(std::string_view text, std::string_view input_url) {
  ProbeInfo info;
  std::string clean = without_input_name(text, input_url);
  bool in_input = false, have_duration = false, have_size = false, have_fps = false;
  int metadata_indent = -1;  // inside a "Metadata:" block opened at this indent
  for (std::string_view line : output_lines(clean)) {
    if (!in_input) {
      in_input = starts_with(line, "Input #0, ");
      continue;
    }
    // Everything ffmpeg says about the input is indented; the first other line ends it.
    if (line.front() != ' ') break;
    int indent = 0;
    while (indent < static_cast<int>(line.size()) && line[indent] == ' ') ++indent;
    // With "Metadata:" at indent 2, a tag at indent 4 is skipped, even one that reads like a
    // stream line. The first line back at indent 2 closes the block and is then read as usual.
    if (metadata_indent >= 0) {
      if (indent > metadata_indent) continue;  // a tag, or a tag's continued line
      metadata_indent = -1;
    }
    std::string_view body = line.substr(indent);
    if (trim(body) == "Metadata:") {
      metadata_indent = indent;
      continue;
    }
    // Takes the line at exactly this indent. An unreadable duration leaves have_duration false, so
    // a later line may still supply it.
    if (indent == 2 && starts_with(body, "Duration:")) {
      if (!have_duration) {
        if (auto u = read_duration(body.substr(9))) {
          info.duration = *u;
          have_duration = true;
        }
      }
      continue;
    }
    auto stream = read_stream_line(body);
    if (!stream) continue;
    auto [type, description] = *stream;
    if (type == "Video") {
      // All video streams are counted, but size and rate are each taken from the first one that
      // states them, so they may come from different streams.
      ++info.video_streams;
      if (!have_size) {
        if (auto wh = read_frame_size(description)) {
          info.width = wh->first;
          info.height = wh->second;
          have_size = true;
        }
      }
      if (!have_fps) {
        if (auto fps = read_fps(description)) {
          info.fps = *fps;
          have_fps = true;
        }
      }
    } else if (type == "Audio") {
      ++info.audio_streams;
      info.has_audio = true;
    }
  }
  return info;
}

// Sorts the lines by the filter that wrote them before looking for keys, so a key is read only
// from its own filter's text. Lines of other filters and lines without a filter's prefix are
// dropped.
DetectorReadings parse_detector_lines(std::string_view text, std::string_view input_url) {
  std::string clean = without_input_name(text, input_url);
  std::string freeze, black, silence, scene;
  for (std::string_view line : output_lines(clean)) {
    auto filter = read_filter_line(line);
    if (!filter) continue;
    auto [name, rest] = *filter;
    std::string* sink = name == "freezedetect"    ? &freeze
                        : name == "blackdetect"   ? &black
                        : name == "silencedetect" ? &silence
                        : name == "scdet"         ? &scene
                                                  : nullptr;
    if (!sink) continue;
    sink->append(rest);
    // Keeps the lines apart: scan_key_numbers skips blanks but no line break, so a key without a
    // value cannot take a number from the next line.
    sink->push_back('\n');
  }
  DetectorReadings r;
  r.freeze_starts = scan_key_numbers(freeze, "freeze_start:");
  r.freeze_ends = scan_key_numbers(freeze, "freeze_end:");
  r.black_starts = scan_key_numbers(black, "black_start:");
  r.black_ends = scan_key_numbers(black, "black_end:");
  r.silence_starts = scan_key_numbers(silence, "silence_start:");
  r.silence_ends = scan_key_numbers(silence, "silence_end:");
  r.scene_scores = scan_key_numbers(scene, "scd.score:");
  r.scene_times = scan_key_numbers(scene, "scd.time:");
  return r;
}

// ---- Interval rules -----------------------------------------------------------------------

std::vector<Interval> pair_detect_intervals(const std::vector<double>& starts,
                                            const std::vector<double>& ends, double u) {
  std::vector<Interval> out;
  out.reserve(starts.size());
  for (size_t i = 0; i < starts.size(); ++i) {
    // Starts and ends are matched by position. A start without an end is a run that still lasts
    // when the clip stops: starts {1, 4} and end {2} in a clip of 5 seconds give 1~2 and 4~5.
    double end = i < ends.size() ? ends[i] : u;
    // An end before its start gives an interval of length 0, so no negative length gets into the
    // sums.
    if (end < starts[i]) end = starts[i];
    out.push_back({starts[i], end});
  }
  return out;
}

std::vector<Interval> merge_intervals(std::vector<Interval> intervals) {
  // Sorting by start lets one pass do the merging, since a run then needs comparing with the last
  // one kept and no other.
  std::stable_sort(intervals.begin(), intervals.end(),
                   [](const Interval& a, const Interval& b) { return a.start < b.start; });
  std::vector<Interval> out;
  for (const auto& iv : intervals) {
    if (!out.empty() && iv.start <= out.back().end + kMergeGap) {
      // The larger end wins because a run may lie inside the one before: 0~5 followed by 1~2 stays
      // 0~5.
      out.back().end = std::max(out.back().end, iv.end);
    } else {
      out.push_back(iv);
    }
  }
  return out;
}

std::string shortest_decimal(double v) {
  // Large enough for a finite double in shortest fixed notation, which can take well over 300
  // characters for very large or very small values. The result has no padding: 80.0 becomes "80".
  char buf[400];
  auto [ptr, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  if (ec != std::errc()) return fmt::format("{}", v);
  return std::string(buf, ptr);
}

// ---- Verdict ------------------------------------------------------------------------------

namespace {

// Fills what the probe alone can tell, for both the invalid and the evaluated result; duration,
// defects and suggestion are the caller's. One unknown side, being 0, is enough for the size to
// read "0x0".
ClipDiagnosis base_diagnosis(const std::string& path, const ProbeInfo& probe) {
  ClipDiagnosis d;
  d.path = path;
  d.fps = probe.fps;
  d.size = (probe.width && probe.height) ? fmt::format("{}x{}", probe.width, probe.height) : "0x0";
  d.has_audio = probe.has_audio;
  return d;
}

// The detectors' runs, paired and merged.
struct DetectedRuns {
  std::vector<Interval> freeze, black, silence;
};

DetectedRuns detected_runs(const DetectorReadings& r, double u) {
  DetectedRuns runs;
  runs.freeze = merge_intervals(pair_detect_intervals(r.freeze_starts, r.freeze_ends, u));
  runs.black = merge_intervals(pair_detect_intervals(r.black_starts, r.black_ends, u));
  runs.silence = merge_intervals(pair_detect_intervals(r.silence_starts, r.silence_ends, u));
  // A run of pure black is also a run of identical frames, so the freeze detector reports it
  // again. Such a freeze is the black stretch itself, not a second defect: it is left out, and
  // the black stretch alone sets the cut and its reason.
  std::erase_if(runs.freeze, [&](const Interval& f) {
    // The freeze has to lie within a single black run, give or take kMergeGap at either end; one
    // that reaches further out stays as a defect of its own. Both lists are merged by now, so a
    // stretch reported in pieces is compared as a whole.
    return std::any_of(runs.black.begin(), runs.black.end(), [&](const Interval& b) {
      return f.start >= b.start - kMergeGap && f.end <= b.end + kMergeGap;
    });
  });
  return runs;
}

std::vector<ClipDefect> list_defects(const DetectedRuns& runs, const DetectorReadings& r,
                                     double u) {
  std::vector<ClipDefect> defects;
  // The list is grouped by kind, not sorted by time. Freeze and black are marked automatic because
  // they drive the cuts and the verdict; silence and scene changes are listed as hints and change
  // neither.
  for (const auto& f : runs.freeze) {
    // The tail is tested first, so a freeze that fills the whole clip gets the note about the
    // clip's end.
    std::string note = f.end >= u - kEdgeZone ? "贴着片尾，疑为 tpad 克隆补齐"
                       : f.start <= kEdgeZone ? "贴着片头，疑为前段遗留"
                                              : "中段停顿";
    defects.push_back(
        {"freeze", "定格/卡帧", f.start, f.end, f.end - f.start, true, std::move(note)});
  }
  for (const auto& b : runs.black)
    defects.push_back({"black", "黑帧", b.start, b.end, b.end - b.start, true, ""});
  for (const auto& s : runs.silence)
    defects.push_back(
        {"silence", "静音段", s.start, s.end, s.end - s.start, false, "仅提示：可能是无对白镜头"});
  // Scores and times were collected separately, so one list may be longer; entries without a
  // partner are dropped rather than read past the end.
  size_t scenes = std::min(r.scene_scores.size(), r.scene_times.size());
  for (size_t i = 0; i < scenes; ++i) {
    double t = r.scene_times[i];
    defects.push_back(
        {"scene", "场景突变", t, t, 0, false,
         fmt::format("仅提示：score={:.1f}，可能是一景一镜的正常剪切", r.scene_scores[i])});
  }
  return defects;
}

// Where the defects at the edges move the in point (`head`) and the out point (`tail`), with a
// reason for each move.
struct EdgeCuts {
  double head = 0, tail = 0;
  std::vector<std::string> reasons;
};

EdgeCuts edge_cuts(const DetectedRuns& runs, double u) {
  EdgeCuts e;
  e.tail = u;
  for (const auto& f : runs.freeze) {
    // A cut moves only further in, and a reason is added just when it moves. For a clip of 10
    // seconds with a freeze at 8~10 the tail goes from 10 to 8.
    if (f.end >= u - kEdgeZone && f.start < e.tail) {
      e.reasons.push_back(fmt::format("尾部定格 {0}s 起 → 出点收到 {0}s", two(f.start)));
      e.tail = f.start;
    }
  }
  for (const auto& f : runs.freeze) {
    if (f.start <= kEdgeZone && f.end > e.head) {
      e.reasons.push_back(
          fmt::format("首部定格 {}~{}s → 入点推到 {}s", two(f.start), two(f.end), two(f.end)));
      e.head = f.end;
    }
  }
  for (const auto& b : runs.black) {
    // Black is measured against what the freezes have left: with the tail already at 8, black at
    // 9~10 moves nothing and adds no reason. One run can pass both tests: black over a whole
    // 5-second clip sets head to 5 and tail to 0, which evaluate_clip brings back into order.
    if (b.start <= kEdgeZone && b.end > e.head) {
      e.reasons.push_back(fmt::format("片头黑帧 ~{0}s → 入点推到 {0}s", two(b.end)));
      e.head = b.end;
    }
    if (b.end >= u - kEdgeZone && b.start < e.tail) {
      e.reasons.push_back(fmt::format("片尾黑帧 {0}s 起 → 出点收到 {0}s", two(b.start)));
      e.tail = b.start;
    }
  }
  return e;
}

// Why the shot should be generated again rather than cut: black in its middle, too little kept,
// too much of the kept part frozen.
std::vector<std::string> regenerate_reasons(const std::vector<Interval>& black, double u, double k,
                                            double frozen) {
  std::vector<std::string> regen;
  double total = 0, longest = 0;
  bool any = false;
  for (const auto& b : black) {
    // Counts black that keeps clear of both edge zones; a run that reaches into one is the
    // business of edge_cuts.
    if (b.start > kEdgeZone && b.end < u - kEdgeZone) {
      any = true;
      total += b.end - b.start;
      longest = std::max(longest, b.end - b.start);
    }
  }
  // One long run is enough, and so are several short ones whose sum exceeds the share of the
  // clip's length.
  if (any && (longest >= kMidBlackLongestSec || total > kMidBlackShare * u))
    regen.push_back(fmt::format("中段有黑帧 {}s（最长一段 {}s）—— 全黑不可能是正常画面", two(total),
                                two(longest)));
  if (k < kMinKeepSec)
    regen.push_back(
        fmt::format("可用区间只剩 {}s（< {}s）", two(k), shortest_decimal(kMinKeepSec)));
  // Divides by the length, so `u` must be above 0; evaluate_clip returns before this point
  // otherwise.
  if (k / u < kMinKeepPercent / 100)
    regen.push_back(fmt::format("裁完只剩原来的 {}%（< {}%），不如重生成",
                                shortest_decimal(k / u * 100), shortest_decimal(kMinKeepPercent)));
  // The share is of the clip's whole length, not of the kept part: 2 seconds frozen in a clip of 8
  // are 25 %. The tests do not exclude one another, so several reasons may be listed together.
  if (frozen / u > kMaxMidFrozenPercent / 100)
    regen.push_back(fmt::format("中段静止 {}s 占 {}%（> {}%），裁了也不够用", two(frozen),
                                shortest_decimal(frozen / u * 100),
                                shortest_decimal(kMaxMidFrozenPercent)));
  return regen;
}

}  // namespace

// The result for a clip whose length could not be read: duration 0, no defects, and a single fixed
// reason. What the probe did find, such as size and sound, is still passed on.
ClipDiagnosis invalid_diagnosis(const std::string& path, const ProbeInfo& probe) {
  ClipDiagnosis d = base_diagnosis(path, probe);
  d.duration = 0;
  d.suggest.verdict = "invalid";
  d.suggest.reasons = {std::string(kProbeFailedReason)};
  return d;
}

ClipDiagnosis evaluate_clip(const std::string& path, const ProbeInfo& probe,
                            const DetectorReadings& r) {
  const double u = probe.duration;
  // Written as a negation so that a NaN length is caught too. Everything below divides by or
  // compares with a positive length.
  if (!(u > 0)) return invalid_diagnosis(path, probe);

  const DetectedRuns runs = detected_runs(r, u);
  ClipDiagnosis d = base_diagnosis(path, probe);
  // Only the recorded duration is rounded; the rules go on with the exact `u`.
  d.duration = round_thousandths(u);
  d.defects = list_defects(runs, r, u);
  EdgeCuts edge = edge_cuts(runs, u);

  // In and out points, kept length, frozen time inside the kept part.
  const double a = std::min(u, std::max(edge.head, 0.0));
  // The margin is added just when something is cut at the head, so an untouched clip starts at
  // exactly 0. The bound by `u` keeps a cut near the end from passing it.
  const double in = a > 0 ? std::min(a + kCutMargin, u) : 0.0;
  // The out point may not lie before the in point. For the all-black clip of 5 seconds (head 5,
  // tail 0) this gives 5, so in and out both end at 5 and nothing is kept.
  const double b_ = std::min(u, std::max(edge.tail, a));
  // The margin comes off just when the tail was cut, and never past `in`, so the kept length
  // cannot be negative. With a tail at 8 the clip ends kCutMargin before 8.
  const double out = b_ < u ? std::max(b_ - kCutMargin, in) : u;
  const double k = out - in;
  double frozen = 0;
  for (const auto& f : runs.freeze)
    if (f.start > in + kEdgeZone && f.end < out - kEdgeZone) frozen += f.end - f.start;
  // Removes the noise of adding doubles, so a tiny remainder does not show in the record or tip a
  // comparison.
  frozen = round_thousandths(frozen);

  const std::vector<std::string> regen = regenerate_reasons(runs.black, u, k, frozen);

  // The verdict.
  ClipSuggestion& s = d.suggest;
  s.mid_frozen = frozen;
  s.reasons = std::move(edge.reasons);
  // Generating again outranks trimming: the points go back to the whole clip, as no cut is
  // proposed, while the edge reasons stay ahead of the new ones in the list.
  if (!regen.empty()) {
    s.verdict = "regenerate";
    s.in_sec = 0;
    s.out_sec = u;
    s.keep = u;
    s.reasons.insert(s.reasons.end(), regen.begin(), regen.end());
    s.reasons.emplace_back("→ 建议重生成这一镜");
  } else if (in > kTolerance || std::abs(out - u) > kTolerance) {
    // Reached when either point moved by more than kTolerance; smaller shifts count as no cut.
    s.verdict = "trim";
    s.in_sec = in;
    s.out_sec = out;
    s.keep = k;
    s.reasons.push_back(fmt::format("可裁：保留 {}s，裁掉 {}s", two(k), two(u - k)));
  } else {
    // The computed points are passed on here too, and may differ from 0 and `u` by up to
    // kTolerance. Frozen time in the middle, by now known to be within the limit, is mentioned but
    // changes nothing.
    s.verdict = "ok";
    s.in_sec = in;
    s.out_sec = out;
    s.keep = k;
    if (frozen > 0)
      s.reasons.push_back(fmt::format("中段有 {}s 静止（属正常表演停顿，不动）", two(frozen)));
    s.reasons.emplace_back("未发现首尾客观缺陷，保持整段");
  }
  return d;
}

}  // namespace quorix::trim_diag
