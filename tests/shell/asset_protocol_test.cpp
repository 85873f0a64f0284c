// The asset protocol: its byte ranges, and the media cache as the only folder it serves.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <utility>

#include "shell/schemes/asset_protocol.h"
#include "shell_fakes.h"
#include "test_support.h"

namespace quorix::shell {
namespace {

namespace fs = std::filesystem;

TEST(AssetProtocol, ByteRanges) {
  struct Case {
    const char* header;
    RangeParse result;
    std::uint64_t first, last;
  };
  const Case cases[] = {
      {"", RangeParse::None, 0, 0},
      {"bytes=0-99", RangeParse::Ok, 0, 99},
      {"bytes=100-", RangeParse::Ok, 100, 999},
      {"bytes=-100", RangeParse::Ok, 900, 999},
      {"bytes=-5000", RangeParse::Ok, 0, 999},
      {"bytes=900-5000", RangeParse::Ok, 900, 999},
      {"bytes=0-0, 5-9", RangeParse::Ok, 0, 0},
      {"bytes=1000-", RangeParse::Unsatisfiable, 0, 0},
      {"bytes=9-3", RangeParse::None, 0, 0},
      {"items=0-3", RangeParse::None, 0, 0},
      {"bytes=x-3", RangeParse::None, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header);
    ByteRange r;
    EXPECT_EQ(parse_byte_range(c.header, 1000, &r), c.result);
    if (c.result == RangeParse::Ok) {
      EXPECT_EQ(r.first, c.first);
      EXPECT_EQ(r.last, c.last);
    }
  }
}

TEST(AssetProtocol, ServesTheMediaCacheOnly) {
  CacheHome h;
  const AppContext& app = h.app;
  const fs::path& cache = h.cache;
  test::write_file(cache / "sub" / "clip 一.mp4", std::string(1000, 'x'));
  fs::create_symlink(app.dirs.document / "secret.mp4", cache / "link.mp4");
  AssetProtocol proto(app.config.asset_scope, app.dirs);

  AssetResponse whole = proto.handle(encoded(cache / "sub" / "clip 一.mp4"), "");
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.content_type, "video/mp4");
  EXPECT_EQ(whole.length, 1000u);

  AssetResponse part = proto.handle(encoded(cache / "sub" / "clip 一.mp4"), "bytes=10-19");
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.offset, 10u);
  EXPECT_EQ(part.length, 10u);
  EXPECT_NE(std::find(part.headers.begin(), part.headers.end(),
                      std::pair<std::string, std::string>("Content-Range", "bytes 10-19/1000")),
            part.headers.end());

  EXPECT_EQ(proto.handle(encoded(cache / "sub" / "clip 一.mp4"), "bytes=5000-").status, 416);
  EXPECT_EQ(proto.handle(encoded(app.dirs.document / "secret.mp4"), "").status, 403);
  EXPECT_EQ(proto.handle(encoded(cache / "link.mp4"), "").status, 403);
  EXPECT_EQ(
      proto.handle(encoded(cache / ".." / ".." / ".." / ".." / "Documents" / "secret.mp4"), "")
          .status,
      403);
  EXPECT_EQ(proto.handle("/etc/passwd", "").status, 403);
  EXPECT_EQ(proto.handle(encoded(cache / "missing.mp4"), "").status, 404);
}

}  // namespace
}  // namespace quorix::shell
