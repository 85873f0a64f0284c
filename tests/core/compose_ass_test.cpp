// The burned-in text: ASS times, escaping that libass honours, wrapping, the mark, file stems.
#include <gtest/gtest.h>

#include "video_compose/ass.h"

using namespace quorix::video_compose;

namespace {
const std::string WJ = "\u2060";  // follows every literal backslash
}

TEST(ComposeAss, AssTimeTable) {
  struct Case {
    double in;
    const char* want;
  } cases[] = {
      {-3, "0:00:00.00"},
      {0, "0:00:00.00"},
      {0.005, "0:00:00.01"},
      {0.004, "0:00:00.00"},
      {83.456, "0:01:23.46"},
      {3600, "1:00:00.00"},
      {36000 * 3 + 0.5, "30:00:00.50"},
      {59.995, "0:01:00.00"},
      {std::nan(""), "0:00:00.00"},
  };
  for (const auto& c : cases) EXPECT_EQ(ass_time(c.in), c.want) << c.in;
}

// A brace would open an override block, so it gets a backslash in front. A backslash has no such
// escape, so a word joiner after it keeps libass from reading it with the next letter as a
// command.
TEST(ComposeAss, EscapingIsLiteralForLibass) {
  EXPECT_EQ(ass_escape("{\\b1}x"), "\\{\\" + WJ + "b1\\}x");
  EXPECT_EQ(ass_escape("a\\Nb"), "a\\" + WJ + "Nb");  // never a line break
  EXPECT_EQ(ass_escape("普通"), "普通");
}

// Width is counted in characters, not bytes: forty three-byte characters at 16 give lines of 16,
// 16 and 8. The ends are trimmed before counting, so "  abc  " at 2 splits into "ab" and "c".
TEST(ComposeAss, WrappingTable) {
  std::string forty;
  for (int i = 0; i < 40; ++i) forty += "字";
  std::string r16, r8;
  for (int i = 0; i < 16; ++i) r16 += "字";
  for (int i = 0; i < 8; ++i) r8 += "字";
  struct Case {
    std::string in;
    size_t n;
    std::string want;
  } cases[] = {
      {forty, 16, r16 + "\\N" + r16 + "\\N" + r8},
      {"  \t ", 16, ""},
      {"  abc  ", 2, "ab\\Nc"},
      {"{x}", 16, "\\{x\\}"},
      // Two typed lines stay two lines; a CR LF is one break; controls become spaces.
      {"第一行\n第二行", 16, "第一行\\N第二行"},
      {"a\r\nb\rc\u2028d", 16, "a\\Nb\\Nc\\Nd"},
      {"a\tb\x01"
       "c",
       16, "a b c"},
      {"abcd\nef", 3, "abc\\Nd\\Nef"},
  };
  // Each typed line is wrapped by itself: "abcd" at 3 leaves "d" on its own line, and "ef" does
  // not move up to fill it.
  for (const auto& c : cases) EXPECT_EQ(wrap_ass_text(c.in, c.n), c.want) << c.in;
}

// ASS is read line by line, so a raw line break in dialogue could start a forged section, style or
// event. The text here tries all three, plus an override that hides what follows.
TEST(ComposeAss, HostileTextCannotEndTheEventOrAddASection) {
  std::string hostile =
      "hi\n\n[V4+ Styles]\nStyle: Mark,x,1,&HFF000000\r\nDialogue: "
      "0,0:00:00.00,9:00:00.00,Mark,,0,0,0,,{\\alpha&HFF&}";
  std::vector<SubtitleLine> lines = {{0, 2, wrap_ass_text(hostile, 16)}};
  std::string doc = subtitle_document(lines, kDefaultMarkText, 2);
  size_t dialogue_lines = 0, sections = 0;
  std::string last;
  size_t start = 0;
  while (start < doc.size()) {
    size_t nl = doc.find('\n', start);
    std::string line = doc.substr(start, nl - start);
    // rfind with position 0 is a prefix test: the forged "Dialogue:" still stands inside the
    // subtitle's text, but counts only if it begins a line.
    if (line.rfind("Dialogue:", 0) == 0) ++dialogue_lines;
    if (line.rfind("[", 0) == 0) ++sections;
    if (!line.empty()) last = line;
    start = nl + 1;
  }
  // One event for the whole hostile subtitle, one for the mark.
  EXPECT_EQ(dialogue_lines, 2u);
  EXPECT_EQ(sections, 3u);  // [Script Info], [V4+ Styles], [Events]
  EXPECT_EQ(last,
            "Dialogue: 0,0:00:00.00,0:00:02.00,Mark,,0,0,0,,{\\an7\\pos(44,44)}AI 生成内容 · "
            "澜川坊AI短剧");
  EXPECT_EQ(doc.find('\r'), std::string::npos);
  EXPECT_EQ(doc.find("{\\alpha"), std::string::npos);
}

// The mode is trimmed and compared without case. A missing, blank or unknown mode falls back to
// the default mark, so only "off", or "custom" with no usable text, leaves the picture unmarked.
TEST(ComposeAss, MarkResolution) {
  auto pref = [](std::optional<std::string> mode, std::optional<std::string> text) {
    return std::optional<MarkPrefIn>(MarkPrefIn{std::move(mode), std::move(text)});
  };
  struct Case {
    std::optional<MarkPrefIn> in;
    std::string want;
  } cases[] = {
      {std::nullopt, kDefaultMarkText},
      {pref(std::nullopt, "x"), kDefaultMarkText},
      {pref("  ", "x"), kDefaultMarkText},
      {pref("OFF", std::nullopt), ""},
      {pref(" custom ", "  "), ""},
      {pref("custom", std::nullopt), ""},
      {pref("Custom", " 我的 标识 "), "我的 标识"},
      {pref("platform", "x"), kDefaultMarkText},
  };
  for (const auto& c : cases) EXPECT_EQ(resolve_mark_text(c.in), c.want);

  // Each run of white space, wide and no-break spaces and line separators included, shrinks to one
  // plain space.
  EXPECT_EQ(clean_mark_text("a\nb\t\tc\u3000d\u00a0e\u2028f"), "a b c d e f");
  // Thirty characters and three more, which the limit cuts off.
  std::string long_text = "一二三四五六七八九十一二三四五六七八九十一二三四五六七八九十多余的";
  EXPECT_EQ(clean_mark_text(long_text),
            "一二三四五六七八九十一二三四五六七八九十一二三四五六七八九十");
  EXPECT_EQ(mark_dialogue_line(" \n ", {0, 5}), std::nullopt);
  // The end of -1 is clamped to zero by the time format, and the mark's own text is escaped like
  // dialogue.
  EXPECT_EQ(mark_dialogue_line("{x}", {0, -1}).value_or(""),
            "Dialogue: 0,0:00:00.00,0:00:00.00,Mark,,0,0,0,,{\\an7\\pos(44,44)}\\{x\\}\n");
}

// White space is trimmed first, then dots, with no second pass: ". a ." loses its dots but keeps
// the spaces they enclosed. A stem with nothing left gets the fallback name. Length is limited
// twice, to 60 characters and to 180 bytes.
TEST(ComposeAss, FileStemTable) {
  std::string seventy(70, 'a');
  std::string wide;  // sixty characters of four bytes each
  for (int i = 0; i < 60; ++i) wide += "\U0001D49C";
  std::string han59;
  for (int i = 0; i < 59; ++i) han59 += "剧";
  struct Case {
    std::string in, want;
  } cases[] = {
      {"a/b:c", "a_b_c"},
      {"  ..word..  ", "word"},
      {"...", "未命名"},
      {"", "未命名"},
      {seventy, std::string(60, 'a')},
      {"x\"*<>?\\|y", "x_______y"},
      {"a\nb\tc\x7f", "a_b_c_"},  // control characters too
      {". a .", " a "},
      {"剧名：第一部", "剧名：第一部"},
      {wide, wide.substr(0, 180)},    // cut by bytes too: 45 characters
      {han59 + "剧", han59 + "剧"},   // 60 three-byte characters fill the 180 bytes
      {han59 + "\U0001D49C", han59},  // a character that does not fit whole is left out
  };
  for (const auto& c : cases) EXPECT_EQ(sanitize_file_stem(c.in), c.want) << c.in;
}

// Style sizes, margins and card positions are in the units of PlayResX and PlayResY, so the
// header's numbers belong together with the 1080 × 1920 passed here.
TEST(ComposeAss, HeaderStylesAndCard) {
  std::string h = ass_header(1080, 1920);
  EXPECT_EQ(
      h.rfind("[Script Info]\nScriptType: v4.00+\nPlayResX: 1080\nPlayResY: 1920\nWrapStyle: 2\n"
              "ScaledBorderAndShadow: yes\n\n[V4+ Styles]\n",
              0),
      0u);
  EXPECT_NE(h.find("\nStyle: Sub,Microsoft "
                   "YaHei,54,&H00FFFFFF,&H000000FF,&H00101010,&H7F000000,0,0,0,0,100,100,0,0,1,3,1,"
                   "2,70,70,190,1\n"
                   "Style: Mark,Microsoft "
                   "YaHei,32,&H00E8E8F0,&H000000FF,&H00101010,&H7F000000,0,0,0,0,100,100,0,0,1,2,1,"
                   "7,44,44,44,1\n"
                   "Style: CardTitle,Microsoft "
                   "YaHei,76,&H00FFFFFF,&H000000FF,&H00101010,&H7F000000,0,0,0,0,100,100,0,0,1,4,1,"
                   "5,90,90,0,1\n"
                   "Style: CardSub,Microsoft "
                   "YaHei,46,&H00C8C8D8,&H000000FF,&H00101010,&H7F000000,0,0,0,0,100,100,0,0,1,3,1,"
                   "5,90,90,0,1\n"
                   "Style: CardDesc,Microsoft "
                   "YaHei,40,&H00B0B0C0,&H000000FF,&H00101010,&H7F000000,0,0,0,0,100,100,0,0,1,2,1,"
                   "5,110,110,0,1\n"
                   "\n[Events]\nFormat: Layer, Start, End, Style, Name, MarginL, MarginR, MarginV, "
                   "Effect, Text\n"),
            std::string::npos);
  // Events are appended straight after the header, so it has to end its last line itself.
  EXPECT_TRUE(h.size() > 0 && h.back() == '\n');

  ComposeShot shot;
  shot.card_title = " 标题{1} ";
  // One character over the 22 that fit a description line, so the last "d" wraps.
  shot.card_desc = std::string(23, 'd');
  // No subtitle was set, so no CardSub event appears between the two. Both are centred on x 540,
  // half the frame's width.
  EXPECT_EQ(card_lines(shot, {1.25, 2.5}),
            "Dialogue: 0,0:00:01.25,0:00:02.50,CardTitle,,0,0,0,,{\\pos(540,780)}标题\\{1\\}\n"
            "Dialogue: 0,0:00:01.25,0:00:02.50,CardDesc,,0,0,0,,{\\pos(540,1070)}" +
                std::string(22, 'd') + "\\Nd\n");
  EXPECT_EQ(card_lines(ComposeShot{}, {0, 1}), "");
}
