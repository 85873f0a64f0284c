// The asset protocol: local media-cache files for the page, with byte ranges. Everything outside
// the configured scope is refused.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/fs_scope.h"

namespace quorix::shell {

inline constexpr std::string_view kAssetScheme = "quorix-asset";
inline constexpr std::string_view kAssetHost = "localhost";

// One satisfiable byte range, inclusive.
struct ByteRange {
  std::uint64_t first = 0;
  std::uint64_t last = 0;
  std::uint64_t length() const { return last - first + 1; }
};

enum class RangeParse { None, Ok, Unsatisfiable };

// Reads a "Range: bytes=a-b" / "bytes=a-" / "bytes=-n" header against a file size. Only the
// first range of a list is honoured. An empty or malformed header counts as none (whole file).
RangeParse parse_byte_range(std::string_view header, std::uint64_t size, ByteRange* out);

struct AssetResponse {
  int status = 200;  // 200, 206, 403, 404, 416
  std::string content_type;
  std::vector<std::pair<std::string, std::string>> headers;
  std::filesystem::path file;  // the file to stream (200 and 206)
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  std::string body;  // error text for the others
};

// The largest answer to an open-ended range; the page's player asks again for the rest.
inline constexpr std::uint64_t kMaxOpenRange = 8ull * 1024 * 1024;

class AssetProtocol {
 public:
  // `scope` holds glob patterns such as "$APPLOCALDATA/media-cache/**".
  AssetProtocol(const std::vector<std::string>& scope, const platform::AppDirs& dirs)
      : scope_(scope, {}, dirs) {}

  // `url_path` is the request's path, still percent-encoded ("/%2Fhome%2F...mp4" or
  // "/home/.../a.mp4"); `range` the Range header ("" when absent).
  AssetResponse handle(std::string_view url_path, std::string_view range) const;

  // The local path an asset URL path names (percent-decoded, absolute), or nullopt.
  static std::optional<std::filesystem::path> decode_path(std::string_view url_path);

  const FsScope& scope() const { return scope_; }

 private:
  FsScope scope_;
};

std::string percent_decode(std::string_view s);
std::string_view media_type_for(const std::filesystem::path& p);

}  // namespace quorix::shell
