// Web media inputs fetched before ffmpeg sees them: over one connection to the numeric address
// the name was checked at (the name is never looked up again, by this program or by ffmpeg),
// with the name as the request's Host and, over https, as the server name the certificate is
// verified for. A redirect is checked as the first address was before it is followed. The body is
// written to a file of the caller's, which ffmpeg then reads as a local input.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/outcome.h"
#include "platform/net_address.h"

namespace quorix {

inline constexpr std::uint64_t kMediaFetchMaxBytes = 1024ull * 1024 * 1024;
inline constexpr int kMediaFetchMaxRedirects = 5;

struct MediaFetchOptions {
  std::uint64_t max_bytes = kMediaFetchMaxBytes;
  // No byte for this long ends the fetch (the connection's making included).
  int idle_ms = 60'000;
  // The whole fetch may take two minutes plus a second for every 256 KiB announced (half an hour
  // when no length was announced).
  int whole_base_ms = 120'000;
  // The origin a redirect may lead to though it is local (the service's); empty: none.
  std::string allowed_origin;
  std::string user_agent;
  // Whether the body's first bytes (up to 512, fewer when the body is shorter) are media; nothing
  // is written before it said yes.
  std::function<bool(std::string_view head)> is_media;
};

// Fetches the web address checked as `check` and writes its body to `fd` from its position. The
// bytes written, or why not in words for the user (the status the server answered, a refused
// redirect, a body that is no media, is cut, empty or too large, a time-out, the system's or the
// secure connection's text).
Outcome<std::uint64_t> fetch_checked_media(const platform::WebAddressCheck& check, int fd,
                                           const MediaFetchOptions& options);

}  // namespace quorix
