/*
 * Downloads one picture or video from a web address to a descriptor the caller supplies, and tells
 * what it is by its leading bytes. download_media checks the address first and passes the checked
 * result to net::fetch_media, so a refused address is never fetched. The same signature tests
 * serve twice: the fetch gets them as its media test, and afterwards they pick the kind and
 * extension to report. Failures come back as short prefixed codes built by fail_code, with code_of
 * translating those of the fetch.
 */
#include "shell/plugins/media_download.h"

#include <libsoup/soup.h>

#include <fmt/format.h>

#include "base/glib_ref.h"
#include "shell/settings/run_base.h"

namespace quorix::shell {

namespace {

// The size test comes first because compare throws when `at` lies beyond the end of the view.
bool ascii_at(std::string_view b, size_t at, std::string_view text) {
  return b.size() >= at + text.size() && b.compare(at, text.size(), text) == 0;
}

bool bytes_at(std::string_view b, std::initializer_list<unsigned char> want) {
  if (b.size() < want.size()) return false;
  size_t i = 0;
  // Plain char may be signed, so without the cast 0xff would read as -1 and never match.
  for (unsigned char c : want)
    if (static_cast<unsigned char>(b[i++]) != c) return false;
  return true;
}

// Top-level atoms an MP4 or QuickTime file may begin with.
constexpr std::string_view kMp4Atoms[] = {"ftyp", "moov", "mdat", "free", "skip", "wide", "pnot"};
// Bytes enough to tell every signature apart.
constexpr size_t kHeadBytes = 12;

bool is_jpeg(std::string_view h) { return bytes_at(h, {0xff, 0xd8, 0xff}); }
bool is_png(std::string_view h) {
  return bytes_at(h, {0x89}) && ascii_at(h, 1, std::string_view("PNG\r\n\x1a\n", 7));
}
bool is_gif(std::string_view h) { return ascii_at(h, 0, "GIF87a") || ascii_at(h, 0, "GIF89a"); }
// Bytes 4 to 7 hold the RIFF length, which varies, so they are skipped. The test ends at 8 + 4 =
// 12 bytes, which kHeadBytes must cover.
bool is_webp(std::string_view h) { return ascii_at(h, 0, "RIFF") && ascii_at(h, 8, "WEBP"); }

// Rounds to the nearest second, halves up: 1499 ms gives 1 and 1500 ms gives 2.
std::string seconds_of(std::chrono::milliseconds ms) {
  return fmt::format("{}", (ms.count() + 500) / 1000);
}

std::string fail_code(std::string_view code) {
  return fmt::format("{}{}", kMediaErrorPrefix, code);
}

GRef<GUri> parse_http_uri(const std::string& text) {
  return adopt_gref(
      g_uri_parse(text.c_str(), static_cast<GUriFlags>(SOUP_HTTP_URI_FLAGS), nullptr));
}

// The code of a failed fetch, as the page reads it.
std::string code_of(const net::FetchResult& r) {
  using F = net::FetchFailure;
  switch (r.failure) {
    // Leaves the switch for the general network code at the end, which also catches a value
    // outside the enumerators.
    case F::none: break;
    case F::redirect_refused: return "url";
    case F::too_many_redirects:
    case F::status: return fmt::format("status:{}", r.status);
    case F::html: return "html";
    case F::too_big: return "too_big";
    case F::not_media: return "not_media";
    case F::empty: return "empty";
    case F::cut:
      // A body that ended before its last chunk, with no length announced, is a broken one.
      if (!r.total) return "network:" + (r.text.empty() ? std::string("cut") : r.text);
      // With 500 of 2000 announced bytes received, this gives cut:500/2000.
      return fmt::format("cut:{}/{}", r.bytes, *r.total);
    case F::idle:
    case F::no_answer:
    case F::too_slow: return "idle:" + seconds_of(r.limit);
    case F::whole: return "timeout:" + seconds_of(r.limit);
    case F::cancelled: return "cancelled";
    case F::interim: return "network:too many informational answers";
    case F::no_space: return "write:no space left";
    case F::unreadable:
    case F::connect:
    case F::secure:
    case F::broken: return "network:" + r.text;
    case F::write: return "write:" + r.text;
  }
  return "network:" + r.text;
}

}  // namespace

std::string_view media_kind_of(std::string_view head) {
  // An atom starts with a four-byte size, so its name is looked for at offset 4.
  for (auto atom : kMp4Atoms)
    if (ascii_at(head, 4, atom)) return "video";
  if (bytes_at(head, {0x1a, 0x45, 0xdf, 0xa3})) return "video";
  if (is_jpeg(head) || is_png(head) || is_gif(head) || is_webp(head)) return "image";
  return "";
}

std::string_view media_extension_of(std::string_view head) {
  if (is_jpeg(head)) return ".jpg";
  if (is_png(head)) return ".png";
  if (is_webp(head)) return ".webp";
  if (is_gif(head)) return ".gif";
  // A fallback, not a test: unrecognised or empty heads land here too, so media_kind_of has to be
  // asked first.
  return ".mp4";
}

bool downloadable_url(std::string_view url) {
  const auto uri = parse_http_uri(std::string(url));
  if (!uri) return false;
  const char* scheme = g_uri_get_scheme(uri.get());
  const char* host = g_uri_get_host(uri.get());
  // HTTPS in capitals passes, while a missing or empty host fails.
  return scheme &&
         (g_ascii_strcasecmp(scheme, "http") == 0 || g_ascii_strcasecmp(scheme, "https") == 0) &&
         host && *host;
}

std::string media_user_agent(std::string_view version) {
  return fmt::format("Quorix/{} (desktop; media download)", version);
}

MediaDownloadResult download_media(const std::string& url, int fd,
                                   const MediaDownloadOptions& options) {
  MediaDownloadResult out;
  if (!downloadable_url(url)) {
    out.error = fail_code("url");
    return out;
  }
  // The one origin on this computer or the local network a download may reach, as the
  // custom-base rule makes it of the caller's; none when the rule refuses it.
  const std::string allowed = accepted_api_base(options.local_origin).value_or("");
  const auto checked = net::check_web_address(url, allowed, options.cancel);
  if (!checked) {
    // Cancellation is looked at first, so a refusal after a cancel is reported as cancelled and
    // not as a network or address failure.
    if (options.cancel && g_cancellable_is_cancelled(options.cancel))
      out.error = fail_code("cancelled");
    else if (checked.refused == platform::WebRefusal::unresolved)
      out.error = fail_code("network:" + checked.refusal);
    else
      out.error = fail_code("url");
    return out;
  }
  net::FetchOptions o;
  o.allowed_origin = allowed;
  o.user_agent = options.user_agent;
  o.max_bytes = options.max_bytes;
  o.idle = options.idle;
  o.whole = options.whole;
  o.scale_whole = options.scale_whole_to_size;
  o.refuse_html = true;
  o.head_bytes = kHeadBytes;
  // A body shorter than a signature can only be a small picture; media_kind_of tells.
  o.is_media = [](std::string_view head) { return !media_kind_of(head).empty(); };
  o.progress = options.progress;
  o.cancel = options.cancel;
  const net::FetchResult r = net::fetch_media(checked, fd, o);
  if (!r) {
    out.error = fail_code(code_of(r));
    return out;
  }
  out.ok = true;
  out.bytes = r.bytes;
  // Kind and extension are judged from the head the fetch returned, so the descriptor need not be
  // read back.
  out.kind = std::string(media_kind_of(r.head));
  out.extension = std::string(media_extension_of(r.head));
  return out;
}

}  // namespace quorix::shell
