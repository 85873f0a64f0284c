#include "video_compose/render_common.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "video_compose/ass.h"

namespace fs = std::filesystem;

namespace quorix::video_compose {

std::string fixed3(double v) { return fmt::format("{:.3f}", v); }

bool is_existing_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

bool is_web_address(const std::string& s) {
  return s.rfind("http://", 0) == 0 || s.rfind("https://", 0) == 0;
}

Outcome<fs::path> create_unique_temp_dir(const fs::path& parent, const std::string& prefix) {
  std::error_code ec;
  fs::create_directories(parent, ec);
  if (ec) return Outcome<fs::path>::fail(ec.message());
  std::uint64_t stamp = now_ms();
  for (int attempt = 0; attempt < 10000; ++attempt, ++stamp) {
    fs::path dir = parent / (prefix + std::to_string(stamp));
    if (::mkdir(dir.c_str(), 0755) == 0) return Outcome<fs::path>::ok(dir);
    if (errno != EEXIST) return Outcome<fs::path>::fail(std::strerror(errno));
  }
  return Outcome<fs::path>::fail(std::strerror(EEXIST));
}

void remove_temp_dir(const fs::path& dir) {
  std::error_code ec;
  fs::remove_all(dir, ec);
}

std::optional<std::string> write_text_file(const fs::path& path, const std::string& content) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return std::string(std::strerror(errno));
  size_t off = 0;
  while (off < content.size()) {
    ssize_t n = ::write(fd, content.data() + off, content.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::string e = std::strerror(errno);
      ::close(fd);
      return e;
    }
    off += static_cast<size_t>(n);
  }
  if (::close(fd) != 0) return std::string(std::strerror(errno));
  return std::nullopt;
}

std::optional<std::string> replace_file_atomically(const fs::path& src, const fs::path& dest) {
  int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return std::string(std::strerror(errno));
  fs::path tmp;
  int out = -1;
  std::uint64_t stamp = now_ms();
  for (int attempt = 0; attempt < 1000 && out < 0; ++attempt, ++stamp) {
    tmp = dest.parent_path() /
          ("." + dest.filename().string() + "." + std::to_string(stamp) + ".part");
    out = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (out < 0 && errno != EEXIST) break;
  }
  if (out < 0) {
    std::string e = std::strerror(errno);
    ::close(in);
    return e;
  }
  std::string error;
  char buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = std::strerror(errno);
      break;
    }
    if (n == 0) break;
    for (ssize_t off = 0; off < n;) {
      ssize_t w = ::write(out, buf + off, static_cast<size_t>(n - off));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) {
        error = std::strerror(errno);
        break;
      }
      off += w;
    }
    if (!error.empty()) break;
  }
  ::close(in);
  if (error.empty() && ::fsync(out) != 0) error = std::strerror(errno);
  if (::close(out) != 0 && error.empty()) error = std::strerror(errno);
  if (error.empty() && ::rename(tmp.c_str(), dest.c_str()) != 0) error = std::strerror(errno);
  if (!error.empty()) {
    ::unlink(tmp.c_str());
    return error;
  }
  return std::nullopt;
}

EnvOverrides write_font_config(const fs::path& work_dir) {
  std::string system_conf = "/etc/fonts/fonts.conf";
  if (const char* own = std::getenv("FONTCONFIG_FILE"); own && *own) system_conf = own;
  auto xml_escape = [](const std::string& s) {
    std::string o;
    for (char c : s) {
      if (c == '&')
        o += "&amp;";
      else if (c == '<')
        o += "&lt;";
      else if (c == '>')
        o += "&gt;";
      else
        o.push_back(c);
    }
    return o;
  };
  std::string conf = fmt::format(
      "<?xml version=\"1.0\"?>\n"
      "<!DOCTYPE fontconfig SYSTEM \"urn:fontconfig:fonts.dtd\">\n"
      "<fontconfig>\n"
      "  <include ignore_missing=\"yes\">{}</include>\n"
      "  <!-- The subtitle font of the styles is drawn with the CJK fonts of this system. -->\n"
      "  <match target=\"pattern\">\n"
      "    <test qual=\"any\" name=\"family\"><string>{}</string></test>\n"
      "    <edit name=\"family\" mode=\"prepend\" binding=\"strong\">\n"
      "      <string>Noto Sans CJK SC</string>\n"
      "      <string>Noto Sans CJK</string>\n"
      "      <string>WenQuanYi Zen Hei</string>\n"
      "    </edit>\n"
      "  </match>\n"
      "</fontconfig>\n",
      xml_escape(system_conf), kSubtitleFont);
  fs::path p = work_dir / "fonts.conf";
  if (write_text_file(p, conf)) return {};
  std::error_code ec;
  fs::path abs = fs::absolute(p, ec);
  return {{"FONTCONFIG_FILE", (ec ? p : abs).string()}};
}

MusicPlan plan_music(const fs::path& ffmpeg, const std::optional<std::string>& bgm,
                     const std::optional<double>& volume, double total) {
  MusicPlan m;
  m.total = total;
  if (!bgm) return m;
  std::string path = trim_text(*bgm);
  if (path.empty() || !is_existing_file(path)) return m;
  // A file that is there but holds no sound ffmpeg can read would fail the whole burn.
  if (!probe_has_audio(ffmpeg, path)) {
    m.note = "背景音乐无法读取，已按无配乐生成";
    return m;
  }
  m.used = true;
  m.path = path;
  double v = volume ? *volume : 0.18;
  if (!(v >= 0)) v = 0;  // NaN too
  m.volume = std::min(v, 1.0);
  m.fade_in = std::max(0.0, std::min(total * 0.25, 1.2));
  m.fade_out = std::max(0.0, std::min(total * 0.25, 1.5));
  m.fade_out_start = std::max(0.0, total - m.fade_out);
  return m;
}

std::vector<std::string> burn_args(const std::vector<std::string>& head, const MusicPlan& music) {
  std::vector<std::string> a = head;
  a.insert(a.end(), {"-i", "merged.mp4"});
  if (music.used) {
    for (auto& x : input_args(music.path)) a.push_back(x);
    a.push_back("-filter_complex");
    a.push_back(
        fmt::format("[0:v]ass=final.ass[v];[1:a]aresample=44100,aformat=sample_fmts=fltp:channel_"
                    "layouts=stereo,volume={},"
                    "afade=t=in:st=0:d={},afade=t=out:st={}:d={},atrim=0:{},asetpts=N/SR/"
                    "TB[bg];[0:a]aresample=44100,"
                    "aformat=sample_fmts=fltp:channel_layouts=stereo[main];[main][bg]amix=inputs=2:"
                    "duration=first:"
                    "dropout_transition=0:normalize=0[a]",
                    fixed3(music.volume), fixed3(music.fade_in), fixed3(music.fade_out_start),
                    fixed3(music.fade_out), fixed3(music.total)));
    a.insert(a.end(), {"-map", "[v]", "-map", "[a]", "-c:v", "libx264", "-preset", "veryfast",
                       "-crf", "21", "-pix_fmt", "yuv420p", "-c:a", "aac", "-b:a", "192k",
                       "-movflags", "+faststart", "burned.mp4"});
  } else {
    a.insert(a.end(),
             {"-vf", "ass=final.ass", "-c:v", "libx264", "-preset", "veryfast", "-crf", "21",
              "-pix_fmt", "yuv420p", "-c:a", "copy", "-movflags", "+faststart", "burned.mp4"});
  }
  return a;
}

std::string concat_list(const std::vector<std::string>& clip_names) {
  std::string s;
  for (size_t i = 0; i < clip_names.size(); ++i) {
    if (i) s.push_back('\n');
    s += "file '" + clip_names[i] + "'";
  }
  return s;
}

size_t default_encode_jobs() {
  // Each x264 run already uses several threads; half the cores' worth of runs keeps the machine
  // busy through the single-threaded parts of each run (decoding order, filters, muxing).
  unsigned hc = std::thread::hardware_concurrency();
  if (hc == 0) hc = 2;
  return std::clamp<size_t>(hc / 2, 1, 4);
}

std::optional<std::string> run_items_in_order(size_t n, size_t jobs, const ItemWork& work,
                                              const std::function<void(size_t)>& started,
                                              const std::function<void(size_t, double)>& progress) {
  struct Slot {
    double fraction = -1;
    bool done = false;
    std::optional<std::string> error;
  };
  std::vector<Slot> slots(n);
  std::mutex m;
  std::condition_variable cv;
  std::atomic<size_t> next{0};
  std::atomic<bool> stop{false};

  auto worker = [&] {
    for (;;) {
      if (stop.load()) return;
      size_t i = next.fetch_add(1);
      if (i >= n) return;
      std::optional<std::string> err;
      try {
        err = work(i, [&, i](double f) {
          std::lock_guard lock(m);
          if (f > slots[i].fraction) slots[i].fraction = f;
          cv.notify_all();
        });
      } catch (const std::exception& e) {
        err = std::string(e.what());
      }
      {
        std::lock_guard lock(m);
        slots[i].done = true;
        slots[i].error = std::move(err);
        if (slots[i].error) stop.store(true);
      }
      cv.notify_all();
    }
  };

  jobs = std::max<size_t>(1, std::min(jobs, n));
  std::vector<std::thread> threads;
  threads.reserve(jobs);
  for (size_t t = 0; t < jobs; ++t) threads.emplace_back(worker);

  std::optional<std::string> failure;
  for (size_t i = 0; i < n && !failure; ++i) {
    started(i);
    double reported = -1;
    for (;;) {
      double f;
      bool done;
      {
        std::unique_lock lock(m);
        cv.wait(lock, [&] { return slots[i].done || slots[i].fraction > reported; });
        f = slots[i].fraction;
        done = slots[i].done;
        if (done && slots[i].error) failure = slots[i].error;
      }
      if (f > reported) {
        progress(i, f);
        reported = f;
      }
      if (done) break;
    }
  }
  stop.store(true);
  for (auto& t : threads) t.join();
  return failure;
}

}  // namespace quorix::video_compose
