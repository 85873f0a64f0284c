// Locating and running ffmpeg.
#include "video_compose/ffmpeg.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "base/text.h"
#include "base/unique_fd.h"
#include "lib/media_input.h"
#include "platform/process.h"
#include "video_compose/render_common.h"

namespace fs = std::filesystem;

namespace quorix::video_compose {

std::uint64_t now_ms() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

namespace {

bool path_exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec)) || fs::exists(p, ec);
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

// The environment of a child: this process's, with `extra` added or replaced (the first of
// repeated names counts).
std::vector<std::string> child_env(const EnvOverrides& extra) {
  platform::EnvChanges changes;
  for (const auto& [k, v] : extra) changes.emplace(k, v);
  return platform::child_environment(changes);
}

// The argument vector of one ffmpeg run: the program first.
std::vector<std::string> argv_of(const fs::path& program, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {program.string()};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

// The program path made absolute, so a change of the child's current folder cannot change it.
fs::path absolute_program(const fs::path& ffmpeg) {
  if (ffmpeg.is_absolute()) return ffmpeg;
  std::error_code ec;
  fs::path abs = fs::absolute(ffmpeg, ec);
  return ec ? ffmpeg : abs;
}

struct RunLog {
  HeldFd fd;
  fs::path path;
};
// Opens "_ff_{now_ms}.log" in the work folder. Several runs of one render may share a work folder
// at the same moment, so a name already taken moves on to the next number instead of being shared.
Outcome<RunLog> open_run_log(const fs::path& work_dir) {
  std::uint64_t stamp = now_ms();
  for (int attempt = 0; attempt < 1000; ++attempt, ++stamp) {
    fs::path p = work_dir / ("_ff_" + std::to_string(stamp) + ".log");
    HeldFd fd(::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
    if (fd) return Outcome<RunLog>::ok({std::move(fd), p});
    if (errno != EEXIST) return Outcome<RunLog>::fail(std::strerror(errno));
  }
  return Outcome<RunLog>::fail(std::strerror(EEXIST));
}

std::string last_log_lines(const fs::path& log_path, size_t keep) {
  std::ifstream in(log_path, std::ios::binary);
  std::string text;
  if (in) {
    std::ostringstream ss;
    ss << in.rdbuf();
    text = ss.str();
  }
  std::deque<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    std::string line = text.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
    if (nl != std::string::npos && !line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
    if (lines.size() > keep) lines.pop_front();
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i) out += '\n';
    out += lines[i];
  }
  return out;
}

// The kernel refuses to start a program with one argument longer than 128 KiB. A filter graph
// longer than this (the sound job of an edit of hundreds of items) is handed over in a file in
// the work folder, named after the run's log ("_ff_{}.graph"), and the file's name given instead.
constexpr size_t kLongestGraphArgument = 64 * 1024;

}  // namespace

FfmpegLookup locate_ffmpeg(const CommandContext& ctx) {
  std::vector<std::string> tried;
  auto consider = [&](const fs::path& candidate, bool record) -> bool {
    if (path_exists(candidate)) return true;
    if (record) tried.push_back(candidate.string());
    return false;
  };

  if (const char* env = std::getenv("QUORIX_FFMPEG")) {
    fs::path p(env);
    if (consider(p, true)) return {p, {}};
  }

  if (!ctx.exe_dir.empty()) {
    fs::path d = ctx.exe_dir.lexically_normal();
    if (d.has_filename() == false && d.has_relative_path()) d = d.parent_path();
    for (const fs::path& c : {d / "binaries" / "ffmpeg", d / "ffmpeg"}) {
      if (consider(c, true)) return {c, {}};
    }
    if (d.has_relative_path()) {
      fs::path parent = d.parent_path();
      if (parent.has_relative_path()) {
        fs::path g = parent.parent_path();
        fs::path c = g / "binaries" / "ffmpeg";
        if (consider(c, true)) return {c, {}};
      }
    }
  }

  if (!ctx.resource_dir.empty()) {
    fs::path c = ctx.resource_dir / "binaries" / "ffmpeg";
    if (consider(c, true)) return {c, {}};
  }

  if (const char* path_env = std::getenv("PATH")) {
    std::string_view rest(path_env);
    while (true) {
      auto colon = rest.find(':');
      std::string_view entry = rest.substr(0, colon);
      // An empty or relative entry would name a file relative to whatever the current folder is.
      if (!entry.empty() && fs::path(entry).is_absolute()) {
        fs::path c = fs::path(entry) / "ffmpeg";
        if (consider(c, false)) return {c, {}};
      }
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }

  return {std::nullopt, "未找到 ffmpeg 可执行文件。合成成片需要它。\n已尝试：" + join(tried, "；")};
}

std::optional<double> parse_progress_line(std::string_view line) {
  if (line.size() < 12) return std::nullopt;
  if (line.substr(0, 12) != "out_time_us=" && line.substr(0, 12) != "out_time_ms=")
    return std::nullopt;
  std::string_view rest = trim_ascii(line.substr(12));
  if (rest.empty()) return std::nullopt;
  if (rest.front() == '+') rest.remove_prefix(1);
  double value = 0;
  auto [ptr, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), value);
  if (ec != std::errc() || ptr != rest.data() + rest.size()) return std::nullopt;
  return value / 1'000'000.0;
}

Outcome<void> run_ffmpeg_with_progress(const fs::path& ffmpeg, const std::vector<std::string>& args,
                                       const fs::path& work_dir, const ProgressFn& progress) {
  return run_ffmpeg_with_progress(ffmpeg, args, work_dir, progress, {});
}

Outcome<void> run_ffmpeg_with_progress(const fs::path& ffmpeg, const std::vector<std::string>& args,
                                       const fs::path& work_dir, const ProgressFn& progress,
                                       const EnvOverrides& extra_env) {
  return run_ffmpeg_counting_frames(ffmpeg, args, work_dir, progress, extra_env, nullptr);
}

namespace {

// Whether a run reads more inputs than the soft limit of open files a child gets leaves room for
// (beside its outputs, work files and libraries): then it may open up to the hard limit. Others
// get the usual limit, as every child does.
bool opens_many_files(const std::vector<std::string>& args) {
  constexpr std::uint64_t kBesideInputs = 64;
  const auto inputs = static_cast<std::uint64_t>(std::count(args.begin(), args.end(), "-i"));
  return inputs + kBesideInputs > platform::children_open_files_limit();
}

// Files a run made in the work folder, removed when the run is over, however it ended.
struct RunFiles {
  std::vector<fs::path> paths;
  RunFiles() = default;
  RunFiles(const RunFiles&) = delete;
  RunFiles& operator=(const RunFiles&) = delete;
  ~RunFiles() {
    std::error_code ec;
    for (const auto& f : paths) fs::remove(f, ec);
  }
};

// One ffmpeg run read through to its end: its diagnostics go to a run log in the work folder (the
// last lines are the error text of a failed run), its progress output ("-progress pipe:1")
// comes through a pipe, line by line, for the progress callback and the frame count. Whatever the
// run holds is its members' to give back, on every way out: the log and the filter-graph files
// are removed, the pipe is closed, and a child given up on is killed and waited for.
class FfmpegRun {
 public:
  FfmpegRun(const ProgressFn& progress, std::optional<std::uint64_t>* frames)
      : progress_(progress), frames_(frames) {}

  Outcome<void> run(const fs::path& ffmpeg, const std::vector<std::string>& args,
                    const fs::path& work_dir, const EnvOverrides& extra_env) {
    if (frames_) frames_->reset();
    if (auto started = start(ffmpeg, args, work_dir, extra_env); !started) return started;
    read_progress();
    return finish();
  }

 private:
  Outcome<void> start(const fs::path& ffmpeg, const std::vector<std::string>& args,
                      const fs::path& work_dir, const EnvOverrides& extra_env) {
    Outcome<RunLog> log = open_run_log(work_dir);
    if (!log) return Outcome<void>::fail("建日志失败: " + log.error);
    log_path_ = log->path;
    files_.paths.push_back(log_path_);
    auto pipe = open_pipe(O_CLOEXEC);
    if (!pipe) return Outcome<void>::fail("启动 ffmpeg 失败: " + pipe.error);
    auto fitting = graphs_in_files(args);
    if (!fitting) return Outcome<void>::fail("写滤镜图文件失败: " + fitting.error);

    platform::SpawnRequest request;
    request.argv = argv_of(absolute_program(ffmpeg), *fitting);
    // The inputs and the work files (the font configuration, say) named by open descriptors.
    std::vector<std::string> named = args;
    for (const auto& [k, v] : extra_env) named.push_back(v);
    request.inherit_fds = descriptors_named_in(named);
    request.env = child_env(extra_env);
    request.cwd = work_dir;
    request.stdout_fd = pipe->write.get();
    request.stderr_fd = log->fd.get();
    request.end_with_parent = true;
    request.many_open_files = opens_many_files(args);
    auto pid = platform::spawn_process(request);
    // The write end and the log stay open in the child alone (the pipe ends when it does);
    // `pipe` and `log` close them here on the way out.
    if (!pid) return Outcome<void>::fail("启动 ffmpeg 失败: " + pid.error);
    child_.emplace(*pid);
    progress_in_ = std::move(pipe->read);
    return Outcome<void>::ok();
  }

  // `args` with each filter graph too long for an argument written to a file of the run's own
  // (kLongestGraphArgument), which is removed with the run's other files.
  Outcome<std::vector<std::string>> graphs_in_files(const std::vector<std::string>& args) {
    using R = Outcome<std::vector<std::string>>;
    std::vector<std::string> out = args;
    for (size_t i = 0; i + 1 < out.size(); ++i) {
      if (out[i] != "-filter_complex" || out[i + 1].size() <= kLongestGraphArgument) continue;
      fs::path file = log_path_;
      const size_t made = files_.paths.size();
      file.replace_extension(made == 0 ? ".graph" : fmt::format(".{}.graph", made));
      files_.paths.push_back(file);
      if (auto wrote = write_text_file(file, out[i + 1]); !wrote) return R::fail(wrote.error);
      out[i] = "-filter_complex_script";
      out[i + 1] = file.filename().string();  // the run's current folder is the work folder
      ++i;
    }
    return R::ok(std::move(out));
  }

  // Line-by-line reading of the progress output through an 8 KiB buffer, to its end.
  void read_progress() {
    std::string pending;
    char buf[8192];
    for (;;) {
      ssize_t n = ::read(progress_in_.get(), buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      pending.append(buf, static_cast<size_t>(n));
      size_t start = 0;
      for (size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
        std::string_view line(pending.data() + start, nl - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        take_line(line);
      }
      pending.erase(0, start);
    }
    if (!pending.empty()) take_line(pending);
    progress_in_.reset();
  }

  void take_line(std::string_view line) {
    if (frames_ && line.substr(0, 6) == "frame=") {
      std::uint64_t v = 0;
      std::string_view digits = line.substr(6);
      while (!digits.empty() && digits.front() == ' ') digits.remove_prefix(1);
      auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
      if (ec == std::errc() && ptr != digits.data()) *frames_ = v;
    }
    if (!progress_) return;
    if (auto t = parse_progress_line(line)) progress_(*t);
  }

  Outcome<void> finish() {
    auto code = child_->wait();
    if (!code) return Outcome<void>::fail("等待 ffmpeg 失败: " + code.error);
    if (*code == 0) return Outcome<void>::ok();
    std::string tail = last_log_lines(log_path_, 14);
    if (tail.empty()) tail = "（无日志）";
    return Outcome<void>::fail("ffmpeg 退出码 " + std::to_string(*code) + "\n" + tail);
  }

  const ProgressFn& progress_;
  std::optional<std::uint64_t>* frames_;
  // Given back in the reverse order: the child (killed when not waited for), the pipe, the files.
  RunFiles files_;
  fs::path log_path_;
  HeldFd progress_in_;
  std::optional<platform::HeldChild> child_;
};

}  // namespace

Outcome<void> run_ffmpeg_counting_frames(const fs::path& ffmpeg,
                                         const std::vector<std::string>& args,
                                         const fs::path& work_dir, const ProgressFn& progress,
                                         const EnvOverrides& extra_env,
                                         std::optional<std::uint64_t>* frames) {
  return FfmpegRun(progress, frames).run(ffmpeg, args, work_dir, extra_env);
}

CaptureResult run_ffmpeg_capture(const fs::path& ffmpeg, const std::vector<std::string>& args,
                                 const std::optional<fs::path>& work_dir) {
  platform::SpawnRequest request;
  request.argv = argv_of(absolute_program(ffmpeg), args);
  request.inherit_fds = descriptors_named_in(args);
  request.cwd = work_dir;
  request.end_with_parent = true;
  request.many_open_files = opens_many_files(args);
  return platform::run_captured(request);
}

std::vector<std::string> input_args(const std::string& input) {
  std::string lower;
  for (char c : input.substr(0, 8))
    lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower.rfind("http://", 0) == 0 || lower.rfind("https://", 0) == 0) {
    // A source that stops sending fails after the time-out, with its address in ffmpeg's text.
    // A redirect would lead to an address nobody checked.
    return {"-protocol_whitelist",
            "http,https,tcp,tls",
            "-rw_timeout",
            kInputIoTimeoutMicros,
            "-max_redirects",
            "0",
            "-i",
            input};
  }
  std::error_code ec;
  fs::path p = fs::absolute(fs::path(input), ec);
  if (ec) p = fs::path(input);
  // Read as media only: no demuxer that reads a list of other files (playlists, concatenation
  // scripts, image sequences).
  return {"-protocol_whitelist", "file", "-format_whitelist",
          kMediaDemuxers,        "-i",   "file:" + p.lexically_normal().string()};
}

namespace {

// "H:MM:SS.CC" to seconds.
std::optional<double> read_clock(std::string_view clock) {
  const size_t c1 = clock.find(':'), c2 = clock.rfind(':');
  if (c1 == std::string_view::npos || c2 == c1) return std::nullopt;
  auto number = [](std::string_view s, double* out) {
    auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), *out);
    return ec == std::errc() && ptr == s.data() + s.size();
  };
  double h = 0, m = 0, sec = 0;
  if (!number(clock.substr(0, c1), &h) || !number(clock.substr(c1 + 1, c2 - c1 - 1), &m) ||
      !number(clock.substr(c2 + 1), &sec))
    return std::nullopt;
  return h * 3600 + m * 60 + sec;
}

}  // namespace

std::vector<MediaProbe> parse_media_probes(std::string_view text, size_t count) {
  std::vector<MediaProbe> probes(count);
  // The input whose header was read last; its duration line follows the header.
  std::optional<size_t> current;
  auto number = [](std::string_view s, size_t* out) {
    auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), *out);
    return ec == std::errc() ? ptr : nullptr;
  };
  while (!text.empty()) {
    size_t end = text.find_first_of("\r\n");
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    size_t k = 0;
    if (line.rfind("Input #", 0) == 0) {
      // "Input #1, mov,mp4,…": the inputs are described in their order.
      const char* after = number(line.substr(7), &k);
      const size_t expected = current ? *current + 1 : 0;
      if (after && *after == ',' && k == expected && k < count) {
        current = k;
        probes[k].opened = true;
      }
    } else if (line.rfind("  Duration: ", 0) == 0) {
      // "  Duration: 00:00:04.04, start: …" ("N/A" when unknown).
      std::string_view after = line.substr(12);
      if (current) probes[*current].duration = read_clock(after.substr(0, after.find(',')));
    } else {
      // "  Stream #1:0[0x1](und): Video: h264 …" (indented once more below a "Program"): the
      // input's number, then the kind after the stream's label.
      std::string_view rest = line;
      if (rest.rfind("  Stream #", 0) == 0)
        rest.remove_prefix(10);
      else if (rest.rfind("    Stream #", 0) == 0)
        rest.remove_prefix(12);
      else
        continue;
      const char* after = number(rest, &k);
      if (!after || *after != ':' || !current || k != *current) continue;
      size_t kind = rest.find(": ");
      if (kind == std::string_view::npos) continue;
      std::string_view what = rest.substr(kind + 2);
      if (what.rfind("Video: ", 0) == 0 && !probes[k].has_video) {
        probes[k].has_video = true;
        // "Video: h264 (High) (avc1 / 0x31637661), yuv420p(tv, progressive), 720x1280 [SAR …":
        // the first of the parts between ", " that begins with the width, an "x" and the height.
        for (std::string_view part = what; !part.empty();) {
          const size_t next = part.find(", ");
          const std::string_view field = part.substr(0, next);
          part.remove_prefix(next == std::string_view::npos ? part.size() : next + 2);
          size_t w = 0, h = 0;
          const char* x = number(field, &w);
          if (!x || *x != 'x') continue;
          const char* end = number(field.substr(size_t(x - field.data()) + 1), &h);
          if (!end || (end != field.data() + field.size() && *end != ' ') || !w || !h ||
              w > 65535 || h > 65535)
            continue;
          probes[k].width = std::uint32_t(w);
          probes[k].height = std::uint32_t(h);
          break;
        }
      }
      if (what.rfind("Audio: ", 0) == 0) probes[k].has_audio = true;
    }
  }
  return probes;
}

MediaProbe parse_media_probe(std::string_view text) { return parse_media_probes(text, 1)[0]; }

std::vector<MediaProbe> probe_media_all(const fs::path& ffmpeg,
                                        const std::vector<std::string>& inputs) {
  std::vector<MediaProbe> probes(inputs.size());
  size_t from = 0;
  while (from < inputs.size()) {
    std::vector<std::string> args = {"-hide_banner"};
    for (size_t i = from; i < inputs.size(); ++i)
      for (auto& a : input_args(inputs[i])) args.push_back(a);
    CaptureResult r = run_ffmpeg_capture(ffmpeg, args);
    if (!r.started) break;
    std::vector<MediaProbe> told = parse_media_probes(r.err, inputs.size() - from);
    size_t k = 0;
    for (; k < told.size() && told[k].opened; ++k) probes[from + k] = told[k];
    // Input from + k could not be opened: it stays undescribed.
    from += k + 1;
  }
  return probes;
}

MediaProbe probe_media(const fs::path& ffmpeg, const std::string& input) {
  std::vector<std::string> args = {"-hide_banner"};
  for (auto& a : input_args(input)) args.push_back(a);
  CaptureResult r = run_ffmpeg_capture(ffmpeg, args);
  if (!r.started) return {};
  return parse_media_probe(r.err);
}

bool probe_has_audio(const fs::path& ffmpeg, const std::string& input) {
  return probe_media(ffmpeg, input).has_audio;
}

}  // namespace quorix::video_compose
