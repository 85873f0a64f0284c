// Local files handed to ffmpeg: opened once below a folder held open, with no symbolic link on
// the way, checked as opened (a regular file whose first bytes are a picture, audio or video
// container the program takes), and named to ffmpeg by the open descriptor
// ("/proc/self/fd/N", inherited by the child), never by the name that was checked.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/outcome.h"
#include "base/unique_fd.h"

namespace quorix {

// The descriptors that "/proc/self/fd/N" (alone or followed by "/…", with or without "file:"
// before it) names in `args`, which a child must inherit to open them.
std::vector<int> descriptors_named_in(const std::vector<std::string>& args);

// A new empty file that has no name, open for reading and writing, in the folder `folder` (made
// when missing): gone when its descriptor is closed, and no one can put anything in its place.
// Where the file system makes no such files, a new file removed again at once. Else why not.
Outcome<HeldFd> nameless_file(const std::filesystem::path& folder);

// Device, inode and birth time: what a folder is, whatever its name. The birth time tells a
// folder made again in the place of a removed one from it when the new one gets the same inode.
struct FileIdentity {
  dev_t dev = 0;
  ino_t ino = 0;
  std::uint64_t birth_ns = 0;  // nanoseconds since the epoch; 0 where the system does not say
  // The same device and inode, and the same birth time where both know one.
  bool operator==(const FileIdentity& o) const {
    return dev == o.dev && ino == o.ino &&
           (birth_ns == 0 || o.birth_ns == 0 || birth_ns == o.birth_ns);
  }
};
std::optional<FileIdentity> identity_of(int fd);
// The identity of what `path` names, symbolic links followed.
std::optional<FileIdentity> identity_of(const std::filesystem::path& path);

// How many first bytes the container check reads.
inline constexpr size_t kMediaSniffBytes = 512;
// The container the first bytes of a file begin with, when it is one the program takes (MP4/MOV,
// Matroska/WebM, MPEG-TS/PS, AVI, WAV, MP3, ADTS, FLAC, Ogg, ASF, FLV, AIFF, PNG, JPEG, GIF, WebP,
// BMP); empty for anything else (text, a playlist, a concatenation script, ...). `head` is the
// file's start, shorter when the file is.
std::string_view sniff_media_container(std::string_view head);
// The demuxers ffmpeg may use on such a file: those of the containers above and no other
// (no playlist, concatenation or image-sequence reader), for "-format_whitelist".
inline constexpr const char* kMediaDemuxers =
    "mov,matroska,mpegts,mpegps,avi,wav,mp3,aac,flac,ogg,asf,flv,aiff,png_pipe,jpeg_pipe,gif,"
    "webp_pipe,bmp_pipe";

// A folder held open by its real path: what is opened below it stays below that very folder,
// whatever is renamed or linked meanwhile.
struct HeldFolder {
  std::filesystem::path path;  // real path, as it was opened
  HeldFd fd;
  FileIdentity identity;
};
// Opens the folder at the real path `path` (absolute, no symbolic link in it); when `expected`
// is given, only while it is still that folder. The reason on failure.
Outcome<HeldFolder> hold_folder(const std::filesystem::path& path,
                                const std::optional<FileIdentity>& expected = std::nullopt);

// Why a file below a folder could not be taken.
enum class BelowRefusal {
  missing,      // nothing by that name
  linked,       // a symbolic link on the way, or a name leading out of the folder
  not_regular,  // a folder, a FIFO, a device, ...
  not_media,    // its content is no container the program takes
  failed,       // the system refused (permissions, ...)
};
// What opening below a folder gave: the open descriptor, or why not.
struct BelowOpened {
  HeldFd fd;
  std::optional<BelowRefusal> refusal;  // set on failure
  std::string system_text;              // the system's text for `failed`
  explicit operator bool() const { return !refusal; }
};

// Opens `relative` (a plain relative path, no ".." in it; empty: the folder itself) below
// `folder` without following any symbolic link; O_PATH, a folder or a file.
BelowOpened open_below(const HeldFolder& folder, const std::filesystem::path& relative);
// The same for a media file: a regular file whose first bytes are a container the program
// takes, opened for reading.
BelowOpened open_media_below(const HeldFolder& folder, const std::filesystem::path& relative);
// Opens the folder `name` directly in the open folder `parent` without following a link: a name
// that is a link or no folder is refused.
BelowOpened open_folder_below(int parent, const std::string& name);

}  // namespace quorix
