/*
 * Answers a page's request for a built-in file from a table compiled into the program. serve finds
 * the path by binary search, unpacks the entry's brotli stream and picks a content type from the
 * extension. The list is built on first use and does not change afterwards, so pointers into it
 * stay valid, and the search relies on the table being sorted by path. Each request decompresses
 * afresh; no unpacked body is kept.
 */
#include "lib/assets/embedded_assets.h"

#include <algorithm>

#include <brotli/decode.h>

namespace quorix::assets {

// Defined in the generated table.
extern const EmbeddedFile kFiles[];
extern const std::size_t kFileCount;

const std::vector<EmbeddedFile>& files() {
  // Copies the records once; the views and data pointers in them still refer to the table's own
  // bytes.
  static const std::vector<EmbeddedFile> all(kFiles, kFiles + kFileCount);
  return all;
}

const EmbeddedFile* find(std::string_view path) {
  const auto& all = files();
  auto it = std::lower_bound(all.begin(), all.end(), path,
                             [](const EmbeddedFile& f, std::string_view p) { return f.path < p; });
  // lower_bound gives the first path not below the wanted one, so a missing path can land on its
  // neighbour.
  if (it == all.end() || it->path != path) return nullptr;
  return &*it;
}

std::string_view content_type_for(std::string_view path) {
  auto dot = path.rfind('.');
  auto slash = path.rfind('/');
  // A dot ahead of the last slash belongs to a folder: "/v1.2/readme" has no extension.
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash))
    return "application/octet-stream";
  std::string ext(path.substr(dot + 1));
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return std::tolower(c); });
  if (ext == "html" || ext == "htm") return "text/html; charset=utf-8";
  if (ext == "js" || ext == "mjs") return "text/javascript; charset=utf-8";
  if (ext == "css") return "text/css; charset=utf-8";
  if (ext == "json") return "application/json";
  if (ext == "png") return "image/png";
  if (ext == "jpg" || ext == "jpeg") return "image/jpeg";
  if (ext == "svg") return "image/svg+xml";
  if (ext == "ico") return "image/x-icon";
  if (ext == "woff2") return "font/woff2";
  if (ext == "woff") return "font/woff";
  if (ext == "txt") return "text/plain; charset=utf-8";
  if (ext == "wasm") return "application/wasm";
  return "application/octet-stream";
}

std::optional<std::string> brotli_decompress(const unsigned char* data, std::size_t size,
                                             std::size_t size_hint) {
  BrotliDecoderState* st = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (!st) return std::nullopt;
  std::string out;
  out.reserve(size_hint ? size_hint : size * 4);
  std::size_t avail_in = size;
  const std::uint8_t* next_in = data;
  BrotliDecoderResult r = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
  unsigned char buf[64 * 1024];
  // A stream cut short also ends the loop: the decoder asks for more input, which is not success,
  // so the caller gets nullopt rather than a partial body.
  while (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
    std::size_t avail_out = sizeof buf;
    std::uint8_t* next_out = buf;
    r = BrotliDecoderDecompressStream(st, &avail_in, &next_in, &avail_out, &next_out, nullptr);
    out.append(reinterpret_cast<const char*>(buf), sizeof buf - avail_out);
  }
  BrotliDecoderDestroyInstance(st);
  if (r != BROTLI_DECODER_RESULT_SUCCESS) return std::nullopt;
  return out;
}

std::optional<Served> serve(std::string_view request_path) {
  if (request_path.empty() || request_path == "/") request_path = "/index.html";
  const EmbeddedFile* f = find(request_path);
  if (!f) return std::nullopt;
  auto body = brotli_decompress(f->data, f->size, f->original_size);
  if (!body) return std::nullopt;
  return Served{std::move(*body), std::string(content_type_for(f->path))};
}

}  // namespace quorix::assets
