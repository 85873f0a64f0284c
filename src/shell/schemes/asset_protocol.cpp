/*
 * Decides which local file and which bytes answer a request, without reading the file's content.
 * handle decodes the URL path, checks it against the scope, looks at the file and then fits the
 * Range header to its size. The scope check comes before the test for a regular file, so a path
 * outside the scope gets 403 whether or not the file exists.
 */
#include "shell/schemes/asset_protocol.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <system_error>

#include <fmt/format.h>

#include "base/text.h"
#include "lib/log.h"

namespace quorix::shell {

namespace fs = std::filesystem;

namespace {

// The digit check rejects signs and spaces, and from_chars reports a value beyond 64 bits, so an
// overflowing number fails instead of wrapping.
bool parse_u64(std::string_view s, std::uint64_t* out) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  auto r = std::from_chars(s.data(), s.data() + s.size(), *out);
  return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// A "%" without two hex digits after it is kept as it stands, so "100%" comes through unchanged.
// Each escape is decoded once: "%2541" gives "%41", not "A".
std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      int hi = hex_value(s[i + 1]), lo = hex_value(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

RangeParse parse_byte_range(std::string_view header, std::uint64_t size, ByteRange* out) {
  header = trim_ascii(header, kSpaceAndTab);
  if (header.empty()) return RangeParse::None;
  constexpr std::string_view kUnit = "bytes=";
  if (header.size() < kUnit.size()) return RangeParse::None;
  // The unit is matched in either case. The cast matters because tolower is undefined for a
  // negative char.
  for (size_t i = 0; i < kUnit.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(header[i])) != kUnit[i]) return RangeParse::None;
  std::string_view spec = header.substr(kUnit.size());
  if (auto comma = spec.find(','); comma != std::string_view::npos) spec = spec.substr(0, comma);
  spec = trim_ascii(spec, kSpaceAndTab);
  auto dash = spec.find('-');
  if (dash == std::string_view::npos) return RangeParse::None;
  std::string_view a = trim_ascii(spec.substr(0, dash), kSpaceAndTab),
                   b = trim_ascii(spec.substr(dash + 1), kSpaceAndTab);
  std::uint64_t first = 0, last = 0;
  if (a.empty()) {
    // Suffix range: the last n bytes.
    std::uint64_t n = 0;
    if (!parse_u64(b, &n)) return RangeParse::None;
    if (n == 0 || size == 0) return RangeParse::Unsatisfiable;
    // With a size of 1000, "-200" gives 800-999, and "-5000" covers the whole file from 0.
    first = n >= size ? 0 : size - n;
    last = size - 1;
  } else {
    if (!parse_u64(a, &first)) return RangeParse::None;
    if (b.empty()) {
      last = size == 0 ? 0 : size - 1;
    } else {
      if (!parse_u64(b, &last) || last < first) return RangeParse::None;
      // An end past the file is cut back, so "900-2000" of 1000 bytes becomes 900-999.
      if (size > 0) last = std::min(last, size - 1);
    }
    // Catches a start at or past the end, and any start in an empty file, where `last` was only a
    // placeholder.
    if (first >= size) return RangeParse::Unsatisfiable;
  }
  out->first = first;
  out->last = last;
  return RangeParse::Ok;
}

// Goes by the extension alone, in either case; an unlisted or missing one gets the general binary
// type.
std::string_view media_type_for(const fs::path& p) {
  std::string ext = p.extension().string();
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return std::tolower(c); });
  if (ext == ".mp4" || ext == ".m4v") return "video/mp4";
  if (ext == ".webm") return "video/webm";
  if (ext == ".mov") return "video/quicktime";
  if (ext == ".mkv") return "video/x-matroska";
  if (ext == ".mp3") return "audio/mpeg";
  if (ext == ".m4a" || ext == ".aac") return "audio/mp4";
  if (ext == ".wav") return "audio/wav";
  if (ext == ".ogg") return "audio/ogg";
  if (ext == ".png") return "image/png";
  if (ext == ".jpg" || ext == ".jpeg") return "image/jpeg";
  if (ext == ".webp") return "image/webp";
  if (ext == ".gif") return "image/gif";
  if (ext == ".json") return "application/json";
  if (ext == ".txt") return "text/plain; charset=utf-8";
  return "application/octet-stream";
}

std::optional<fs::path> AssetProtocol::decode_path(std::string_view url_path) {
  // Drop a query or fragment the page may have added.
  if (auto q = url_path.find_first_of("?#"); q != std::string_view::npos)
    url_path = url_path.substr(0, q);
  // Taking off one slash and putting one back when needed makes both URL forms meet: "/%2Fhome"
  // and "/home" each give "/home". The query was cut before decoding, so an encoded "?" stays part
  // of the file name.
  if (!url_path.empty() && url_path.front() == '/') url_path.remove_prefix(1);
  std::string decoded = percent_decode(url_path);
  // A zero byte would end the name early in system calls, so the path opened could differ from the
  // path checked.
  if (decoded.find('\0') != std::string::npos) return std::nullopt;
  if (decoded.empty() || decoded.front() != '/') decoded.insert(decoded.begin(), '/');
  fs::path p(decoded);
  if (!p.is_absolute()) return std::nullopt;
  return p;
}

AssetResponse AssetProtocol::handle(std::string_view url_path, std::string_view range) const {
  AssetResponse r;
  auto refuse = [&](int status, std::string text) {
    r.status = status;
    r.content_type = "text/plain; charset=utf-8";
    r.body = std::move(text);
    return r;
  };
  auto path = decode_path(url_path);
  if (!path) return refuse(403, "asset protocol: not a local path");
  // The normalized path is the one checked, measured and handed on for streaming, while the
  // messages show the path as it was asked for.
  auto normal = normalize_scope_path(*path);
  if (!normal || !scope_.is_allowed(*normal)) {
    QLOG_WARN("资源协议拒绝访问作用域之外的路径: {}", path->string());
    return refuse(
        403, fmt::format("asset protocol not configured to allow the path: {}", path->string()));
  }
  std::error_code ec;
  if (!fs::is_regular_file(*normal, ec))
    return refuse(404, fmt::format("file not found: {}", path->string()));
  std::uint64_t size = fs::file_size(*normal, ec);
  if (ec) return refuse(404, fmt::format("file not found: {}", path->string()));

  r.file = *normal;
  r.content_type = std::string(media_type_for(*normal));
  r.headers.emplace_back("Accept-Ranges", "bytes");
  ByteRange br;
  switch (parse_byte_range(range, size, &br)) {
    case RangeParse::None:
      r.status = 200;
      r.offset = 0;
      r.length = size;
      break;
    case RangeParse::Unsatisfiable:
      // Starts afresh so that the file and the headers set above don't go out with the error.
      // refuse leaves headers alone, so Content-Range survives it.
      r = AssetResponse{};
      r.headers.emplace_back("Content-Range", fmt::format("bytes */{}", size));
      return refuse(416, "range not satisfiable");
    case RangeParse::Ok:
      // Shortens any range that is too long, not only an open one. "bytes=0-" on 20971520 bytes is
      // answered with 0-8388607, and Content-Range tells the player where to go on. A request
      // without a range isn't cut.
      if (br.length() > kMaxOpenRange) br.last = br.first + kMaxOpenRange - 1;
      r.status = 206;
      r.offset = br.first;
      r.length = br.length();
      r.headers.emplace_back("Content-Range",
                             fmt::format("bytes {}-{}/{}", br.first, br.last, size));
      break;
  }
  r.headers.emplace_back("Content-Length", std::to_string(r.length));
  return r;
}

}  // namespace quorix::shell
