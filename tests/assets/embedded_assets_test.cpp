/*
 * Checks the embedded web files against the built folder and the source tree, both read from disk
 * while the tests run, so QUORIX_DIST_DIR and QUORIX_SOURCE_DIR must name folders present then. A
 * path goes through serve(), which answers a body with its content type, or nothing for a path it
 * does not hold. files() lists what is embedded, for the total and for finding the font, whose
 * served name carries a changing part.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "lib/assets/embedded_assets.h"
#include "test_support.h"

namespace fs = std::filesystem;
using namespace quorix::assets;

// The loop proves that no built file is missing or altered; the equal totals at the end prove that
// nothing else is embedded, such as a file left from an earlier build.
TEST(EmbeddedAssets, EveryDistFileRoundTrips) {
  const fs::path dist = QUORIX_DIST_DIR;
  size_t count = 0;
  for (const auto& e : fs::recursive_directory_iterator(dist)) {
    if (!e.is_regular_file()) continue;
    ++count;
    const std::string path = "/" + fs::relative(e.path(), dist).generic_string();
    auto served = serve(path);
    ASSERT_TRUE(served) << path;
    EXPECT_EQ(served->body, quorix::test::read_file(e.path())) << path;
  }
  // An empty folder would pass the loop with nothing compared.
  EXPECT_GT(count, 0u);
  EXPECT_EQ(files().size(), count);
}

TEST(EmbeddedAssets, RootIsTheEntryPage) {
  auto root = serve("/");
  auto index = serve("/index.html");
  ASSERT_TRUE(root && index);
  EXPECT_EQ(root->body, index->body);
  EXPECT_EQ(root->content_type, "text/html; charset=utf-8");
  EXPECT_NE(index->body.find("<div id=\"app\">"), std::string::npos);
}

// Case is not folded, a missing leading slash is not added, a trailing one is not dropped, and
// ".." is not resolved.
TEST(EmbeddedAssets, LookupIsExact) {
  EXPECT_FALSE(serve("/INDEX.HTML"));
  EXPECT_FALSE(serve("index.html"));
  EXPECT_FALSE(serve("/index.html/"));
  EXPECT_FALSE(serve("/../index.html"));
  EXPECT_FALSE(serve("/nope.js"));
}

TEST(EmbeddedAssets, ContentTypes) {
  EXPECT_EQ(content_type_for("/a/b.js"), "text/javascript; charset=utf-8");
  EXPECT_EQ(content_type_for("/a.css"), "text/css; charset=utf-8");
  EXPECT_EQ(content_type_for("/logo.png"), "image/png");
  EXPECT_EQ(content_type_for("/favicon.ico"), "image/x-icon");
  EXPECT_EQ(content_type_for("/assets/f.woff2"), "font/woff2");
  EXPECT_EQ(content_type_for("/fonts/OFL-NotoSansSC.txt"), "text/plain; charset=utf-8");
  EXPECT_EQ(content_type_for("/x.unknown"), "application/octet-stream");
}

TEST(EmbeddedAssets, ShipsTheWebFontAndItsLicence) {
  const fs::path source = QUORIX_SOURCE_DIR;
  // The eight characters before the extension vary, so the served path is matched by pattern
  // instead of written out.
  const std::regex font_name(R"(/assets/NotoSansSC-VF-subset-[A-Za-z0-9_-]{8}\.woff2)");
  std::vector<std::string> fonts;
  for (const auto& f : files()) {
    if (std::regex_match(f.path.begin(), f.path.end(), font_name)) fonts.emplace_back(f.path);
  }
  ASSERT_EQ(fonts.size(), 1u);
  auto font = serve(fonts[0]);
  ASSERT_TRUE(font);
  EXPECT_EQ(font->content_type, "font/woff2");
  EXPECT_EQ(font->body,
            quorix::test::read_file(source / "web/shell/fonts/NotoSansSC-VF-subset.woff2"));

  // The global style sheet points its @font-face at the hashed file.
  bool referenced = false;
  for (const auto& f : files()) {
    if (!f.path.ends_with(".css")) continue;
    auto css = serve(f.path);
    // Matches the unquoted url(...) form only.
    if (css && css->body.find("url(" + fonts[0] + ")") != std::string::npos) referenced = true;
  }
  EXPECT_TRUE(referenced);

  auto licence = serve("/fonts/OFL-NotoSansSC.txt");
  ASSERT_TRUE(licence);
  EXPECT_EQ(licence->content_type, "text/plain; charset=utf-8");
  EXPECT_EQ(licence->body, quorix::test::read_file(source / "web/public/fonts/OFL-NotoSansSC.txt"));
  EXPECT_NE(licence->body.find("SIL OPEN FONT LICENSE Version 1.1"), std::string::npos);
  EXPECT_NE(licence->body.find("2014-2021 Adobe"), std::string::npos);
}

TEST(EmbeddedAssets, CorruptStreamIsRefused) {
  const unsigned char junk[] = {0xff, 0xff, 0xff, 0x00, 0x12};
  EXPECT_FALSE(brotli_decompress(junk, sizeof junk));
}
