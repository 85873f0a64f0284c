// Burned-in text: ASS documents for subtitles, text cards and the AI-content mark, and the text
// operations around them.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.h"
#include "video_compose/records.h"

namespace quorix::video_compose {

inline constexpr const char* kDefaultMarkText = "AI 生成内容 · 澜川坊AI短剧";
// The font every style names; the font configuration handed to ffmpeg maps it to a CJK font.
inline constexpr const char* kSubtitleFont = "Microsoft YaHei";

// Seconds to "H:MM:SS.CC" (0:00:00.00 for anything not above 0).
std::string ass_time(double seconds);

// Makes text literal for libass: braces become "\{" and "\}", and a backslash is followed by an
// invisible word joiner so that it can never start an escape such as "\N" or "\h".
std::string ass_escape(std::string_view text);

// Text from the page made fit for one ASS event: every line break (LF, CR, CRLF, VT, FF, NEL,
// U+2028, U+2029) becomes "\n", every other control character a space.
std::string clean_ass_text(std::string_view text);

// Trimmed, cleaned and escaped; the lines the user typed joined with "\N".
std::string ass_text_lines(std::string_view text);

// Trimmed, cleaned, each line cut into runs of `n` characters, escaped, runs joined with "\N".
std::string wrap_ass_text(std::string_view text, size_t n);

std::string clean_mark_text(std::string_view text);
std::string resolve_mark_text(const std::optional<MarkPrefIn>& pref);
// When an event shows: from `start` to `end` seconds of the video it is drawn on.
struct TextWindow {
  double start = 0;
  double end = 0;
};

// The mark event lasting for `when`, or nothing for a text that cleans to empty.
std::optional<std::string> mark_dialogue_line(std::string_view text, TextWindow when);

// A title as the part of a file name: at most 60 characters and at most 180 bytes.
std::string sanitize_file_stem(std::string_view title);

// Unicode white space trimmed from both ends (the core's one rule, base/text.h).
using quorix::trim_text;
// True when the text trims to empty or is "（无）".
bool is_blank_subtitle(std::string_view text);

// The header with the five styles, ending with the Format line of [Events].
std::string ass_header(int width, int height);

// The events of one text card shown for `when` (its title, subtitle and description).
std::string card_lines(const ComposeShot& shot, TextWindow when);

struct SubtitleLine {
  double start = 0;
  double end = 0;
  std::string text;  // already wrapped and escaped
};
// "final.ass": header, one dialogue line per subtitle, then the mark for the whole length.
std::string subtitle_document(const std::vector<SubtitleLine>& lines, const std::string& mark_text,
                              double total_sec);

// The events of one clip shown for `when`: its dialogue wrapped at 16 characters when it is not
// blank, then the mark.
std::string clip_text_lines(std::string_view dialogue, const std::string& mark_text,
                            TextWindow when);

// Number of Unicode characters in UTF-8 text (invalid bytes count one each).
size_t char_count(std::string_view text);

}  // namespace quorix::video_compose
