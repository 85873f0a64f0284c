// Media files (videos and pictures) downloaded by the shell itself, straight into a file the page
// opened: the body streams from the network to the file in pieces and is never held whole, in the
// web process or here. Only media is taken: an HTML answer, a body whose first bytes show no MP4 /
// QuickTime, Matroska, JPEG, PNG, GIF or WebP signature, or one larger than 1 GiB is refused, and
// so is a body that ends before its announced length or an empty one.
#pragma once

#include <gio/gio.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "net/web_fetch.h"

namespace quorix::shell {

inline constexpr std::uint64_t kMediaMaxBytes = net::kMaxMediaBytes;
// Limits a download gets when its caller names none: no byte for a minute ends it, and the whole
// of it may take two minutes plus a second for every 256 KiB announced (half an hour when no
// length was announced: net::whole_limit_for).
inline constexpr std::chrono::milliseconds kDefaultMediaIdle{60'000};

// Why a download failed, as the page reads it: "media:<code>" or "media:<code>:<detail>". The page
// maps each code to the user's text.
//   url        the address is not http(s), or is on this computer or the local network and
//              not the allowed local origin (or a redirect led to such an address)
//   status:N   the server answered N
//   html       the answer is a web page
//   too_big    more than the limit, announced or counted
//   not_media  the first bytes are no video or picture
//   empty      no byte came
//   cut:L/T    the body ended after L of its T bytes
//   idle:S     no byte for S seconds
//   timeout:S  not done within S seconds
//   cancelled  the page gave up
//   network:M  the connection failed (M: the library's text)
//   write:M    the file could not be written
inline constexpr std::string_view kMediaErrorPrefix = "media:";

// "video", "image", or the empty text when the first bytes announce neither.
std::string_view media_kind_of(std::string_view head);
// The extension the first bytes announce: a picture's own, else ".mp4".
std::string_view media_extension_of(std::string_view head);

// Whether the address may be fetched: http or https with a host.
bool downloadable_url(std::string_view url);

struct MediaDownloadOptions {
  std::uint64_t max_bytes = kMediaMaxBytes;
  // No byte for this long ends the download; zero: never.
  std::chrono::milliseconds idle{0};
  // The whole download may take this long; zero: any time, unless scaled below.
  std::chrono::milliseconds whole{0};
  // With no `whole` given: the limit of net::whole_limit_for, set again once the length is known.
  bool scale_whole_to_size = false;
  // An origin ("http://127.0.0.1:8787") that may be fetched though it is local, read by the
  // custom-base rule (see accepted_api_base); empty or refused: none.
  std::string local_origin;
  std::string user_agent;
  // Bytes so far and the announced length (absent when none was announced), at most a few times
  // a second and once at the end.
  std::function<void(std::uint64_t, std::optional<std::uint64_t>)> progress;
  // Cancelled from any thread to give up; may be null.
  GCancellable* cancel = nullptr;
};

struct MediaDownloadResult {
  bool ok = false;
  std::string error;  // "media:..." when not ok
  std::uint64_t bytes = 0;
  std::string kind;       // "video" or "image"
  std::string extension;  // ".mp4", ".jpg", ...
};

// Fetches `url` through the program's web client (net/web_fetch.h) and writes its body to `fd`
// where the file's position is, blocking the calling thread. Nothing is written unless the first
// bytes are media; on a failure the bytes written so far are cut off again (the file is left
// empty).
MediaDownloadResult download_media(const std::string& url, int fd,
                                   const MediaDownloadOptions& options);

// The user agent the shell's downloads announce.
std::string media_user_agent(std::string_view version);

}  // namespace quorix::shell
