// The application scheme's writes: a body is read no further than its limit.
#include <gtest/gtest.h>

#include <string>

#include "shell/bridge/bridge.h"
#include "shell/window/app_schemes.h"

namespace quorix::shell {
namespace {

// A written piece is read only while it stays within the limit: a body announced longer is
// refused before a byte is read, and reading stops at the first byte past the limit, so a piece
// of gigabytes never sits in memory whole.
TEST(BridgeWriteBody, ReadsNoFurtherThanTheLimit) {
  constexpr std::size_t kLimit = std::size_t{1} << 20;
  const std::string at = std::to_string(kLimit), over = std::to_string(kLimit + 1);
  struct Case {
    const char* what;
    std::size_t sent;
    std::optional<std::string> announced;
    int status;
    std::size_t read_at_most;  // how far into the body the reader went
  } cases[] = {
      {"exactly the limit", kLimit, std::nullopt, 200, kLimit},
      {"exactly the limit, announced", kLimit, at, 200, kLimit},
      {"one byte over", kLimit + 1, std::nullopt, 413, kLimit + 1},
      {"far over, unannounced: reading stops past the limit", 4 * kLimit, std::nullopt, 413,
       kLimit + 1},
      {"far over, announced short", 4 * kLimit, "10", 413, kLimit + 1},
      {"announced one byte over: nothing read", kLimit + 1, over, 413, 0},
      {"announced past every number: nothing read", 4 * kLimit, "99999999999999999999", 413, 0},
      {"an announced length that is no number counts for nothing", 10, "ten", 200, 10},
      {"empty", 0, std::nullopt, 200, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string sent(c.sent, 'x');
    for (std::size_t i = 0; i < sent.size(); i += 4099) sent[i] = static_cast<char>(i);
    GBytes* bytes = g_bytes_new(sent.data(), sent.size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    g_bytes_unref(bytes);
    WriteBody body = read_write_body(stream, c.announced ? c.announced->c_str() : nullptr, kLimit);
    EXPECT_LE(static_cast<std::size_t>(g_seekable_tell(G_SEEKABLE(stream))), c.read_at_most);
    g_object_unref(stream);
    EXPECT_EQ(body.status, c.status);
    if (c.status == 200) {
      EXPECT_EQ(body.data, sent);
      EXPECT_EQ(body.error, "");
    } else {
      EXPECT_EQ(body.data, "");
      EXPECT_EQ(body.error, "failed to write: one piece may hold at most 1 MiB");
    }
  }
  WriteBody none = read_write_body(nullptr, nullptr, kLimit);
  EXPECT_EQ(none.status, 200);
  EXPECT_EQ(none.data, "");
}

}  // namespace
}  // namespace quorix::shell
