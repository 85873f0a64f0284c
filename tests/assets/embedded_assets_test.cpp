#include <gtest/gtest.h>

#include <filesystem>

#include "lib/assets/embedded_assets.h"
#include "test_support.h"

namespace fs = std::filesystem;
using namespace quorix::assets;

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

TEST(EmbeddedAssets, CorruptStreamIsRefused) {
  const unsigned char junk[] = {0xff, 0xff, 0xff, 0x00, 0x12};
  EXPECT_FALSE(brotli_decompress(junk, sizeof junk));
}
