// The program's one web client for media: the shell's downloads and the render commands' web
// inputs both fetch through it (libsoup). A web address is checked before anything connects (see
// platform/net_address.h); its connection then goes to the very address the name was checked
// at, never to a second lookup, while the name stays the request's Host and, over https, the
// server name sent and the one the certificate is verified for. Each redirect is checked the
// same way before it is followed. The body streams into a file of the caller's: nothing is
// written before its first bytes show media, and a failure cuts the file back to where it was.
// Every fetch has limits: its bytes, a time without a byte, a whole time, and when asked a least
// rate and the free space the file's file system keeps.
//
// A request that the system's proxy settings send through a proxy goes there as before: the
// proxy looks the name up.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/net_address.h"

typedef struct _GCancellable GCancellable;  // NOLINT(modernize-use-using): GLib's own spelling

namespace quorix::net {

inline constexpr std::uint64_t kMaxMediaBytes = 1024ull * 1024 * 1024;
inline constexpr int kMaxRedirects = 5;
// Informational answers ("100 Continue") a request may get before its answer.
inline constexpr int kMaxInformational = 8;
// The whole-time limit scaled to the announced length: two minutes plus a second for every
// 256 KiB (half an hour when no length was announced).
inline constexpr std::chrono::milliseconds kWholeBase{120'000};
inline constexpr std::uint64_t kWholeBytesPerSecond = 256 * 1024;
inline constexpr std::chrono::milliseconds kWholeUnannounced{30 * 60'000};
std::chrono::milliseconds whole_limit_for(std::optional<std::uint64_t> announced);

// A least rate: each request's answer must begin within `grace` of the request, and from then
// on every `window` must bring `bytes_per_second` × `window` of body at least.
struct LeastRate {
  std::uint64_t bytes_per_second = 0;  // zero: none
  std::chrono::milliseconds grace{0};
  std::chrono::milliseconds window{0};
};

struct FetchOptions {
  // An origin ("http://127.0.0.1:8787") that may be fetched though it is local; empty: none.
  std::string allowed_origin;
  std::string user_agent;
  std::uint64_t max_bytes = kMaxMediaBytes;
  // No byte for this long ends the fetch (the connection's making included); zero: never.
  std::chrono::milliseconds idle{0};
  // The whole fetch may take this long; zero: any time, unless `scale_whole`.
  std::chrono::milliseconds whole{0};
  // With no `whole`: whole_limit_for, set again once the length is known.
  bool scale_whole = false;
  LeastRate least_rate;
  // Bytes the file's file system must keep free (an announced length is checked before the
  // body, a counted one as it comes); zero: not checked.
  std::uint64_t keep_free = 0;
  // A "text/html" answer is refused before its body.
  bool refuse_html = false;
  // How many first bytes `is_media` sees (fewer when the body is shorter); nothing is written
  // before it said yes. No `is_media`: every body is taken.
  std::size_t head_bytes = 12;
  std::function<bool(std::string_view head)> is_media;
  // Bytes so far and the announced length, at most ten times a second and once at the end.
  std::function<void(std::uint64_t, std::optional<std::uint64_t>)> progress;
  // Cancelled from any thread to give up; may be null.
  GCancellable* cancel = nullptr;
};

enum class FetchFailure {
  none,
  redirect_refused,    // a redirect led to an address the check refuses (`text` says why)
  too_many_redirects,  // more than kMaxRedirects (`status`: the last)
  status,              // the server answered `status`
  html,                // a web page
  unreadable,          // no HTTP answer this client can read
  interim,             // informational answers without end
  too_big,             // more than `max_bytes`, announced or counted
  not_media,           // the first bytes are no media
  empty,               // no byte came
  cut,                 // the body ended after `bytes` of its `total` (or before its last chunk)
  idle,                // no byte for `limit`
  whole,               // not done within `limit`
  no_answer,           // no answer within the least rate's grace (`limit`)
  too_slow,            // less than the least rate over its window (`limit`)
  no_space,            // the file system would keep less than `keep_free` (`free_bytes` left)
  cancelled,           // the caller gave up
  connect,             // the connection could not be made (`text`: the library's words)
  secure,              // the secure connection failed (`text`)
  broken,              // the connection broke (`text`)
  write,               // the file could not be written (`text`: the system's words)
};

struct FetchResult {
  FetchFailure failure = FetchFailure::none;
  explicit operator bool() const { return failure == FetchFailure::none; }
  std::string text;
  unsigned status = 0;
  std::uint64_t bytes = 0;  // of body, so far
  std::optional<std::uint64_t> total;
  std::chrono::milliseconds limit{0};
  std::uint64_t free_bytes = 0, needed_bytes = 0;
  std::string head;  // the first bytes, as `is_media` saw them
};

// platform::check_web_address with the system's resolver (or the network stand-in's), given up
// when `cancel` is cancelled. A name that does not resolve here is allowed when the system's
// proxy settings send its address through a proxy, which looks the name up itself; it then has
// no `checked_at` and cannot be fetched but through that proxy.
platform::WebAddressCheck check_web_address(std::string_view url, std::string_view allowed_origin,
                                            GCancellable* cancel = nullptr);

// Fetches the address `checked` allowed, following redirects, and writes its body to `fd` from
// its position, blocking the calling thread (which gets a main context of its own).
FetchResult fetch_media(const platform::WebAddressCheck& checked, int fd,
                        const FetchOptions& options);

}  // namespace quorix::net
