/*
 * Pins folders by descriptor, opens files below them, and judges a file by its leading bytes.
 * Control runs from hold_folder, which checks a path and keeps the folder open, to open_below,
 * which resolves relative names against that descriptor, and on to open_media_below, which adds
 * the type and content checks and reopens the file for reading. Refusals from these openers come
 * back as a BelowRefusal inside BelowOpened. Descriptors travel in HeldFd, so an early return
 * gives up what was opened so far.
 */
#include "lib/media_input.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>

#include "lib/workspace_files.h"

namespace fs = std::filesystem;

namespace quorix {

// Only the text is read; whether a descriptor is open is not checked.
// "file:/proc/self/fd/7/clip.mp4" yields 7, and a second mention of 7 adds nothing.
std::vector<int> descriptors_named_in(const std::vector<std::string>& args) {
  std::vector<int> out;
  for (std::string_view a : args) {
    if (a.rfind("file:", 0) == 0) a.remove_prefix(5);
    if (a.rfind(kProcSelfFd, 0) != 0) continue;
    a.remove_prefix(kProcSelfFd.size());
    int fd = -1;
    auto [end, ec] = std::from_chars(a.data(), a.data() + a.size(), fd);
    // from_chars stops at the first character that is no digit, so "7/clip" passes and "7x" does
    // not. Numbers too large for an int set ec. 0 to 2 are the standard streams and are left out.
    if (ec != std::errc() || (end != a.data() + a.size() && *end != '/') || fd < 3) continue;
    if (std::find(out.begin(), out.end(), fd) == out.end()) out.push_back(fd);
  }
  return out;
}

Outcome<HeldFd> nameless_file(const fs::path& folder) {
  // The error is not looked at here: a folder that could not be made shows up as the failure of
  // the open below.
  std::error_code ec;
  fs::create_directories(folder, ec);
  HeldFd dir(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return Outcome<HeldFd>::fail(std::strerror(errno));
  HeldFd file(::openat(dir.get(), ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
  if (file) return Outcome<HeldFd>::ok(std::move(file));
  // These three are how a kernel or file system without O_TMPFILE answers. Any other error, a full
  // disk for one, is final and skips the named attempt.
  if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)
    return Outcome<HeldFd>::fail(std::strerror(errno));
  for (unsigned attempt = 0; attempt < 100; ++attempt) {
    const std::string name = ".fetch-" + std::to_string(::getpid()) + "-" +
                             std::to_string(static_cast<unsigned>(::random()));
    // O_EXCL makes an existing name fail with EEXIST instead of opening it, and only that error is
    // worth another name.
    HeldFd made(::openat(dir.get(), name.c_str(),
                         O_CREAT | O_EXCL | O_RDWR | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!made) {
      if (errno == EEXIST) continue;
      return Outcome<HeldFd>::fail(std::strerror(errno));
    }
    ::unlinkat(dir.get(), name.c_str(), 0);
    return Outcome<HeldFd>::ok(std::move(made));
  }
  return Outcome<HeldFd>::fail(std::strerror(EEXIST));
}

namespace {

// Empty on failure with errno still set by statx, which hold_folder reports. An empty path with
// AT_EMPTY_PATH describes the descriptor itself, O_PATH ones included.
std::optional<FileIdentity> statx_identity(int dirfd, const char* path, int flags) {
  struct statx stx {};
  if (::statx(dirfd, path, flags, STATX_INO | STATX_BTIME, &stx) != 0) return std::nullopt;
  FileIdentity id{makedev(stx.stx_dev_major, stx.stx_dev_minor), stx.stx_ino, 0};
  // The mask bit says whether the file system supplied a birth time. Without it birth_ns stays 0,
  // which the comparison treats as unknown. 2 s and 5 ns become 2'000'000'005.
  if ((stx.stx_mask & STATX_BTIME) && stx.stx_btime.tv_sec >= 0)
    id.birth_ns =
        static_cast<std::uint64_t>(stx.stx_btime.tv_sec) * 1'000'000'000u + stx.stx_btime.tv_nsec;
  return id;
}

}  // namespace

std::optional<FileIdentity> identity_of(int fd) { return statx_identity(fd, "", AT_EMPTY_PATH); }

std::optional<FileIdentity> identity_of(const fs::path& path) {
  return statx_identity(AT_FDCWD, path.c_str(), 0);
}

namespace {

bool starts_with(std::string_view head, size_t at, std::string_view magic) {
  // The size is tested first because substr throws when `at` lies past the end; a short head is
  // simply no match.
  return head.size() >= at + magic.size() && head.substr(at, magic.size()) == magic;
}

unsigned char byte_at(std::string_view head, size_t at) {
  return at < head.size() ? static_cast<unsigned char>(head[at]) : 0;
}

// MPEG transport packets of `size` bytes with their sync byte at `offset`: the first three when
// the file holds them, at least the first.
bool transport_packets(std::string_view head, size_t size, size_t offset) {
  if (byte_at(head, offset) != 0x47 || head.size() <= offset) return false;
  // Looks at the second and third sync bytes as far as the head reaches: 188 and 376 for plain
  // packets, 196 and 388 for those of 192 bytes.
  for (size_t at = offset + size; at < head.size() && at < offset + 3 * size; at += size)
    if (byte_at(head, at) != 0x47) return false;
  // A head that ends before the second sync byte is refused, so 188-byte packets need at least 189
  // bytes. One 0x47, the letter "G", would prove little.
  return head.size() > offset + size;
}

}  // namespace

// The first match wins. The result points at a string literal, so it does not depend on the
// lifetime of `h`.
std::string_view sniff_media_container(std::string_view h) {
  using namespace std::string_view_literals;
  // An MP4 box starts with its four-byte size, so the type is found at offset 4.
  for (auto atom : {"ftyp"sv, "moov"sv, "mdat"sv, "free"sv, "skip"sv, "wide"sv, "pnot"sv})
    if (starts_with(h, 4, atom)) return "mp4";
  if (starts_with(h, 0, "\x1a\x45\xdf\xa3"sv)) return "matroska";
  if (transport_packets(h, 188, 0) || transport_packets(h, 192, 4)) return "mpegts";
  // The sv suffix keeps the zero bytes; read as a C string this magic would be empty and match
  // everything.
  if (starts_with(h, 0, "\x00\x00\x01\xba"sv)) return "mpegps";
  if (starts_with(h, 0, "RIFF"sv)) {
    if (starts_with(h, 8, "AVI "sv)) return "avi";
    if (starts_with(h, 8, "WAVE"sv)) return "wav";
    if (starts_with(h, 8, "WEBP"sv)) return "webp";
    return {};
  }
  if (starts_with(h, 0, "ID3"sv)) return "mp3";
  // An MPEG audio or ADTS frame header: eleven set sync bits.
  if (byte_at(h, 0) == 0xff && (byte_at(h, 1) & 0xe0) == 0xe0 && h.size() >= 4) return "mp3";
  if (starts_with(h, 0, "fLaC"sv)) return "flac";
  if (starts_with(h, 0, "OggS"sv)) return "ogg";
  if (starts_with(h, 0, "\x30\x26\xb2\x75\x8e\x66\xcf\x11"sv)) return "asf";
  if (starts_with(h, 0, "FLV\x01"sv)) return "flv";
  if (starts_with(h, 0, "FORM"sv) && (starts_with(h, 8, "AIFF"sv) || starts_with(h, 8, "AIFC"sv)))
    return "aiff";
  if (starts_with(h, 0, "\x89PNG\r\n\x1a\n"sv)) return "png";
  // The looser audio frame test above does not catch a JPEG: 0xd8 & 0xe0 is 0xc0, not 0xe0.
  if (starts_with(h, 0, "\xff\xd8\xff"sv)) return "jpeg";
  if (starts_with(h, 0, "GIF87a"sv) || starts_with(h, 0, "GIF89a"sv)) return "gif";
  // "BM", the file size, two reserved words of zero, the offset of the pixels.
  if (starts_with(h, 0, "BM"sv) && starts_with(h, 6, "\0\0\0\0"sv) && h.size() >= 26) return "bmp";
  return {};
}

Outcome<HeldFolder> hold_folder(const fs::path& path, const std::optional<FileIdentity>& expected) {
  using R = Outcome<HeldFolder>;
  if (!path.is_absolute()) return R::fail("不是绝对路径");
  // The name is the real path it had: a link anywhere in it now means it moved.
  auto resolved = resolved_path(path);
  if (!resolved || *resolved != path.lexically_normal()) return R::fail("目录已被移走或换成了链接");
  // O_NOFOLLOW refuses a link put in place of the last name since the check above. O_PATH needs no
  // read permission on the folder.
  const int fd = ::open(path.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return R::fail(system_error_text(errno));
  HeldFd held(fd);
  auto identity = identity_of(fd);
  if (!identity) return R::fail(system_error_text(errno));
  if (expected && *identity != *expected) return R::fail("目录已被换成了另一个目录");
  return R::ok(HeldFolder{path.lexically_normal(), std::move(held), *identity});
}

namespace {

BelowOpened refused(BelowRefusal why, int err = 0) {
  BelowOpened r;
  r.refusal = why;
  if (err) r.system_text = system_error_text(err);
  return r;
}

BelowOpened refusal_of_errno(int err) {
  // ELOOP is a link met on the way, EXDEV a walk that would leave the folder, ENOTDIR a middle
  // name that is no folder.
  switch (err) {
    case ENOENT: return refused(BelowRefusal::missing);
    case ELOOP:
    case EXDEV:
    case ENOTDIR: return refused(BelowRefusal::linked);
    default: return refused(BelowRefusal::failed, err);
  }
}

// One name after the other, none of them a link.
BelowOpened walk_below(int root, const std::vector<std::string>& names) {
  // Owns the descriptor `at` refers to after the first step; `root` itself is borrowed and stays
  // the caller's.
  HeldFd current;
  int at = root;
  for (size_t i = 0; i < names.size(); ++i) {
    const int fd = ::openat(at, names[i].c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return refusal_of_errno(errno);
    HeldFd next(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0) return refused(BelowRefusal::failed, errno);
    // With O_PATH, O_NOFOLLOW opens the link itself instead of failing, so links must be found by
    // their mode.
    if (S_ISLNK(st.st_mode)) return refused(BelowRefusal::linked);
    if (i + 1 < names.size() && !S_ISDIR(st.st_mode)) return refused(BelowRefusal::linked);
    current = std::move(next);
    at = current.get();
  }
  BelowOpened r;
  r.fd = std::move(current);
  return r;
}

}  // namespace

BelowOpened open_below(const HeldFolder& folder, const fs::path& relative) {
  std::vector<std::string> names;
  for (const auto& part : relative) {
    const std::string s = part.string();
    if (s.empty() || s == ".") continue;
    // "a//b/./c" becomes a, b, c. Any ".." is refused, even in "a/../b", and so is an absolute
    // path, whose first part is "/".
    if (s == ".." || s == "/") return refused(BelowRefusal::linked);
    names.push_back(s);
  }
  if (names.empty()) {
    // A duplicate the caller owns, leaving the held folder open. Its number is at least 3, as
    // descriptors_named_in ignores lower ones.
    const int fd = ::fcntl(folder.fd.get(), F_DUPFD_CLOEXEC, 3);
    if (fd < 0) return refused(BelowRefusal::failed, errno);
    BelowOpened r;
    r.fd = HeldFd(fd);
    return r;
  }
  // The kernel's own walk where it has one, else one name after the other.
  std::string joined;
  for (const auto& n : names) joined += (joined.empty() ? "" : "/") + n;
  open_how how{};
  how.flags = O_PATH | O_CLOEXEC;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  const long fd = ::syscall(SYS_openat2, folder.fd.get(), joined.c_str(), &how, sizeof how);
  if (fd >= 0) {
    BelowOpened r;
    r.fd = HeldFd(static_cast<int>(fd));
    return r;
  }
  // These errors can mean that openat2 is absent, filtered or does not know the request. Others
  // are real answers about the path and must not be retried by the walk.
  if (errno != ENOSYS && errno != EPERM && errno != E2BIG && errno != EINVAL)
    return refusal_of_errno(errno);
  return walk_below(folder.fd.get(), names);
}

BelowOpened open_media_below(const HeldFolder& folder, const fs::path& relative) {
  BelowOpened found = open_below(folder, relative);
  if (!found) return found;
  struct stat st {};
  if (::fstat(found.fd.get(), &st) != 0) return refused(BelowRefusal::failed, errno);
  // Tested before the open for reading, which on a FIFO would wait for a writer.
  if (!S_ISREG(st.st_mode)) return refused(BelowRefusal::not_regular);
  // The very file found, opened for reading through its descriptor.
  const int fd = ::open(found.fd.proc_path().c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return refused(BelowRefusal::failed, errno);
  HeldFd reading(fd);
  std::string head(kMediaSniffBytes, '\0');
  size_t got = 0;
  while (got < head.size()) {
    // pread leaves the file offset at 0, so whoever gets the descriptor reads from the start.
    // Short reads are continued up to the end of the file.
    const ssize_t n = ::pread(fd, head.data() + got, head.size() - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return refused(BelowRefusal::failed, errno);
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  // Cuts the zero padding off, so that a short file is judged by its own bytes alone.
  head.resize(got);
  if (sniff_media_container(head).empty()) return refused(BelowRefusal::not_media);
  BelowOpened r;
  r.fd = std::move(reading);
  return r;
}

BelowOpened open_folder_below(int parent, const std::string& name) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos)
    return refused(BelowRefusal::linked);
  // O_DIRECTORY turns away a link or a plain file with an error, so no look at the mode is needed
  // as in walk_below.
  const int fd = ::openat(parent, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return refusal_of_errno(errno == ENOTDIR ? ELOOP : errno);
  BelowOpened r;
  r.fd = HeldFd(fd);
  return r;
}

}  // namespace quorix
