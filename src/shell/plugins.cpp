/*
 * Answers the page's plug-in calls for files, paths, system facts, log lines, external addresses,
 * app data and downloads. WorkerPlugins::call picks the method by plug-in name and turns thrown
 * argument errors into failure answers; file commands that name a path go through scoped_path
 * before they touch the disk. Opened files and line readers live in a table under number ids,
 * guarded by mutex_, and later calls name them by that id until they are closed, read to the end
 * or dropped by end_page. A download takes such an id, duplicates its descriptor and runs on a
 * thread of its own, with the running ones listed under a second mutex. Destroying the object
 * cancels the downloads and waits for their threads.
 */
#include "shell/plugins.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "lib/log.h"
#include "lib/workspace_files.h"
#include "shell/fd_io.h"
#include "shell/media_download.h"

namespace quorix::shell {

namespace fs = std::filesystem;

// Both tests must pass: the set has to apply to the window and to grant this very pair of plug-in
// and command. The failure text names all three, so a refused call can be traced to the missing
// grant.
Outcome<void> check_plugin_permission(const PermissionSet& set, std::string_view window,
                                      std::string_view plugin, std::string_view command) {
  if (set.applies_to(window) && set.is_granted(plugin, command)) return Outcome<void>::ok();
  return Outcome<void>::fail(
      fmt::format("{}.{} not allowed on window {}", plugin, command, window));
}

// PageBridge asks this to choose the thread. A plug-in named here has no branch in
// WorkerPlugins::call, so the two lists have to be changed together: one missing from both would
// be answered with "has no command".
bool plugin_runs_on_main_thread(std::string_view plugin) {
  return plugin == "window" || plugin == "dialog" || plugin == "event" || plugin == "webview";
}

namespace {

// A character's position is its six-bit value. The encoder indexes this text and B64Table inverts
// it, so the order matters to both.
constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

CommandResult fail(std::string text) { return CommandResult::failure(std::move(text)); }

// Bytes from a "data" argument: an array of numbers 0..255, or a base64 text.
std::optional<std::string> read_bytes(const Args& a, std::string_view key) {
  // Bad input throws ArgError and is not reported as an empty optional, which is why callers
  // dereference the result without testing it.
  const Json& v = a.any(key);
  if (v.is_string()) {
    auto d = base64_decode(v.get_ref<const std::string&>());
    if (!d) throw ArgError(std::string(key), "invalid base64 data");
    return d;
  }
  if (!v.is_array())
    throw ArgError(std::string(key),
                   invalid_type_text(v, "a sequence of bytes or a base64 string"));
  std::string out;
  out.reserve(v.size());
  for (const auto& b : v) {
    if (!b.is_number_integer() && !b.is_number_unsigned())
      throw ArgError(std::string(key), invalid_type_text(b, "u8"));
    auto n = b.get<std::int64_t>();
    // The range is tested before the narrowing cast, which would turn 256 into the byte 0. An
    // unsigned number too large for the signed type has become negative in the conversion above
    // and is refused here as well.
    if (n < 0 || n > 255)
      throw ArgError(std::string(key), fmt::format("invalid value: integer `{}`, expected u8", n));
    out.push_back(static_cast<char>(n));
  }
  return out;
}

// Reads an optional boolean from the arguments themselves (empty `object`) or from an object
// nested in them. Anything missing or of another type gives the fallback without an error:
// "recursive": "true", a text, counts as not given.
bool flag(const Json& args, std::string_view object, std::string_view key, bool fallback) {
  const Json* o = &args;
  if (!object.empty()) {
    auto it = args.find(object);
    if (it == args.end() || !it->is_object()) return fallback;
    o = &*it;
  }
  auto it = o->find(key);
  if (it == o->end() || !it->is_boolean()) return fallback;
  return it->get<bool>();
}

// Writes a whole file through the core's replacing write, so a failed write never leaves half a
// file behind.
Outcome<void> write_file_atomic(const fs::path& target, std::string_view data) {
  // The call gives back a failure or nothing, so a value here means that the write did not
  // succeed.
  if (auto failure = replace_file_contents(target, data))
    return Outcome<void>::fail(failure->error);
  return Outcome<void>::ok();
}

// Adds to the file in place, so unlike the replacing write a failure midway can leave part of
// `data` at its end. Without `create` a missing file is an error; with it the process's umask
// narrows the 0644.
Outcome<void> append_file(const fs::path& target, std::string_view data, bool create) {
  int flags = O_WRONLY | O_APPEND | O_CLOEXEC | (create ? O_CREAT : 0);
  int fd = ::open(target.c_str(), flags, 0644);
  if (fd < 0) return Outcome<void>::fail(errno_text(errno));
  auto wrote = write_all(fd, data);
  ::close(fd);
  return wrote;
}

// Opens a regular file for reading without ever waiting: a FIFO would block the open (and with
// it every later call of the worker), a device would never end. Answers the descriptor (with its
// status in *st), or an error text.
Outcome<int> open_regular(const fs::path& p, struct stat* st) {
  using R = Outcome<int>;
  // The type is checked on the descriptor and not on the path, so the file checked is the file
  // read even when the path is replaced meanwhile. O_NOCTTY keeps a terminal opened by mistake
  // from becoming the controlling one.
  int fd = ::open(p.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return R::fail(errno_text(errno));
  if (::fstat(fd, st) != 0) {
    // Saved first because close may overwrite errno.
    const int err = errno;
    ::close(fd);
    return R::fail(errno_text(err));
  }
  // A directory can be opened read-only without an error, so it is told apart here and gets the
  // system's own text for it.
  if (!S_ISREG(st->st_mode)) {
    ::close(fd);
    return R::fail(S_ISDIR(st->st_mode) ? errno_text(EISDIR) : std::string("not a regular file"));
  }
  // Reads of a regular file do not block anyway; the flag is dropped for the readers after us.
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return R::ok(fd);
}

// The shift turns bytes into whole MiB, rounded down: 5242880 >> 20 is 5.
std::string too_large_text(std::uint64_t max_bytes) {
  return fmt::format("the file is larger than {} MiB", max_bytes >> 20);
}

// The limit is tested twice: on the reported size, before memory is reserved for it, and after
// each piece read. The second test also holds for files that report size 0 but have content, as
// many under /proc do.
Outcome<std::string> read_whole(const fs::path& p, std::uint64_t max_bytes = kMaxReadBytes) {
  using R = Outcome<std::string>;
  struct stat st {};
  auto fd = open_regular(p, &st);
  if (!fd) return R::fail(fd.error);
  // Closes the descriptor on every way out of the function, early returns included.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{*fd};
  if (static_cast<std::uint64_t>(st.st_size) > max_bytes) return R::fail(too_large_text(max_bytes));
  std::string out;
  out.reserve(static_cast<size_t>(st.st_size));
  char buf[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(*fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return R::fail(errno_text(errno));
    }
    if (n == 0) return R::ok(std::move(out));
    out.append(buf, static_cast<size_t>(n));
    if (out.size() > max_bytes) return R::fail(too_large_text(max_bytes));  // grew while being read
  }
}

// The seconds are widened before the multiplication. 5 s and 250000000 ns give 5250; a time before
// 1970 works too, since the nanoseconds count upwards: -1 s and 500000000 ns give -500.
OJson time_ms(const struct timespec& ts) {
  return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

OJson bytes_json(const std::string& data) {
  OJson arr = OJson::array();
  // Read as unsigned char, so the byte 0xFF becomes 255 and not -1; read_bytes takes the same 0 to
  // 255 back.
  for (unsigned char c : data) arr.push_back(static_cast<int>(c));
  return arr;
}

}  // namespace

// Packs three bytes into 24 bits and cuts them into four six-bit indexes: "Man" becomes "TWFu".
// The reserved size is rounded up to whole groups, so 4 bytes reserve (4 + 2) / 3 * 4 = 8
// characters. Empty input gives an empty text.
std::string base64_encode(std::string_view in) {
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  // Written as an addition because in.size() - 2 would wrap around for inputs shorter than two
  // bytes.
  for (; i + 2 < in.size(); i += 3) {
    unsigned v = (static_cast<unsigned char>(in[i]) << 16) |
                 (static_cast<unsigned char>(in[i + 1]) << 8) |
                 static_cast<unsigned char>(in[i + 2]);
    out += kB64[(v >> 18) & 63];
    out += kB64[(v >> 12) & 63];
    out += kB64[(v >> 6) & 63];
    out += kB64[v & 63];
  }
  if (i < in.size()) {
    // One or two bytes are left, and the missing ones count as zero bits. "M" is 77: its upper six
    // bits give 19, "T", its lower two give 16, "Q", and two "=" fill the group to "TQ==".
    unsigned v = static_cast<unsigned char>(in[i]) << 16;
    if (i + 1 < in.size()) v |= static_cast<unsigned char>(in[i + 1]) << 8;
    out += kB64[(v >> 18) & 63];
    out += kB64[(v >> 12) & 63];
    out += i + 1 < in.size() ? kB64[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

namespace {

// The value of each Base64 character (both alphabets); kSkip for the white space that is passed
// over, kBad for anything else.
constexpr signed char kSkip = -2, kBad = -1;
// Built at compile time with an entry for each value of an unsigned char, so a look-up needs no
// range check. Values that are not digits are negative, which lets the decoder test four look-ups
// with one comparison. Tabs are not among the skipped characters and are refused.
struct B64Table {
  signed char v[256];
  constexpr B64Table() : v() {
    for (auto& x : v) x = kBad;
    for (int i = 0; i < 64; ++i)
      v[static_cast<unsigned char>(kB64[i])] = static_cast<signed char>(i);
    // The URL alphabet's two own characters share the values of "+" and "/", so both alphabets
    // decode without being told apart.
    v[static_cast<unsigned char>('-')] = 62;
    v[static_cast<unsigned char>('_')] = 63;
    v[static_cast<unsigned char>('\n')] = v[static_cast<unsigned char>('\r')] =
        v[static_cast<unsigned char>(' ')] = kSkip;
  }
};
constexpr B64Table kB64Values;

}  // namespace

// Decodes in two stages: a quick loop over clean groups of four, then a careful loop from the
// first group that is not clean. Padding may be left out: "TWE" gives "Ma", just as "TWE=" does.
// Foreign characters, digits after the padding and more than two "=" give no value.
std::optional<std::string> base64_decode(std::string_view in) {
  const signed char* val = kB64Values.v;
  // Room for the most the input can yield, since the writes through `o` are not checked one by
  // one: 7 characters get 7 / 4 * 3 + 3 = 6 bytes and need at most 5. The text is cut to what was
  // written at the end.
  std::string out(in.size() / 4 * 3 + 3, '\0');
  char* o = out.data();
  const auto* p = reinterpret_cast<const unsigned char*>(in.data());
  const auto* end = p + in.size();
  // Whole groups of four plain characters first: one table look-up each, three bytes out.
  while (end - p >= 4) {
    const int a = val[p[0]], b = val[p[1]], c = val[p[2]], d = val[p[3]];
    // One negative value makes the whole OR negative. Nothing has been consumed at this point, so
    // the loop below reads the group again; the quick loop is not entered a second time, even if
    // only a line break stopped it.
    if ((a | b | c | d) < 0) break;
    const unsigned v = (static_cast<unsigned>(a) << 18) | (static_cast<unsigned>(b) << 12) |
                       (static_cast<unsigned>(c) << 6) | static_cast<unsigned>(d);
    *o++ = static_cast<char>(v >> 16);
    *o++ = static_cast<char>((v >> 8) & 0xff);
    *o++ = static_cast<char>(v & 0xff);
    p += 4;
  }
  // The rest one character at a time: white space, the padding, and a last short group.
  unsigned acc = 0;
  // The number of bits in `acc` not yet written out, below 8 after each round. Older bits stay in
  // `acc` above them and are masked off when a byte is taken.
  int bits = 0;
  size_t pad = 0;
  for (; p < end; ++p) {
    if (*p == '=') {
      ++pad;
      continue;
    }
    const int v = val[*p];
    if (v == kSkip) continue;
    // White space was passed over just before, so it may follow the padding, but a further digit
    // may not.
    if (pad || v < 0) return std::nullopt;
    acc = (acc << 6) | static_cast<unsigned>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      *o++ = static_cast<char>((acc >> bits) & 0xff);
    }
  }
  if (pad > 2) return std::nullopt;
  out.resize(static_cast<size_t>(o - out.data()));
  return out;
}

// Turns a base directory name from the page into a folder; names are matched exactly, letter case
// included. The folders come from the environment given at construction, except "Temp", which
// reads TMPDIR at each call and treats an empty value as unset. An unknown name gives no value,
// which the caller reports.
std::optional<fs::path> base_directory(const PluginEnv& env, std::string_view name) {
  const auto& d = env.dirs;
  if (name == "AppConfig") return d.app_config;
  if (name == "AppData") return d.app_data;
  if (name == "AppLocalData") return d.app_local_data;
  if (name == "AppCache") return d.app_cache;
  if (name == "AppLog") return d.app_log;
  if (name == "Document") return d.document;
  if (name == "Download") return d.download;
  if (name == "Desktop") return d.desktop;
  if (name == "Video") return d.video;
  if (name == "Home") return d.home;
  if (name == "Resource") return env.resource_dir;
  if (name == "Executable") return env.exe_dir;
  if (name == "Temp") {
    const char* t = std::getenv("TMPDIR");
    return fs::path(t && *t ? t : "/tmp");
  }
  return std::nullopt;
}

// One entry of the resource table: either an opened file, with `fd` set and `lines` null, or a
// line reader, with `fd` left at -1. Methods test the member they need to refuse the other kind.
// Taking the entry out of the table closes it.
struct WorkerPlugins::Resource {
  int fd = -1;                           // an opened file
  fs::path path;                         // where it was opened
  bool created = false;                  // the open made the file
  std::unique_ptr<std::ifstream> lines;  // a line reader
  ~Resource() {
    if (fd >= 0) ::close(fd);
  }
};

// The downloads under way, each on a thread of its own: what cancels them, and a count that the
// plug-ins' end waits on (after cancelling them all).
struct WorkerPlugins::Downloads {
  std::mutex mutex;
  std::condition_variable ended;
  // Running downloads by the id the page gave; those without an id are not listed here. The
  // pointers hold no reference of their own.
  std::map<std::string, GCancellable*> named;
  // Every running download, with or without an id. A thread takes its entry out only after it has
  // handed over its answer, so an empty set means that no thread has an answer left to give.
  std::set<GCancellable*> all;

  // Waiting releases the mutex, which the threads need to take themselves out of `all`. This
  // blocks until the last download has noticed the cancel and answered.
  ~Downloads() {
    std::unique_lock lock(mutex);
    for (GCancellable* c : all) g_cancellable_cancel(c);
    ended.wait(lock, [&] { return all.empty(); });
  }
};

WorkerPlugins::WorkerPlugins(PluginEnv env)
    : downloads_(std::make_unique<Downloads>()), env_(std::move(env)) {}
// Reset by hand so that the wait for the download threads happens before any other member is
// destroyed.
WorkerPlugins::~WorkerPlugins() { downloads_.reset(); }

// Takes ownership. At the limit `r` is destroyed on return, which closes the file just opened, so
// a refused open leaks nothing. Ids count upwards, so the id of a closed resource is not handed
// out to the next one.
CommandResult WorkerPlugins::add_resource(std::unique_ptr<Resource> r) {
  std::lock_guard lock(mutex_);
  if (resources_.size() >= kMaxOpenResources)
    return fail(fmt::format("too many open files: at most {} at once", kMaxOpenResources));
  std::uint32_t rid = next_rid_++;
  resources_[rid] = std::move(r);
  return CommandResult::success(rid);
}

// Arguments that are not an object are replaced by an empty one. Argument errors are caught first,
// because their key and reason go into the answer; other exceptions are reported with the plug-in
// and command in front. An unknown plug-in falls through to the last line.
CommandResult WorkerPlugins::call(std::string_view plugin, std::string_view command, Json args) {
  try {
    Args a(command, args.is_object() ? std::move(args) : Json::object());
    const Json& obj = a.object();
    if (plugin == "fs") return fs(command, a, obj);
    if (plugin == "path") return path(command, a);
    if (plugin == "os") return os(command, a);
    if (plugin == "log") return log(command, a);
    if (plugin == "shell") return shell(command, a);
    if (plugin == "app") return app(command, a);
    if (plugin == "resources") return resources(command, a);
  } catch (const ArgError& e) {
    return fail(invalid_args_text(e.key(), command, e.reason()));
  } catch (const std::exception& e) {
    return fail(fmt::format("{}.{}: {}", plugin, command, e.what()));
  }
  return fail(fmt::format("plugin {} has no command {}", plugin, command));
}

// Checks a path argument and gives back its normalized form. Callers must work on that result and
// not on the raw text, so that the path used is the path that was checked. Without a scope every
// path is refused; a relative one is refused first, because its meaning would hang on the working
// directory.
Outcome<fs::path> WorkerPlugins::scoped_path(const Args& a, std::string_view key) {
  using R = Outcome<fs::path>;
  std::string raw = a.text(key);
  fs::path p(raw);
  if (raw.empty() || !p.is_absolute())
    return R::fail(fmt::format("path must be absolute: {}", raw));
  auto normal = normalize_scope_path(p);
  if (!normal || !env_.fs_scope || !env_.fs_scope->is_allowed(*normal)) {
    QLOG_WARN("文件系统插件拒绝访问作用域之外的路径: {}", raw);
    return R::fail(fmt::format("forbidden path: {}", raw));
  }
  return R::ok(*normal);
}

// Guards the folders that the file access is built on; "remove" asks it for its path and "rename"
// for both of its ends. Without a scope the answer is a refusal. `verb` only shapes the message,
// as in "failed to rename onto /a".
Outcome<void> WorkerPlugins::keeps_root(const fs::path& p, const std::string& shown,
                                        std::string_view verb) {
  if (env_.fs_scope && !env_.fs_scope->holds_root(p)) return Outcome<void>::ok();
  QLOG_WARN("文件系统插件拒绝移动、删除或替换访问范围的根目录: {}", shown);
  return Outcome<void>::fail(fmt::format(
      "failed to {} {}: a root folder of the file access (or a folder holding one) stays in place",
      verb, shown));
}

namespace {

// A resource id argument.
std::uint32_t rid_arg(const Args& a) {
  // Fractions, texts and null are refused with an argument error, which `call` and `download` each
  // turn into a failure answer.
  const Json& rid_v = a.any("rid");
  if (!rid_v.is_number_unsigned() && !rid_v.is_number_integer())
    throw ArgError("rid", invalid_type_text(rid_v, "u32"));
  return rid_v.get<std::uint32_t>();
}

// Describes the entry itself first, so that a link is recognised, and then the target of the link.
// A link to a file therefore has both isSymlink and isFile true, with the size and times of the
// target.
CommandResult stat_path(const fs::path& p, const std::string& shown) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0)
    return fail(fmt::format("failed to get metadata of {}: {}", shown, errno_text(errno)));
  bool is_link = S_ISLNK(st.st_mode);
  if (is_link) ::stat(p.c_str(), &st);
  OJson o = OJson::object();
  o["isFile"] = S_ISREG(st.st_mode);
  o["isDirectory"] = S_ISDIR(st.st_mode);
  o["isSymlink"] = is_link;
  o["size"] = static_cast<std::uint64_t>(st.st_size);
  o["mtime"] = time_ms(st.st_mtim);
  o["atime"] = time_ms(st.st_atim);
  // struct stat carries no creation time, so the key is present but null.
  o["birthtime"] = nullptr;
  // True when nobody has a write bit: 0444 is read-only, while 0644 & 0222 leaves 0200 and is not.
  // It says nothing about whether this process may write.
  o["readonly"] = (st.st_mode & 0222) == 0;
  // The whole mode with the file type bits: a regular file with 0644 gives octal 100644, which is
  // 33188.
  o["mode"] = static_cast<std::uint32_t>(st.st_mode);
  return CommandResult::success(o);
}

CommandResult make_directory(const fs::path& p, const std::string& shown, const Json& raw) {
  std::error_code ec;
  // The option is accepted both at the top level and inside "options"; either one is enough.
  bool recursive = flag(raw, "", "recursive", false) || flag(raw, "options", "recursive", false);
  if (recursive) {
    fs::create_directories(p, ec);
  } else {
    fs::create_directory(p, ec);
    // A path that already exists may come back without an error. An existing directory counts as
    // success; anything else there is turned into a failure.
    if (!ec && !fs::is_directory(p)) ec = std::make_error_code(std::errc::not_a_directory);
  }
  if (ec) return fail(fmt::format("failed to create directory {}: {}", shown, ec.message()));
  return CommandResult::success(nullptr);
}

CommandResult list_directory(const fs::path& p, const std::string& shown) {
  std::error_code ec;
  OJson list = OJson::array();
  // increment(ec) is used because ++ would throw. A failure ends the loop and stays in `ec`, so a
  // listing cut short is reported as an error and not as a shorter list. The order is the file
  // system's, not sorted.
  for (fs::directory_iterator it(p, ec), end; !ec && it != end; it.increment(ec)) {
    OJson e = OJson::object();
    e["name"] = it->path().filename().string();
    // A separate error code, so an entry that vanishes or cannot be examined gets false flags and
    // does not end the listing. The first two flags follow links, the third looks at the entry
    // itself.
    std::error_code e2;
    e["isDirectory"] = it->is_directory(e2);
    e["isFile"] = it->is_regular_file(e2);
    e["isSymlink"] = it->is_symlink(e2);
    list.push_back(std::move(e));
  }
  if (ec) return fail(fmt::format("failed to read directory {}: {}", shown, ec.message()));
  return CommandResult::success(list);
}

// "write_file" (bytes) and "write_text_file" (a text): a whole new file through the replacing
// write, or appended to.
CommandResult write_whole_file(std::string_view c, const Args& a, const Json& raw,
                               const fs::path& p, const std::string& shown) {
  std::error_code ec;
  std::string data;
  if (c == "write_file") {
    data = *read_bytes(a, "data");
  } else {
    data = a.text("data");
  }
  const bool append = flag(raw, "options", "append", false);
  // Creating is the default here, unlike in open_flags, where "create" has to be asked for.
  const bool create = flag(raw, "options", "create", true);
  Outcome<void> wrote;
  if (append) {
    wrote = append_file(p, data, create);
  } else if (!create && !fs::exists(p, ec)) {
    // The replacing write would make the file by itself, so "create": false is kept by looking for
    // the file first. For appending the same option decides about O_CREAT.
    wrote = Outcome<void>::fail(errno_text(ENOENT));
  } else {
    wrote = write_file_atomic(p, data);
  }
  if (!wrote) return fail(fmt::format("failed to write file {}: {}", shown, wrote.error));
  return CommandResult::success(nullptr);
}

CommandResult remove_path(const fs::path& p, const std::string& shown, const Json& raw) {
  std::error_code ec;
  const bool recursive =
      flag(raw, "", "recursive", false) || flag(raw, "options", "recursive", false);
  // Removing a missing path is no error to the library, so absence is tested beforehand.
  // symlink_status looks at the link itself, which lets a link with a missing target be removed.
  if (!fs::exists(fs::symlink_status(p, ec)))
    return fail(fmt::format("failed to remove {}: {}", shown, errno_text(ENOENT)));
  if (recursive)
    fs::remove_all(p, ec);
  else
    fs::remove(p, ec);
  if (ec) return fail(fmt::format("failed to remove {}: {}", shown, ec.message()));
  return CommandResult::success(nullptr);
}

// The open(2) flags of "fs.open"'s options. It never waits on a FIFO.
int open_flags(const Json& raw) {
  const bool read = flag(raw, "options", "read", false);
  const bool write = flag(raw, "options", "write", false);
  const bool append = flag(raw, "options", "append", false);
  const bool truncate = flag(raw, "options", "truncate", false);
  const bool create = flag(raw, "options", "create", false);
  const bool create_new = flag(raw, "options", "createNew", false);
  int flags = O_CLOEXEC;
  // Appending alone counts as writing. Truncating and creating take effect only together with it,
  // because O_TRUNC on a read-only open has no defined result.
  const bool writes = write || append;
  // With neither reading nor writing asked for, the file is opened for reading.
  flags |= writes ? (read ? O_RDWR : O_WRONLY) : O_RDONLY;
  if (append) flags |= O_APPEND;
  if (truncate && writes) flags |= O_TRUNC;
  // "createNew" wins over "create": an existing file is then an error and is not opened.
  if (create_new && writes)
    flags |= O_CREAT | O_EXCL;
  else if (create && writes)
    flags |= O_CREAT;
  // O_NONBLOCK is only for the open itself; open_file takes it off again once the file is known to
  // be a regular one.
  return flags | O_NONBLOCK | O_NOCTTY;
}

}  // namespace

// Commands that work on a resource or download id come first, since they carry no path. Everything
// after the scoped_path call works on a checked path, so a new command with a path belongs below
// it. Inside this class `fs(` is this method, while `fs::` still means the filesystem namespace,
// as only namespaces and types are considered before `::`.
CommandResult WorkerPlugins::fs(std::string_view c, const Args& a, const Json& raw) {
  if (c == "write") {
    const std::uint32_t rid = rid_arg(a);
    {
      // An unknown id is reported before the data is decoded, which can be much work. The lock is
      // not held while decoding, so write_resource looks the id up again.
      std::lock_guard lock(mutex_);
      if (!resources_.count(rid)) return fail(fmt::format("resource id {} is invalid", rid));
    }
    return write_resource(rid, *read_bytes(a, "data"));
  }
  if (c == "read_text_file_lines_next") return next_line(rid_arg(a));
  if (c == "cancel_download") {
    const std::string id = a.text("id");
    // The thread drops its reference only after taking the id out under this same lock, so a
    // pointer found here is still alive. The answer tells whether the id was running, not that the
    // download has already stopped.
    std::lock_guard lock(downloads_->mutex);
    auto it = downloads_->named.find(id);
    if (it != downloads_->named.end()) g_cancellable_cancel(it->second);
    return CommandResult::success(it != downloads_->named.end());
  }
  if (c == "download")
    return fail("fs.download answers when the download ended; it is started through download()");

  auto p = scoped_path(a, c == "rename" ? "oldPath" : "path");
  if (!p) return fail(p.error);
  // The page's own text, used in messages; the work is done on the normalized path.
  const std::string shown = a.text(c == "rename" ? "oldPath" : "path");

  if (c == "exists") {
    std::error_code ec;
    // A path that cannot be examined answers false, since `ec` is not looked at.
    return CommandResult::success(fs::exists(*p, ec));
  }
  if (c == "stat") return stat_path(*p, shown);
  if (c == "mkdir") return make_directory(*p, shown, raw);
  if (c == "read_dir") return list_directory(*p, shown);
  if (c == "read_file" || c == "read_text_file") {
    auto data = read_whole(*p);
    if (!data) return fail(fmt::format("failed to open file {}: {}", shown, data.error));
    if (c == "read_text_file") return CommandResult::success(std::move(*data));
    return CommandResult::success(bytes_json(*data));
  }
  if (c == "read_text_file_lines") return open_lines(*p, shown);
  if (c == "write_file" || c == "write_text_file") return write_whole_file(c, a, raw, *p, shown);
  if (c == "remove") {
    if (auto kept = keeps_root(*p, shown, "remove"); !kept) return fail(kept.error);
    return remove_path(*p, shown, raw);
  }
  if (c == "rename") {
    // Both ends must lie in the scope and neither may be a root folder or hold one, because a
    // rename also replaces what stands at the new path.
    auto to = scoped_path(a, "newPath");
    if (!to) return fail(to.error);
    if (auto kept = keeps_root(*p, shown, "rename"); !kept) return fail(kept.error);
    if (auto kept = keeps_root(*to, a.text("newPath"), "rename onto"); !kept)
      return fail(kept.error);
    std::error_code ec;
    // A rename cannot move between file systems; that comes back as an error and nothing is copied
    // instead.
    fs::rename(*p, *to, ec);
    if (ec)
      return fail(
          fmt::format("failed to rename {} to {}: {}", shown, a.text("newPath"), ec.message()));
    return CommandResult::success(nullptr);
  }
  if (c == "open") return open_file(*p, shown, open_flags(raw));
  return fail(fmt::format("plugin fs has no command {}", c));
}

// Gives one line per call. At the end it answers a null line with done set and drops the reader,
// so one more call with the same id is answered as invalid. An empty line is "" with done false.
CommandResult WorkerPlugins::next_line(std::uint32_t rid) {
  std::lock_guard lock(mutex_);
  auto it = resources_.find(rid);
  if (it == resources_.end()) return fail(fmt::format("resource id {} is invalid", rid));
  Resource& r = *it->second;
  if (!r.lines) return fail(fmt::format("resource id {} is not a line reader", rid));
  std::string line;
  OJson out = OJson::object();
  if (std::getline(*r.lines, line)) {
    // getline removes only the "\n", so files with "\r\n" line ends give the same lines as others.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    out["line"] = line;
    out["done"] = false;
  } else {
    out["line"] = nullptr;
    out["done"] = true;
    resources_.erase(it);
  }
  return CommandResult::success(out);
}

CommandResult WorkerPlugins::open_lines(const fs::path& p, const std::string& shown) {
  struct stat st {};
  auto fd = open_regular(p, &st);
  if (!fd) return fail(fmt::format("failed to open file {}: {}", shown, fd.error));
  // The stream reads the very file that was checked, through its descriptor.
  auto r = std::make_unique<Resource>();
  // Opening this path gives the stream a descriptor of its own, so the first one can be closed
  // right afterwards.
  r->lines =
      std::make_unique<std::ifstream>(fmt::format("/proc/self/fd/{}", *fd), std::ios::binary);
  // Kept before close can change it; if the failed stream left no error number, the text for a
  // missing file is used.
  const int err = errno;
  ::close(*fd);
  if (!*r->lines)
    return fail(fmt::format("failed to open file {}: {}", shown, errno_text(err ? err : ENOENT)));
  return add_resource(std::move(r));
}

CommandResult WorkerPlugins::open_file(const fs::path& p, const std::string& shown, int flags) {
  // Whether this call made the file is known (a failed download removes only a file that was
  // made for it).
  bool created = false;
  int fd = -1;
  // A plain "create" does not tell whether the file was there, so an exclusive create is tried
  // first. Success proves that this call made the file; EEXIST leads on to the ordinary open
  // below, and any other error is final.
  if ((flags & O_CREAT) && !(flags & O_EXCL)) {
    fd = ::open(p.c_str(), flags | O_EXCL, 0644);
    if (fd >= 0)
      created = true;
    else if (errno != EEXIST)
      return fail(fmt::format("failed to open file {}: {}", shown, errno_text(errno)));
  }
  if (fd < 0) {
    fd = ::open(p.c_str(), flags, 0644);
    if (fd < 0) return fail(fmt::format("failed to open file {}: {}", shown, errno_text(errno)));
    // O_EXCL is in the flags here only when the caller asked for a new file, and then a successful
    // open means it was made.
    created = (flags & O_EXCL) != 0;
  }
  struct stat st {};
  // As in open_regular, the type is checked on the open descriptor: devices, FIFOs and directories
  // are refused.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return fail(fmt::format("failed to open file {}: not a regular file", shown));
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  auto r = std::make_unique<Resource>();
  r->fd = fd;
  r->path = p;
  r->created = created;
  return add_resource(std::move(r));
}

std::string piece_too_large_text(std::size_t limit) {
  return fmt::format("failed to write: one piece may hold at most {} MiB", limit >> 20);
}

// Without an offset the data goes to the file's current position and moves it on; with one, pwrite
// leaves that position alone. The lock is held for the whole write, so the resource cannot be
// closed, and its descriptor number taken by another file, in the middle. The answer is the number
// of bytes written.
CommandResult WorkerPlugins::write_resource(std::uint32_t rid, std::string_view data,
                                            std::optional<std::uint64_t> offset) {
  if (data.size() > kMaxWritePieceBytes) return fail(piece_too_large_text());
  // The limit is compared by subtraction, as offset plus size could overflow. With a limit of 100
  // and offset 90, 11 bytes are refused because only 10 are left; the first test keeps the
  // subtraction from wrapping.
  if (offset && (*offset > kMaxOffsetFileBytes || data.size() > kMaxOffsetFileBytes - *offset))
    return fail(fmt::format("failed to write: a file written at offsets may hold at most {} MiB",
                            kMaxOffsetFileBytes >> 20));
  std::lock_guard lock(mutex_);
  auto it = resources_.find(rid);
  if (it == resources_.end()) return fail(fmt::format("resource id {} is invalid", rid));
  const int fd = it->second->fd;
  // Line readers have no descriptor of their own in the entry and end here.
  if (fd < 0) return fail(fmt::format("resource id {} is not a file", rid));
  if (!offset) {
    if (auto wrote = write_all(fd, data); !wrote)
      return fail(fmt::format("failed to write: {}", wrote.error));
    return CommandResult::success(data.size());
  }
  // A file opened for appending takes every write at its end, whatever the offset says.
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || (flags & O_APPEND))
    return fail(fmt::format("resource id {} is not open for writing at an offset", rid));
  auto at = static_cast<off_t>(*offset);
  // pwrite may take less than it was given. For 10 bytes at offset 100, a first write of 6 leaves
  // 4 to go to 106, and the answer is 110 - 100 = 10.
  while (!data.empty()) {
    ssize_t n = ::pwrite(fd, data.data(), data.size(), at);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(fmt::format("failed to write: {}", errno_text(errno)));
    }
    data.remove_prefix(static_cast<size_t>(n));
    at += n;
  }
  return CommandResult::success(static_cast<std::uint64_t>(at) - *offset);
}

namespace {

// A whole number of milliseconds from 0 to a day; absent: zero.
std::chrono::milliseconds millis_arg(const Json& args, const char* key) {
  auto it = args.find(key);
  // Zero stands for "not given" in download_options, so an explicit 0 has the same effect as
  // leaving the key out.
  if (it == args.end() || it->is_null()) return std::chrono::milliseconds(0);
  if (!it->is_number_unsigned() && !it->is_number_integer())
    throw ArgError(key, invalid_type_text(*it, "a whole number of milliseconds"));
  const auto n = it->get<std::int64_t>();
  if (n < 0 || n > 86'400'000)
    throw ArgError(key, fmt::format("invalid value: integer `{}`, expected 0 to 86400000", n));
  return std::chrono::milliseconds(n);
}

// A download's id: 1 to 64 of A-Z, a-z, 0-9, "_" and "-".
bool download_id_ok(const std::string& id) {
  if (id.empty() || id.size() > 64) return false;
  // The ASCII test does not depend on the locale, so accented letters are refused everywhere.
  for (char ch : id)
    if (!g_ascii_isalnum(ch) && ch != '_' && ch != '-') return false;
  return true;
}

// What "fs.download" was asked: the file, the address, the id and the limits.
struct DownloadAsk {
  std::uint32_t rid = 0;
  std::string url, id;
  // Zero means that the caller named no limit.
  std::chrono::milliseconds idle{0}, whole{0};
};

DownloadAsk read_download_ask(const Args& a) {
  DownloadAsk ask;
  ask.rid = rid_arg(a);
  ask.url = a.text("url");
  // An empty id is the same as none: the download then sends no progress events and cannot be
  // cancelled by name.
  ask.id = a.optional_text("id").value_or("");
  if (!ask.id.empty() && !download_id_ok(ask.id))
    throw ArgError("id", "expected 1 to 64 letters, digits, \"_\" or \"-\"");
  ask.idle = millis_arg(a.object(), "idleMs");
  ask.whole = millis_arg(a.object(), "timeoutMs");
  return ask;
}

// Nothing of a refused body stays: a file made for it is removed while it is the one opened. A
// file that was there before keeps what it held before the download.
void remove_made_file(int fd, const fs::path& opened) {
  // The path may name another file by now, so it is compared with the open descriptor. Device and
  // inode are both needed, since inode numbers are unique only within one file system.
  struct stat mine {
  }, there{};
  if (::fstat(fd, &mine) == 0 && ::stat(opened.c_str(), &there) == 0 &&
      mine.st_dev == there.st_dev && mine.st_ino == there.st_ino)
    ::unlink(opened.c_str());
}

// A cancelled download, known by an error that begins with "media:cancelled", is still answered as
// a failure but is not logged as a warning.
CommandResult download_answer(const MediaDownloadResult& r) {
  if (r.ok) {
    OJson v = OJson::object();
    v["bytes"] = r.bytes;
    v["kind"] = r.kind;
    v["extension"] = r.extension;
    return CommandResult::success(v);
  }
  // The address is not logged: it may carry a signature.
  if (r.error.rfind("media:cancelled", 0) != 0) QLOG_WARN("下载媒体文件失败: {}", r.error);
  return fail(r.error);
}

}  // namespace

// Checks the request on the caller's thread and then hands the transfer to a new one. Refusals are
// answered before this returns; a download that starts is answered from its own thread. Refusals
// about the resource are answered with mutex_ held, so `reply` must not call back into a method
// that takes it.
void WorkerPlugins::download(Json args, std::function<void(CommandResult)> reply) {
  constexpr std::string_view kCommand = "download";
  DownloadAsk ask;
  int fd = -1;
  fs::path opened;  // set only when the open made the file: then a failure removes it
  try {
    Args a(kCommand, args.is_object() ? std::move(args) : Json::object());
    ask = read_download_ask(a);
    std::lock_guard lock(mutex_);
    auto it = resources_.find(ask.rid);
    if (it == resources_.end()) {
      reply(fail(fmt::format("resource id {} is invalid", ask.rid)));
      return;
    }
    if (it->second->fd < 0) {
      reply(fail(fmt::format("resource id {} is not a file", ask.rid)));
      return;
    }
    // The download writes through a descriptor of its own: closing the resource early cannot
    // make it write into whatever file takes the number next.
    fd = ::fcntl(it->second->fd, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) {
      reply(fail(fmt::format("failed to write: {}", errno_text(errno))));
      return;
    }
    if (it->second->created) opened = it->second->path;
  } catch (const ArgError& e) {
    reply(fail(invalid_args_text(e.key(), kCommand, e.reason())));
    return;
  }

  // This reference is given up here if the id is refused, and otherwise by the download thread as
  // its last step; the lists only borrow the pointer.
  GCancellable* cancel = g_cancellable_new();
  {
    std::lock_guard lock(downloads_->mutex);
    // A second download under a running id is refused and the first goes on undisturbed. The
    // descriptor and the cancellable are given back here because no thread exists yet to do it.
    if (!ask.id.empty() && !downloads_->named.emplace(ask.id, cancel).second) {
      ::close(fd);
      g_object_unref(cancel);
      reply(fail(fmt::format("download id {} is in use", ask.id)));
      return;
    }
    downloads_->all.insert(cancel);
  }
  // Put together before the thread starts, so the thread works on its own copy and does not read
  // env_.
  MediaDownloadOptions options = download_options(ask.idle, ask.whole, ask.id, cancel);
  // The thread gets this pointer and not `this`: the lists outlive it, because their destructor
  // waits until each thread has left them.
  Downloads* downloads = downloads_.get();
  // Detached, since nobody joins it; the wait in the destructor of Downloads takes the place of a
  // join.
  std::thread([downloads, url = std::move(ask.url), id = std::move(ask.id), fd,
               opened = std::move(opened), options = std::move(options), reply = std::move(reply)] {
    MediaDownloadResult r = download_media(url, fd, options);
    // Has to come before the close, because the file is recognised through its open descriptor.
    if (!r.ok && !opened.empty()) remove_made_file(fd, opened);
    ::close(fd);
    // The id is free again once the answer is out: the page may start the next one under it.
    if (!id.empty()) {
      std::lock_guard lock(downloads->mutex);
      downloads->named.erase(id);
    }
    // Answered without a lock and before the download leaves `all`, so the wait at the plug-ins'
    // end covers the answer as well.
    reply(download_answer(r));
    std::lock_guard lock(downloads->mutex);
    downloads->all.erase(options.cancel);
    g_object_unref(options.cancel);
    // Notified with the lock still held, so the waiting destructor cannot go on before this thread
    // has finished with the lists.
    downloads->ended.notify_all();
  }).detach();
}

// Drops what the page left open and answers how many resources that were, downloads not counted.
// It asks the downloads to stop but does not wait for them. The first lock is released before the
// second is taken, so the two are not held together.
std::size_t WorkerPlugins::end_page() {
  std::size_t closed = 0;
  {
    std::lock_guard lock(mutex_);
    closed = resources_.size();
    resources_.clear();
  }
  // A download writes through a descriptor of its own; cancelled, it removes the file it made.
  std::lock_guard lock(downloads_->mutex);
  for (GCancellable* c : downloads_->all) g_cancellable_cancel(c);
  return closed;
}

MediaDownloadOptions WorkerPlugins::download_options(std::chrono::milliseconds idle,
                                                     std::chrono::milliseconds whole,
                                                     const std::string& id, GCancellable* cancel) {
  MediaDownloadOptions options;
  // Every download has limits: a caller that names none gets the defaults.
  options.idle = idle.count() > 0 ? idle : kDefaultMediaIdle;
  // Zero here goes with the flag on the next line. With only timeoutMs 60000 given, the idle limit
  // is the default, the whole limit is 60000 ms and scaling is off; with neither given, scaling is
  // on.
  options.whole = whole;
  options.scale_whole_to_size = whole.count() == 0;
  if (env_.local_origin) options.local_origin = env_.local_origin();
  options.cancel = cancel;
  options.user_agent = media_user_agent(env_.config ? env_.config->version : "");
  // Progress needs an id, because the event carries nothing else by which the page could tell
  // downloads apart.
  if (!id.empty() && env_.events) {
    // Holds copies of the id and of the events pointer, as it is called after this function has
    // returned. The total is null while the size is not known.
    options.progress = [events = env_.events, id](std::uint64_t loaded,
                                                  std::optional<std::uint64_t> total) {
      OJson p = OJson::object();
      p["id"] = id;
      p["loaded"] = loaded;
      p["total"] = total ? OJson(*total) : OJson(nullptr);
      events->emit(kDownloadProgressEvent, p);
    };
  }
  return options;
}

// Works on the text of paths: no file is opened and none has to exist, so the file scope is not
// asked here. The file commands check whatever path comes back to them.
CommandResult WorkerPlugins::path(std::string_view c, const Args& a) {
  if (c == "resolve_directory") {
    std::string dir = a.text("directory");
    auto base = base_directory(env_, dir);
    if (!base) return fail(fmt::format("unknown base directory: {}", dir));
    fs::path out = *base;
    if (auto rel = a.optional_text("path"); rel && !rel->empty()) {
      fs::path r(*rel);
      // Joining an absolute path would replace the base directory altogether.
      if (r.is_absolute()) return fail(fmt::format("path must be relative: {}", *rel));
      out /= r;
    }
    return CommandResult::success(out.lexically_normal().string());
  }
  // Normalizes by text alone, without following links, and drops a trailing slash but keeps the
  // root: "/a/./b/../c/" becomes "/a/c", and an empty path becomes ".".
  auto normal_text = [](fs::path p) {
    std::string s = p.lexically_normal().string();
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    return s.empty() ? std::string(".") : s;
  };
  if (c == "join" || c == "resolve") {
    fs::path out;
    // An absolute part discards what stood before it: "a", "/b", "c" give "/b/c".
    for (const auto& part : a.text_list("paths")) out /= part;
    if (c == "resolve" && !out.is_absolute()) {
      std::error_code ec;
      out = fs::current_path(ec) / out;
    }
    return CommandResult::success(normal_text(out));
  }
  std::string raw = a.text("path");
  fs::path p(raw);
  if (c == "normalize") return CommandResult::success(normal_text(p));
  if (c == "is_absolute") return CommandResult::success(p.is_absolute());
  // Cleaned before it is taken apart, because a trailing slash would leave the file name empty:
  // "/a/b/" has the base name "b".
  fs::path clean = fs::path(normal_text(p));
  if (c == "dirname") {
    // A bare name such as "b" and the root itself have no parent to give; "/a" gives "/".
    if (!clean.has_parent_path() || clean == clean.root_path())
      return fail(fmt::format("path has no parent: {}", raw));
    return CommandResult::success(clean.parent_path().string());
  }
  if (c == "basename") {
    std::string name = clean.filename().string();
    if (name.empty() || clean == clean.root_path())
      return fail(fmt::format("path has no file name: {}", raw));
    // The ending is compared as given, dot included, and is cut off only if something remains:
    // "photo.png" with ".png" gives "photo", while a file named ".png" keeps its name.
    if (auto ext = a.optional_text("ext");
        ext && !ext->empty() && name.size() > ext->size() &&
        name.compare(name.size() - ext->size(), ext->size(), *ext) == 0)
      name.resize(name.size() - ext->size());
    return CommandResult::success(name);
  }
  if (c == "extname") {
    std::string ext = clean.extension().string();
    // The extension still has its dot here, so "a." yields just "." and is refused; "a.tar.gz"
    // gives "gz", and a name like ".profile" has none.
    if (ext.size() < 2) return fail(fmt::format("path has no extension: {}", raw));
    return CommandResult::success(ext.substr(1));
  }
  return fail(fmt::format("plugin path has no command {}", c));
}

namespace {

// Asks the running kernel first; the architecture of the build is used only if that fails.
std::string arch_name() {
  struct utsname u {};
  if (::uname(&u) == 0) return u.machine;
  return std::string(build_arch());
}

// "zh_CN.UTF-8" -> "zh-CN"; null when the locale is the C or POSIX one.
OJson locale_tag() {
  // The first variable that is set and not empty decides, even when it says "C": LC_ALL=C with
  // LANG=de_DE gives null.
  for (const char* var : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* v = std::getenv(var);
    if (!v || !*v) continue;
    std::string s(v);
    // Cuts off the character set and the variant, so "C.UTF-8" is recognised as "C" and
    // "sr_RS@latin" becomes "sr-RS".
    if (auto dot = s.find_first_of(".@"); dot != std::string::npos) s.resize(dot);
    if (s == "C" || s == "POSIX" || s.empty()) return nullptr;
    for (char& ch : s)
      if (ch == '_') ch = '-';
    return s;
  }
  return nullptr;
}

}  // namespace

CommandResult WorkerPlugins::os(std::string_view c, const Args&) {
  if (c == "arch") return CommandResult::success(arch_name());
  if (c == "exe_extension") return CommandResult::success("");
  if (c == "family") return CommandResult::success("unix");
  if (c == "locale") return CommandResult::success(locale_tag());
  if (c == "os_type" || c == "platform") return CommandResult::success("linux");
  // This is the release of the kernel, not the version of the distribution.
  if (c == "version") {
    struct utsname u {};
    return CommandResult::success(::uname(&u) == 0 ? std::string(u.release)
                                                   : std::string("unknown"));
  }
  return fail(fmt::format("plugin os has no command {}", c));
}

CommandResult WorkerPlugins::log(std::string_view c, const Args& a) {
  if (c != "log") return fail(fmt::format("plugin log has no command {}", c));
  const Json& lv = a.any("level");
  // As with `fs`, `log::` means the namespace here although the method has the same name.
  log::Level level = log::Level::Info;
  // The page's levels: 1 trace, 2 debug, 3 info, 4 warn, 5 error.
  if (lv.is_number_integer()) {
    switch (lv.get<int>()) {
      case 1: level = log::Level::Trace; break;
      case 2: level = log::Level::Debug; break;
      case 3: level = log::Level::Info; break;
      case 4: level = log::Level::Warn; break;
      case 5: level = log::Level::Error; break;
      default:
        throw ArgError("level", fmt::format("invalid value: integer `{}`, expected a log level 1-5",
                                            lv.get<int>()));
    }
  } else {
    throw ArgError("level", invalid_type_text(lv, "a log level 1-5"));
  }
  std::string message = a.text("message");
  std::string target = a.optional_text("location").value_or("webview");
  if (log::enabled(level)) log::write(level, target, message);
  return CommandResult::success(nullptr);
}

CommandResult WorkerPlugins::shell(std::string_view c, const Args& a) {
  if (c != "open") return fail(fmt::format("plugin shell has no command {}", c));
  std::string target = a.text("path");
  // The address must match the allowed pattern before the system handler gets to see it.
  if (!shell_open_allowed(target))
    return fail(
        fmt::format("failed to open: the address does not match the allowed pattern: {}", target));
  if (!env_.open_external) return fail("failed to open: no system handler");
  if (auto opened = env_.open_external(target); !opened) return fail(opened.error);
  return CommandResult::success(nullptr);
}

CommandResult WorkerPlugins::app(std::string_view c, const Args& a) {
  // The configuration may be missing; the texts taken from it are then empty and the call still
  // succeeds.
  const AppConfig* cfg = env_.config;
  if (c == "name") return CommandResult::success(cfg ? cfg->product_name : "");
  if (c == "version") return CommandResult::success(cfg ? cfg->version : "");
  if (c == "identifier") return CommandResult::success(cfg ? cfg->identifier : "");
  if (c == "shell_version") return CommandResult::success(std::string(shell_version()));
  if (c == "bundle_type") return CommandResult::success(nullptr);
  if (c == "supports_multiple_windows") return CommandResult::success(false);
  if (c == "register_listener" || c == "remove_listener") return CommandResult::success(nullptr);
  // Without a function to save the base, the command is answered as unknown by the last line.
  if (c == "set_api_base" && env_.save_api_base) {
    // Only a real true counts; a missing key or a value of another type is taken as false.
    const auto page_stored = a.object().find("pageStored");
    auto saved = env_.save_api_base(a.text("base"), page_stored != a.object().end() &&
                                                        page_stored->is_boolean() &&
                                                        page_stored->get<bool>());
    if (!saved) return fail(saved.error);
    OJson out = OJson::object();
    out["base"] = saved->base;
    // The page's policy names the base in force: a page loaded before the change needs loading
    // again to reach the new one's pictures and clips.
    out["reload"] = saved->changed;
    out["inForce"] = page_api_base_json(saved->in_force);
    return CommandResult::success(out);
  }
  return fail(fmt::format("plugin app has no command {}", c));
}

CommandResult WorkerPlugins::resources(std::string_view c, const Args& a) {
  if (c != "close") return fail(fmt::format("plugin resources has no command {}", c));
  const std::uint32_t rid = rid_arg(a);
  std::lock_guard lock(mutex_);
  // Erasing the entry closes its file. A download that runs on it goes on, as it writes through a
  // descriptor of its own. Closing the same id twice is answered as a failure.
  if (resources_.erase(rid) == 0) return fail(fmt::format("resource id {} is invalid", rid));
  return CommandResult::success(nullptr);
}

}  // namespace quorix::shell
