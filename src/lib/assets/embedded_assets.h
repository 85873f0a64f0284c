// The built front end, compiled into the executable: every file of dist/ compressed with brotli,
// looked up by its exact path.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorix::assets {

struct EmbeddedFile {
  std::string_view path;      // "/index.html", "/assets/index-abc.js", ...
  const unsigned char* data;  // one brotli stream
  std::size_t size;
  std::size_t original_size;
};

// Every file, sorted by path.
const std::vector<EmbeddedFile>& files();
const EmbeddedFile* find(std::string_view path);

struct Served {
  std::string body;
  std::string content_type;
};

// The decompressed file of a request path ("/" answers "/index.html"); nullopt when there is none.
std::optional<Served> serve(std::string_view request_path);

// Content type by the file's kind.
std::string_view content_type_for(std::string_view path);

// Decompresses one brotli stream; nullopt on corrupt data.
std::optional<std::string> brotli_decompress(const unsigned char* data, std::size_t size,
                                             std::size_t size_hint = 0);

}  // namespace quorix::assets
