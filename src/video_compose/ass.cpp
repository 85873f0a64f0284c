/*
 * Turns untrusted-format UTF-8 text into ASS subtitle documents, and titles into file name stems.
 * Text is trimmed, its line breaks and control characters are normalised, it is split into lines,
 * and each line is escaped just before the pieces are joined with "\N". The event builders put
 * that text into Dialogue lines that refer by name to the styles written by the header builder, so
 * the header must come first in a document and the names must match. The functions share no
 * mutable state, and characters are counted as code points, not bytes.
 */
#include "video_compose/ass.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include <fmt/format.h>

#include "base/text.h"

namespace quorix::video_compose {

namespace {

// One decoded character: its code point (U+FFFD for an invalid byte) and its bytes.
struct Char {
  char32_t cp;
  std::string_view bytes;
};

// Each Char views into `s` rather than owning its bytes, so the decoded text must outlive the
// result. An invalid byte keeps its original form in `bytes`, so copying that field passes it
// through unchanged.
std::vector<Char> decode(std::string_view s) {
  std::vector<Char> out;
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t len = 1;
    const char32_t cp = decode_utf8_at(s, i, &len);
    out.push_back({cp, s.substr(i, len)});
    i += len;
  }
  return out;
}

bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

bool is_line_break(char32_t c) {
  return c == '\n' || c == '\r' || c == 0x0B || c == 0x0C || c == 0x85 || c == 0x2028 ||
         c == 0x2029;
}

// Returns owned copies, so callers may pass a temporary. Empty lines are kept and there is at
// least one result: "a\n\nb" gives "a", "" and "b", and an empty string gives one empty line.
std::vector<std::string> split_lines(const std::string& s) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (;;) {
    size_t nl = s.find('\n', start);
    lines.push_back(s.substr(start, nl == std::string::npos ? std::string::npos : nl - start));
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return lines;
}

// The values follow the order of the Format line in ass_header, so a field added or moved there
// must change here too. Colours are &HAABBGGRR with alpha 00 opaque: in "&H00C8C8D8" the red part
// is D8.
std::string style_line(const char* name, int size, const char* primary, int outline, int alignment,
                       int ml, int mr, int mv) {
  return fmt::format(
      "Style: "
      "{},{},{},{},&H000000FF,&H00101010,&H7F000000,0,0,0,0,100,100,0,0,1,{},1,{},{},{},{},1\n",
      name, kSubtitleFont, size, primary, outline, alignment, ml, mr, mv);
}

}  // namespace

size_t char_count(std::string_view text) { return decode(text).size(); }

bool is_blank_subtitle(std::string_view text) {
  std::string t = trim_text(text);
  return t.empty() || t == "（无）";
}

std::string ass_time(double seconds) {
  std::uint64_t c = 0;
  // Zero, negative and NaN seconds all fail this test and leave the count at 0.
  if (seconds > 0) {
    double v = std::round(seconds * 100.0);
    // Converting a double beyond the integer's range is undefined, so huge values and infinity are
    // capped first.
    c = v >= 1.8e19 ? UINT64_MAX : static_cast<std::uint64_t>(v);
  }
  // Rounding to whole centiseconds came before the split, so carries reach every field: 59.996
  // becomes 6000 and prints 0:01:00.00, and 3661.239 becomes 366124 and prints 1:01:01.24.
  return fmt::format("{}:{:02}:{:02}.{:02}", c / 360000, (c / 6000) % 60, (c / 100) % 60, c % 100);
}

std::string ass_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // Going byte by byte is enough, because the bytes of a multi-byte UTF-8 character are never
  // ASCII. Newlines pass through, so callers split lines beforehand.
  for (char ch : text) {
    switch (ch) {
      case '\\': out += "\\\u2060"; break;
      case '{': out += "\\{"; break;
      case '}': out += "\\}"; break;
      default: out.push_back(ch);
    }
  }
  return out;
}

std::string clean_ass_text(std::string_view text) {
  std::string out;
  auto chars = decode(text);
  for (size_t i = 0; i < chars.size(); ++i) {
    char32_t c = chars[i].cp;
    // Tested before is_control, which also matches LF, CR, VT, FF and NEL and would turn them into
    // spaces.
    if (is_line_break(c)) {
      // Skips the LF of a CRLF pair, so that it gives one line break and not two.
      if (c == '\r' && i + 1 < chars.size() && chars[i + 1].cp == '\n') ++i;
      out.push_back('\n');
    } else if (is_control(c)) {
      out.push_back(' ');
    } else {
      out.append(chars[i].bytes);
    }
  }
  return out;
}

std::string ass_text_lines(std::string_view text) {
  std::string out;
  bool first = true;
  for (const auto& line : split_lines(clean_ass_text(trim_text(text)))) {
    if (!first) out += "\\N";
    first = false;
    out += ass_escape(line);
  }
  return out;
}

// With n = 2, "ab\ncde" gives the runs "ab", "cd" and "e", joined as "ab\Ncd\Ne". The count starts
// afresh on each typed line.
std::string wrap_ass_text(std::string_view text, size_t n) {
  std::string trimmed = trim_text(text);
  if (trimmed.empty()) return {};
  // A step of 0 would keep the loop below from advancing.
  if (n == 0) n = 1;
  std::vector<std::string> runs;
  for (const auto& line : split_lines(clean_ass_text(trimmed))) {
    auto chars = decode(line);
    if (chars.empty()) {
      // An empty typed line stays as an empty run, so the blank line survives the join.
      runs.emplace_back();
      continue;
    }
    for (size_t i = 0; i < chars.size(); i += n) {
      std::string run;
      for (size_t k = i; k < chars.size() && k < i + n; ++k) run.append(chars[k].bytes);
      // Escaping follows the cut, so added escape characters don't count towards `n` and no escape
      // is split between two runs.
      runs.push_back(ass_escape(run));
    }
  }
  std::string out;
  for (size_t i = 0; i < runs.size(); ++i) {
    if (i) out += "\\N";
    out += runs[i];
  }
  return out;
}

// Splits at white space and control characters and rejoins the pieces with single spaces, so the
// mark is one line without leading gaps. The limit of 30 characters applies after this collapsing.
std::string clean_mark_text(std::string_view text) {
  std::vector<std::string> pieces;
  std::string current;
  for (const auto& ch : decode(text)) {
    char32_t c = ch.cp;
    if (c < 0x21 || is_control(c) || is_white_space(c)) {
      if (!current.empty()) pieces.push_back(std::move(current));
      // A moved-from string has an unspecified value, so it is cleared before the next piece.
      current.clear();
    } else {
      current.append(ch.bytes);
    }
  }
  if (!current.empty()) pieces.push_back(std::move(current));
  std::string joined;
  for (size_t i = 0; i < pieces.size(); ++i) {
    if (i) joined.push_back(' ');
    joined += pieces[i];
  }
  auto chars = decode(joined);
  if (chars.size() <= 30) return joined;
  std::string out;
  for (size_t i = 0; i < 30; ++i) out.append(chars[i].bytes);
  return out;
}

// An absent, blank or unrecognised mode gives the default mark. An empty result means no mark: it
// comes from "off", or from "custom" whose text is absent or cleans to empty.
std::string resolve_mark_text(const std::optional<MarkPrefIn>& pref) {
  if (!pref || !pref->mode) return kDefaultMarkText;
  std::string mode = trim_text(*pref->mode);
  if (mode.empty()) return kDefaultMarkText;
  for (auto& c : mode)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (mode == "off") return {};
  if (mode == "custom") return pref->text ? clean_mark_text(*pref->text) : std::string();
  return kDefaultMarkText;
}

// An end before the start is raised to the start. The doubled braces are fmt's way to write
// literal ones around the override tags, which stay outside ass_escape so that they still work.
std::optional<std::string> mark_dialogue_line(std::string_view text, TextWindow when) {
  std::string cleaned = clean_mark_text(text);
  if (cleaned.empty()) return std::nullopt;
  // Placed absolutely, so that no amount of subtitle text can push it out of its corner (libass
  // moves colliding events of one layer apart, but never a positioned one).
  return fmt::format("Dialogue: 0,{},{},Mark,,0,0,0,,{{\\an7\\pos(44,44)}}{}\n",
                     ass_time(when.start), ass_time(std::max(when.end, when.start)),
                     ass_escape(cleaned));
}

std::string sanitize_file_stem(std::string_view title) {
  std::string replaced;
  for (const auto& ch : decode(title)) {
    char32_t c = ch.cp;
    bool bad = c == '"' || c == '*' || c == '/' || c == ':' || c == '<' || c == '>' || c == '?' ||
               c == '\\' || c == '|' || is_control(c);
    if (bad)
      replaced.push_back('_');
    else
      replaced.append(ch.bytes);
  }
  // Trimming and dot removal follow the replacement: "..a/b?." becomes "..a_b_." and then "a_b_".
  std::string t = trim_text(replaced);
  size_t b = t.find_first_not_of('.');
  if (b == std::string::npos)
    t.clear();
  else
    t = t.substr(b, t.find_last_not_of('.') - b + 1);
  // At most 60 characters and 180 bytes (60 of the common three-byte characters): the longest
  // output name around it ("第4294967295集_成片_" ... ".mp4") and the temporary name of its copy
  // ("." + name + "." + unique + ".part") stay within the 255 bytes of a file name.
  auto chars = decode(t);
  std::string cut;
  for (size_t i = 0; i < chars.size() && i < 60; ++i) {
    // Checked before appending, so a character is never cut in half. Four-byte characters reach
    // this limit first, at 45 of them.
    if (cut.size() + chars[i].bytes.size() > 180) break;
    cut.append(chars[i].bytes);
  }
  t = cut;
  if (t.empty()) return "未命名";
  return t;
}

// The width and height set the coordinate space for font sizes, margins and positions. The styles
// here and the positions in card_lines are fixed numbers that don't scale with them.
std::string ass_header(int width, int height) {
  std::string h;
  h += "[Script Info]\n";
  h += "ScriptType: v4.00+\n";
  h += fmt::format("PlayResX: {}\n", width);
  h += fmt::format("PlayResY: {}\n", height);
  // Style 2 turns automatic wrapping off, so long text breaks only at the "\N" marks put in by the
  // text functions.
  h += "WrapStyle: 2\n";
  h += "ScaledBorderAndShadow: yes\n";
  h += "\n";
  h += "[V4+ Styles]\n";
  h += "Format: Name, Fontname, Fontsize, PrimaryColour, SecondaryColour, OutlineColour, "
       "BackColour, Bold, "
       "Italic, Underline, StrikeOut, ScaleX, ScaleY, Spacing, Angle, BorderStyle, Outline, "
       "Shadow, Alignment, "
       "MarginL, MarginR, MarginV, Encoding\n";
  // Alignment follows the numeric keypad: 2 is bottom centre, 7 top left and 5 the middle. The
  // vertical margin of 190 lifts subtitles off the bottom edge.
  h += style_line("Sub", 54, "&H00FFFFFF", 3, 2, 70, 70, 190);
  h += style_line("Mark", 32, "&H00E8E8F0", 2, 7, 44, 44, 44);
  h += style_line("CardTitle", 76, "&H00FFFFFF", 4, 5, 90, 90, 0);
  h += style_line("CardSub", 46, "&H00C8C8D8", 3, 5, 90, 90, 0);
  h += style_line("CardDesc", 40, "&H00B0B0C0", 2, 5, 110, 110, 0);
  h += "\n";
  h += "[Events]\n";
  // Text is the last field, so commas inside it are harmless. The zero margins in the events mean
  // that the style's own margins apply.
  h += "Format: Layer, Start, End, Style, Name, MarginL, MarginR, MarginV, Effect, Text\n";
  return h;
}

// Blank fields give no event, and the others keep their fixed heights. With alignment 5, x = 540
// centres the text on a picture 1080 wide. Only the description is wrapped; title and subtitle
// break just where the user typed a line break.
std::string card_lines(const ComposeShot& shot, TextWindow when) {
  std::string lines;
  const std::string start = ass_time(when.start), end = ass_time(when.end);
  if (!trim_text(shot.card_title).empty())
    lines += fmt::format("Dialogue: 0,{},{},CardTitle,,0,0,0,,{{\\pos({},{})}}{}\n", start, end,
                         540, 780, ass_text_lines(shot.card_title));
  if (!trim_text(shot.card_sub).empty())
    lines += fmt::format("Dialogue: 0,{},{},CardSub,,0,0,0,,{{\\pos({},{})}}{}\n", start, end, 540,
                         900, ass_text_lines(shot.card_sub));
  if (!trim_text(shot.card_desc).empty())
    lines += fmt::format("Dialogue: 0,{},{},CardDesc,,0,0,0,,{{\\pos({},{})}}{}\n", start, end, 540,
                         1070, wrap_ass_text(shot.card_desc, 22));
  return lines;
}

std::string subtitle_document(const std::vector<SubtitleLine>& lines, const std::string& mark_text,
                              double total_sec) {
  std::string doc = ass_header(1080, 1920);
  // The text goes in as it is, so a raw newline in it would end the Dialogue line early.
  for (const auto& l : lines)
    doc += fmt::format("Dialogue: 0,{},{},Sub,,0,0,0,,{}\n", ass_time(l.start), ass_time(l.end),
                       l.text);
  if (auto mark = mark_dialogue_line(mark_text, {0, total_sec})) doc += *mark;
  return doc;
}

// Gives events without a header, so the caller can append several clips, each with its own window,
// after one ass_header.
std::string clip_text_lines(std::string_view dialogue, const std::string& mark_text,
                            TextWindow when) {
  std::string lines;
  if (!is_blank_subtitle(dialogue))
    lines += fmt::format("Dialogue: 0,{},{},Sub,,0,0,0,,{}\n", ass_time(when.start),
                         ass_time(when.end), wrap_ass_text(dialogue, 16));
  if (auto mark = mark_dialogue_line(mark_text, when)) lines += *mark;
  return lines;
}

}  // namespace quorix::video_compose
