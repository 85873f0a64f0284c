// What the ffmpeg tests read back from a rendered file: its streams, its frames' hashes and the
// bright pixels of a crop.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "test_support.h"
#include "video_compose/ffmpeg.h"

namespace quorix::test {

inline Json probe(const std::filesystem::path& file) {
  auto r = video_compose::run_ffmpeg_capture(
      "/usr/bin/ffprobe",
      {"-v", "error", "-show_streams", "-show_format", "-of", "json", file.string()});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  return Json::parse(r.out);
}

// The length of the file's first stream of `kind` ("video" or "audio"), or -1.
inline double stream_seconds(const Json& info, const char* kind) {
  for (const auto& st : info["streams"])
    if (st["codec_type"] == kind) return std::stod(st["duration"].get<std::string>());
  return -1;
}

// The frames of the file's picture in order: their times (in the stream's ticks) and hashes.
struct FrameHash {
  std::int64_t pts = 0;
  std::string md5;
};
inline std::vector<FrameHash> frame_hashes(const std::filesystem::path& file) {
  auto r = video_compose::run_ffmpeg_capture(
      kFfmpeg, {"-hide_banner", "-loglevel", "error", "-threads", "1", "-i", file.string(), "-map",
                "0:v", "-f", "framemd5", "-"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  std::vector<FrameHash> frames;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) {
    if (line.empty() || line[0] == '#') continue;
    std::vector<std::string> f;  // stream, dts, pts, duration, size, hash
    std::istringstream fields(line);
    for (std::string x; std::getline(fields, x, ',');) f.push_back(x);
    if (f.size() == 6)
      frames.push_back({std::stoll(f[2]), f[5].substr(f[5].find_first_not_of(' '))});
  }
  return frames;
}

// Pixels brighter than 160 in the crop "w:h:x:y" of the frame at `t`.
inline size_t bright_pixels(const std::filesystem::path& file, double t, const std::string& crop) {
  auto r = video_compose::run_ffmpeg_capture(
      kFfmpeg, {"-hide_banner", "-loglevel", "error", "-threads", "1", "-ss", std::to_string(t),
                "-i", file.string(), "-frames:v", "1", "-filter_threads", "1", "-vf",
                "crop=" + crop + ",format=gray", "-f", "rawvideo", "-"});
  return static_cast<size_t>(std::count_if(
      r.out.begin(), r.out.end(), [](char c) { return static_cast<unsigned char>(c) > 160; }));
}

}  // namespace quorix::test
