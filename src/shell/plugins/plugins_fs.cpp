// The file-system plug-ins: "fs" (whole files, directories, files opened as resources, line
// readers), "resources" (closing one) and "path" (the page's path arithmetic and base folders).
// Every path the page names is checked against the file-system scope.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <system_error>

#include <fmt/format.h>
#include <glib.h>

#include "base/text.h"
#include "lib/log.h"
#include "lib/workspace_files.h"
#include "shell/plugins/fd_io.h"
#include "shell/plugins/plugins.h"

namespace quorix::shell {

namespace fs = std::filesystem;

namespace {

// Both directions rest on this one string: the encoder indexes it with six-bit values, and the
// decoder's table is filled from it. A character's position is its value, so the order must not
// change.
constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

CommandResult fail(std::string text) { return CommandResult::failure(std::move(text)); }

// Bytes from a "data" argument: an array of numbers 0..255, or a base64 text.
std::optional<std::string> read_bytes(const Args& a, std::string_view key) {
  const Json& v = a.any(key);
  if (v.is_string()) {
    auto d = base64_decode(v.get_ref<const std::string&>());
    // A failed decode is thrown, not handed back as an empty optional. The callers dereference the
    // result unchecked, and every return here does hold a value.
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
    // An unsigned number past the int64 range comes out negative, so 18446744073709551615 reads as
    // -1 and the range test still refuses it.
    auto n = b.get<std::int64_t>();
    if (n < 0 || n > 255)
      throw ArgError(std::string(key), fmt::format("invalid value: integer `{}`, expected u8", n));
    out.push_back(static_cast<char>(n));
  }
  return out;
}

// Looks for `key` in the arguments themselves when `object` is empty, else in the nested object of
// that name. Anything that is not a JSON boolean counts as absent: the text "true" or the number 1
// gives the fallback, without an error.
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
  if (auto wrote = replace_file_contents(target, data); !wrote)
    return Outcome<void>::fail(std::move(wrote.error.text));
  return Outcome<void>::ok();
}

// Adds to the file in place, so unlike the replacing write it can fail with part of the data
// already written. Without `create` a missing file is an ENOENT failure; a new one gets 0644 less
// the umask.
Outcome<void> append_file(const fs::path& target, std::string_view data, bool create) {
  int flags = O_WRONLY | O_APPEND | O_CLOEXEC | (create ? O_CREAT : 0);
  HeldFd fd(::open(target.c_str(), flags, 0644));
  if (!fd) return Outcome<void>::fail(errno_text(errno));
  return write_all(fd.get(), data);
}

// Opens a regular file for reading without ever waiting: a FIFO would block the open (and with
// it every later call of the worker), a device would never end. Answers the descriptor (with its
// status in *st), or an error text.
Outcome<HeldFd> open_regular(const fs::path& p, struct stat* st) {
  using R = Outcome<HeldFd>;
  HeldFd fd(::open(p.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) return R::fail(errno_text(errno));
  // The status is taken from the descriptor, not from the path again, so the file that is checked
  // is the file that is read even if the name is replaced in between.
  if (::fstat(fd.get(), st) != 0) return R::fail(errno_text(errno));
  // Opening a folder read-only succeeds, so it has to be turned down here; it gets the EISDIR
  // text, while a FIFO, socket or device gets the general one.
  if (!S_ISREG(st->st_mode))
    return R::fail(S_ISDIR(st->st_mode) ? errno_text(EISDIR) : std::string("not a regular file"));
  // Reads of a regular file do not block anyway; the flag is dropped for the readers after us.
  ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
  return R::ok(std::move(fd));
}

// A whole file read at once for "read_file" and "read_text_file", with the page's texts for a file
// that is not a regular one or is too large.
Outcome<std::string> read_whole(const fs::path& p) {
  // Built once, on the first call. The shift by 20 turns the byte limit into MiB for the message.
  static const RegularFileTexts texts{
      "not a regular file", fmt::format("the file is larger than {} MiB", kMaxReadBytes >> 20)};
  return read_regular_file(p, kMaxReadBytes, texts);
}

// Whole milliseconds since the epoch. The cast comes before the multiplication so that it is done
// in 64 bits. Times before 1970 work too: -1 s with 500000000 ns gives -1000 + 500 = -500.
OJson time_ms(const struct timespec& ts) {
  return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

OJson bytes_json(const std::string& data) {
  OJson arr = OJson::array();
  // Going through unsigned char keeps bytes above 127 positive: 0xFF becomes 255, not -1, which is
  // the range read_bytes accepts on the way back.
  for (unsigned char c : data) arr.push_back(static_cast<int>(c));
  return arr;
}

}  // namespace

std::string base64_encode(std::string_view in) {
  std::string out;
  // Four characters for each started group of three bytes: 4 bytes give (4 + 2) / 3 * 4 = 8.
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  // Written as i + 2 < size because size - 2 would wrap around for an input of fewer than two
  // bytes. Each round packs three bytes into 24 bits and cuts them into four sixes: "Man" is
  // 0x4D616E, that is 19, 22, 5, 46, or "TWFu".
  for (; i + 2 < in.size(); i += 3) {
    unsigned v = (static_cast<unsigned char>(in[i]) << 16) |
                 (static_cast<unsigned char>(in[i + 1]) << 8) |
                 static_cast<unsigned char>(in[i + 2]);
    out += kB64[(v >> 18) & 63];
    out += kB64[(v >> 12) & 63];
    out += kB64[(v >> 6) & 63];
    out += kB64[v & 63];
  }
  // One or two bytes are left. The missing ones count as zero bits and "=" fills the group up to
  // four: "M" gives "TQ==", "Ma" gives "TWE=".
  if (i < in.size()) {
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
struct B64Table {
  signed char v[256];
  constexpr B64Table() : v() {
    // The whole table is marked bad before the letters are entered. Left at zero, each unknown
    // byte would decode as "A".
    for (auto& x : v) x = kBad;
    for (int i = 0; i < 64; ++i)
      v[static_cast<unsigned char>(kB64[i])] = static_cast<signed char>(i);
    // The URL alphabet's two characters share the values of "+" and "/", so a text may use either
    // alphabet, or even mix them.
    v[static_cast<unsigned char>('-')] = 62;
    v[static_cast<unsigned char>('_')] = 63;
    // Only these three are passed over; a tab stays kBad and makes the whole text invalid.
    v[static_cast<unsigned char>('\n')] = v[static_cast<unsigned char>('\r')] =
        v[static_cast<unsigned char>(' ')] = kSkip;
  }
};
constexpr B64Table kB64Values;

}  // namespace

std::optional<std::string> base64_decode(std::string_view in) {
  const signed char* val = kB64Values.v;
  // Room for the largest possible result, since the loops below write through `o` without a bounds
  // check. Full groups take three bytes per four characters, and the extra three cover the short
  // tail: 7 characters give at most 5 bytes, and 7 / 4 * 3 + 3 = 6 are reserved.
  std::string out(in.size() / 4 * 3 + 3, '\0');
  char* o = out.data();
  const auto* p = reinterpret_cast<const unsigned char*>(in.data());
  const auto* end = p + in.size();
  // Whole groups of four plain characters first: one table look-up each, three bytes out.
  while (end - p >= 4) {
    // The table's values are signed on purpose: a negative one marks a character that is not of
    // the alphabet, and it stays negative as an int.
    // NOLINTNEXTLINE(bugprone-signed-char-misuse)
    const int a = val[p[0]], b = val[p[1]], c = val[p[2]], d = val[p[3]];
    // One negative value makes the whole OR negative, so a single test covers four characters.
    // White space and "=" stop this loop as well as bad characters do; `p` has not moved, so the
    // slow loop below sees the group again and decides.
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
  // How many bits of `acc` are still to be written out. It is below 8 at the start of each round,
  // so at most 12 bits matter at a time, and older ones may fall off the top of `acc`.
  int bits = 0;
  size_t pad = 0;
  for (; p < end; ++p) {
    if (*p == '=') {
      ++pad;
      continue;
    }
    const int v = val[*p];  // NOLINT(bugprone-signed-char-misuse): negative is no letter, as above
    if (v == kSkip) continue;
    // After the first "=" only more padding or white space may follow; another letter means the
    // text goes on past its end.
    if (pad || v < 0) return std::nullopt;
    acc = (acc << 6) | static_cast<unsigned>(v);
    bits += 6;
    // A byte is ready; the bits below it wait for the next character. For "QQ" (16, 16) the second
    // letter makes 12 bits: the top eight are 65, "A", and four zero bits remain.
    if (bits >= 8) {
      bits -= 8;
      *o++ = static_cast<char>((acc >> bits) & 0xff);
    }
  }
  // Padding is optional: "QQ" and "QQ==" both give "A". More than two signs cannot belong to any
  // group.
  if (pad > 2) return std::nullopt;
  // Cuts the buffer to the bytes really written. `o` points into `out`, so nothing may resize it
  // earlier.
  out.resize(static_cast<size_t>(o - out.data()));
  return out;
}

// Anything but a whole number in range is thrown as an ArgError, so the handlers using this stop
// before they lock or touch the resource table.
std::uint32_t rid_arg(const Args& a) {
  const Json& rid_v = a.any("rid");
  if (!rid_v.is_number_unsigned() && !rid_v.is_number_integer())
    throw ArgError("rid", invalid_type_text(rid_v, "u32"));
  // A whole number past the range is refused, never taken modulo 2^32 as another file's id.
  if (rid_v.is_number_unsigned() ? rid_v.get<std::uint64_t>() > UINT32_MAX
                                 : rid_v.get<std::int64_t>() < 0)
    throw ArgError("rid",
                   fmt::format("invalid value: {}, expected u32", describe_unexpected(rid_v)));
  return static_cast<std::uint32_t>(rid_v.get<std::uint64_t>());
}

// Turns a folder name used by the page into a path; the name must match exactly, and an unknown
// one gives nullopt. It does not look whether the folder exists.
std::optional<fs::path> base_directory(const PluginEnv& env, std::string_view name) {
  using Dir = fs::path platform::AppDirs::*;
  // Each row pairs a name with a pointer to a member, so one loop reads them all from env.dirs.
  // The three names tested after the loop come from elsewhere and cannot be rows.
  static constexpr std::pair<std::string_view, Dir> kDirs[] = {
      {"AppConfig", &platform::AppDirs::app_config},
      {"AppData", &platform::AppDirs::app_data},
      {"AppLocalData", &platform::AppDirs::app_local_data},
      {"AppCache", &platform::AppDirs::app_cache},
      {"AppLog", &platform::AppDirs::app_log},
      {"Document", &platform::AppDirs::document},
      {"Download", &platform::AppDirs::download},
      {"Desktop", &platform::AppDirs::desktop},
      {"Video", &platform::AppDirs::video},
      {"Home", &platform::AppDirs::home},
  };
  for (const auto& [dir_name, dir] : kDirs)
    if (dir_name == name) return env.dirs.*dir;
  if (name == "Resource") return env.resource_dir;
  if (name == "Executable") return env.exe_dir;
  if (name == "Temp") {
    // An unset and an empty TMPDIR both lead to "/tmp"; an empty path would otherwise be answered
    // as the folder.
    const char* t = std::getenv("TMPDIR");
    return fs::path(t && *t ? t : "/tmp");
  }
  return std::nullopt;
}

// The gate for paths named by the page. Callers must go on with the path returned here, because
// that normalized form is what the scope allowed; the raw text is for messages only.
Outcome<fs::path> WorkerPlugins::scoped_path(const Args& a, std::string_view key) {
  using R = Outcome<fs::path>;
  std::string raw = a.text(key);
  fs::path p(raw);
  // A relative path is refused, as its meaning would hang on the process's working folder.
  if (raw.empty() || !p.is_absolute())
    return R::fail(fmt::format("path must be absolute: {}", raw));
  auto normal = normalize_scope_path(p);
  // Fails closed: a path that cannot be normalized, or an environment without a scope, is
  // forbidden just like a path outside it.
  if (!normal || !env_.fs_scope || !env_.fs_scope->is_allowed(*normal)) {
    QLOG_WARN("文件系统插件拒绝访问作用域之外的路径: {}", raw);
    return R::fail(fmt::format("forbidden path: {}", raw));
  }
  return R::ok(*normal);
}

// A second check beyond scoped_path, for the commands that move, delete or replace a path: a root
// lies inside the scope and would pass the first one. `verb` and `shown` only word the failure.
// Without a scope the answer is a refusal.
Outcome<void> WorkerPlugins::keeps_root(const fs::path& p, const std::string& shown,
                                        std::string_view verb) {
  if (env_.fs_scope && !env_.fs_scope->holds_root(p)) return Outcome<void>::ok();
  QLOG_WARN("文件系统插件拒绝移动、删除或替换访问范围的根目录: {}", shown);
  return Outcome<void>::fail(fmt::format(
      "failed to {} {}: a root folder of the file access (or a folder holding one) stays in place",
      verb, shown));
}

namespace {

CommandResult stat_path(const fs::path& p, const std::string& shown) {
  struct stat st {};
  // lstat looks at the name itself, so a link whose target is gone still has metadata instead of
  // failing.
  if (::lstat(p.c_str(), &st) != 0)
    return fail(fmt::format("failed to get metadata of {}: {}", shown, errno_text(errno)));
  bool is_link = S_ISLNK(st.st_mode);
  // For a link the fields below tell of its target. `is_link` has to be taken before this call,
  // which overwrites the status it was read from.
  if (is_link) ::stat(p.c_str(), &st);
  OJson o = OJson::object();
  o["isFile"] = S_ISREG(st.st_mode);
  o["isDirectory"] = S_ISDIR(st.st_mode);
  o["isSymlink"] = is_link;
  o["size"] = static_cast<std::uint64_t>(st.st_size);
  o["mtime"] = time_ms(st.st_mtim);
  o["atime"] = time_ms(st.st_atim);
  // struct stat holds no creation time on Linux, so the key is there for the page but null.
  o["birthtime"] = nullptr;
  // Judged from the mode bits alone, not from what this process may do: 0444 is read-only, 0644 is
  // not, whoever owns the file.
  o["readonly"] = (st.st_mode & 0222) == 0;
  // The full mode with the file type in it, not just the permissions: a regular file with 0644
  // gives 0100644, which is 33188.
  o["mode"] = static_cast<std::uint32_t>(st.st_mode);
  return CommandResult::success(o);
}

CommandResult make_directory(const fs::path& p, const std::string& shown, const Json& raw) {
  std::error_code ec;
  // The switch is accepted both at the top level of the arguments and inside "options"; either one
  // is enough.
  bool recursive = flag(raw, "", "recursive", false) || flag(raw, "options", "recursive", false);
  if (recursive) {
    fs::create_directories(p, ec);
  } else {
    fs::create_directory(p, ec);
    // A folder that is already there counts as success. This test makes sure that something else
    // of that name, such as a file, is reported and not taken for the folder.
    if (!ec && !fs::is_directory(p)) ec = std::make_error_code(std::errc::not_a_directory);
  }
  if (ec) return fail(fmt::format("failed to create directory {}: {}", shown, ec.message()));
  return CommandResult::success(nullptr);
}

// The entries of a folder. A name that is not UTF-8 is left out (with a log line of how many):
// the page would get it with U+FFFD in place of its bytes, a name that opens nothing.
CommandResult list_directory(const fs::path& p, const std::string& shown) {
  std::error_code ec;
  OJson list = OJson::array();
  std::size_t not_utf8 = 0;
  // The error code is tested before the iterator, and increment(ec) is used because ++ would
  // throw. A failure to open the folder or to step on ends the loop and fails the whole command,
  // so the page gets no partial list.
  for (fs::directory_iterator it(p, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (!is_valid_utf8(name)) {
      ++not_utf8;
      continue;
    }
    OJson e = OJson::object();
    e["name"] = std::move(name);
    // A code of its own for the entry: one that vanishes during the listing merely gets false
    // flags, and the loop's `ec` stays untouched.
    std::error_code e2;
    // The first two questions follow a link and the third does not, so a link to a folder is both
    // isDirectory and isSymlink.
    e["isDirectory"] = it->is_directory(e2);
    e["isFile"] = it->is_regular_file(e2);
    e["isSymlink"] = it->is_symlink(e2);
    list.push_back(std::move(e));
  }
  if (ec) return fail(fmt::format("failed to read directory {}: {}", shown, ec.message()));
  if (not_utf8) QLOG_WARN("目录 {} 中有 {} 个名称不是 UTF-8 的条目，未列给页面", shown, not_utf8);
  return CommandResult::success(list);
}

// "write_file" (bytes) and "write_text_file" (a text): a whole new file through the replacing
// write, or appended to.
CommandResult write_whole_file(const std::string& data, const Json& raw, const fs::path& p,
                               const std::string& shown) {
  std::error_code ec;
  const bool append = flag(raw, "options", "append", false);
  // Creating is the default here: without options a missing file is made and an existing one
  // replaced.
  const bool create = flag(raw, "options", "create", true);
  Outcome<void> wrote;
  if (append) {
    wrote = append_file(p, data, create);
  } else if (!create && !fs::exists(p, ec)) {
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
  // symlink_status does not follow links, so a dangling one can be removed. The test is needed
  // because fs::remove and fs::remove_all treat a missing path as no error.
  if (!fs::exists(fs::symlink_status(p, ec)))
    return fail(fmt::format("failed to remove {}: {}", shown, errno_text(ENOENT)));
  // Without `recursive` a file, a link or an empty folder goes and a filled folder fails.
  // remove_all deletes links themselves and not what they point to.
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
  // Off by default, unlike the whole-file writes: opening a missing file fails unless the page
  // asks for creation.
  const bool create = flag(raw, "options", "create", false);
  const bool create_new = flag(raw, "options", "createNew", false);
  int flags = O_CLOEXEC;
  const bool writes = write || append;
  // `append` implies writing even when `write` is not given. With no option set the file is opened
  // for reading.
  flags |= writes ? (read ? O_RDWR : O_WRONLY) : O_RDONLY;
  if (append) flags |= O_APPEND;
  // Truncating and creating count only with write access; O_TRUNC on a read-only open has no
  // defined effect.
  if (truncate && writes) flags |= O_TRUNC;
  // createNew wins over create: O_EXCL makes the open fail when the name exists.
  if (create_new && writes)
    flags |= O_CREAT | O_EXCL;
  else if (create && writes)
    flags |= O_CREAT;
  // O_NONBLOCK serves the open alone; open_file clears it once the file has proved to be a regular
  // one.
  return flags | O_NONBLOCK | O_NOCTTY;
}

}  // namespace

CommandResult WorkerPlugins::next_line(std::uint32_t rid) {
  // Held through the read, since `r` refers into the table and a close from another call would
  // destroy the stream in use.
  std::lock_guard lock(mutex_);
  auto it = resources_.find(rid);
  if (it == resources_.end()) return fail(fmt::format("resource id {} is invalid", rid));
  Resource& r = *it->second;
  if (!r.lines) return fail(fmt::format("resource id {} is not a line reader", rid));
  std::string line;
  OJson out = OJson::object();
  // A last line without a newline is still answered as a line; the end shows on the call after it.
  // "a\nb" gives "a", then "b", then done.
  if (std::getline(*r.lines, line)) {
    // The stream is binary and getline takes off only "\n", so the "\r" of a CRLF ending is
    // removed here.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    out["line"] = line;
    out["done"] = false;
  } else {
    out["line"] = nullptr;
    out["done"] = true;
    // The reader closes itself at the end, so the id is invalid from then on, also for "resources
    // close". `r` must not be used after this.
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
  // `fd` has to stay open until the stream has been built, because the stream is opened by way of
  // that descriptor.
  r->lines = std::make_unique<std::ifstream>(fd->proc_path(), std::ios::binary);
  // Saved at once, before another call can overwrite it. A stream failure that leaves errno at 0
  // is worded as ENOENT.
  const int err = errno;
  if (!*r->lines)
    return fail(fmt::format("failed to open file {}: {}", shown, errno_text(err ? err : ENOENT)));
  return add_resource(std::move(r));
}

CommandResult WorkerPlugins::write_opened(const Args& a) {
  const std::uint32_t rid = rid_arg(a);
  {
    // A bad id is reported before a possibly large "data" is decoded. The block ends the lock
    // because write_resource takes it itself; it also looks the id up again, as the resource may
    // have been closed in between.
    std::lock_guard lock(mutex_);
    if (!resources_.count(rid)) return fail(fmt::format("resource id {} is invalid", rid));
  }
  return write_resource(rid, *read_bytes(a, "data"));
}

CommandResult WorkerPlugins::rename_path(const Args& a, const fs::path& from,
                                         const std::string& shown) {
  // The command's row checked only "oldPath"; the target needs its own pass through the scope.
  auto to = scoped_path(a, "newPath");
  if (!to) return fail(to.error);
  // Both ends are guarded: the first check keeps a root from being moved away, the second from
  // being replaced by what is moved onto it.
  if (auto kept = keeps_root(from, shown, "rename"); !kept) return fail(kept.error);
  if (auto kept = keeps_root(*to, a.text("newPath"), "rename onto"); !kept) return fail(kept.error);
  std::error_code ec;
  // An existing target file is replaced. Nothing is copied, so a move to another file system
  // fails.
  fs::rename(from, *to, ec);
  if (ec)
    return fail(
        fmt::format("failed to rename {} to {}: {}", shown, a.text("newPath"), ec.message()));
  return CommandResult::success(nullptr);
}

CommandResult WorkerPlugins::close_resource(std::uint32_t rid) {
  std::lock_guard lock(mutex_);
  // Erasing destroys the resource with what it holds. An id no longer in the table, closed before
  // or dropped by next_line at the end of its lines, is an error.
  if (resources_.erase(rid) == 0) return fail(fmt::format("resource id {} is invalid", rid));
  return CommandResult::success(nullptr);
}

CommandResult WorkerPlugins::open_file(const fs::path& p, const std::string& shown, int flags) {
  // Whether this call made the file is known (a failed download removes only a file that was
  // made for it).
  bool created = false;
  HeldFd fd;
  // A plain create does not tell whether the file was there. It is therefore tried with O_EXCL
  // first: success means this call made the file, and EEXIST leads to a second, ordinary open.
  // Other errors are final.
  if ((flags & O_CREAT) && !(flags & O_EXCL)) {
    fd.reset(::open(p.c_str(), flags | O_EXCL, 0644));
    if (fd)
      created = true;
    else if (errno != EEXIST)
      return fail(fmt::format("failed to open file {}: {}", shown, errno_text(errno)));
  }
  if (!fd) {
    fd.reset(::open(p.c_str(), flags, 0644));
    if (!fd) return fail(fmt::format("failed to open file {}: {}", shown, errno_text(errno)));
    // Reached with O_EXCL only when the caller asked for it, and then a successful open is itself
    // the proof that the file is new.
    created = (flags & O_EXCL) != 0;
  }
  struct stat st {};
  // The non-blocking open lets a FIFO or a device get this far; it is turned away before it
  // becomes a resource.
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
    return fail(fmt::format("failed to open file {}: not a regular file", shown));
  ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
  auto r = std::make_unique<Resource>();
  r->fd = std::move(fd);
  r->path = p;
  r->created = created;
  return add_resource(std::move(r));
}

CommandResult WorkerPlugins::write_resource(std::uint32_t rid, std::string_view data,
                                            std::optional<std::uint64_t> offset) {
  // Both size limits are tested before the lock is taken, so an oversized piece does not hold up
  // other calls.
  if (data.size() > kMaxWritePieceBytes) return fail(piece_too_large_text());
  // The offset is compared first so that the subtraction cannot wrap, which adding the two sizes
  // could. With a limit of 100 and an offset of 90, 10 bytes pass and 11 are refused.
  if (offset && (*offset > kMaxOffsetFileBytes || data.size() > kMaxOffsetFileBytes - *offset))
    return fail(fmt::format("failed to write: a file written at offsets may hold at most {} MiB",
                            kMaxOffsetFileBytes >> 20));
  std::lock_guard lock(mutex_);
  auto it = resources_.find(rid);
  if (it == resources_.end()) return fail(fmt::format("resource id {} is invalid", rid));
  const int fd = it->second->fd.get();
  // A line reader sits in the same table but has no descriptor set, so its id is valid and still
  // not writable.
  if (fd < 0) return fail(fmt::format("resource id {} is not a file", rid));
  // Without an offset the data goes to the file's current position, one piece after another. The
  // pwrite below does not move that position, so the two ways do not disturb each other.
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
  while (!data.empty()) {
    // pwrite may take only part of the data, so the rest is tried again further on; after an
    // interrupting signal the same piece is repeated.
    ssize_t n = ::pwrite(fd, data.data(), data.size(), at);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(fmt::format("failed to write: {}", errno_text(errno)));
    }
    data.remove_prefix(static_cast<size_t>(n));
    at += n;
  }
  // The number of bytes written, by how far `at` has moved; empty data gives 0.
  return CommandResult::success(static_cast<std::uint64_t>(at) - *offset);
}

namespace {

// A path as the page writes it: lexically normal, without a trailing "/", "." for nothing.
std::string normal_text(const fs::path& p) {
  // Works on the text alone: links are not resolved and the path need not exist. "a/b/../c/"
  // becomes "a/c", and "/" stays because the loop keeps the last character.
  std::string s = p.lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s.empty() ? std::string(".") : s;
}

// The "paths" argument joined; made absolute from the working folder with `absolute`.
CommandResult join_paths(const Args& a, bool absolute) {
  fs::path out;
  // /= starts afresh at an absolute part: "/a", "b", "/c" gives "/c", while "/a", "b", "../c" ends
  // up as "/a/c" after normalizing.
  for (const auto& part : a.text_list("paths")) out /= part;
  if (absolute && !out.is_absolute()) {
    std::error_code ec;
    out = fs::current_path(ec) / out;
  }
  return CommandResult::success(normal_text(out));
}

// A "path" command on the page's text `raw`, answered from its normal form.
void add_path_text_row(PluginRegistry& r, std::string command,
                       CommandResult (*body)(const Args&, const std::string& raw,
                                             const fs::path& clean)) {
  // `body` is a plain function pointer, so only lambdas without captures fit. It gets the raw text
  // for messages next to the normal form to work on.
  r.add("path", std::move(command), PluginThread::Worker, [body](PluginHost&, const Args& a) {
    const std::string raw = a.text("path");
    return body(a, raw, fs::path(normal_text(fs::path(raw))));
  });
}

namespace {

// The downloads folder, made when it is missing (a home without ~/Downloads) as a user's folder is
// made: 0755 (less what the umask takes), with its parents. Only where the page's file access holds
// it: a downloads folder left out of it (one where programs are found, say) is not made.
Outcome<void> make_downloads_folder(const PluginEnv& env, const fs::path& folder) {
  std::error_code ec;
  // A link to a folder counts as one too, so nothing is made over it. Without a scope nothing may
  // be created at all.
  if (fs::is_directory(folder, ec) || !env.fs_scope) return Outcome<void>::ok();
  auto norm = normalize_scope_path(folder);
  // A folder outside the scope is not an error: "resolve_directory" still answers its path, it
  // just is not made.
  if (!norm || !env.fs_scope->is_allowed(*norm)) return Outcome<void>::ok();
  // Something else of that name (a file, a link leading nowhere) stays; mkdir's own word for it.
  const int err = fs::exists(fs::symlink_status(folder, ec))       ? EEXIST
                  : g_mkdir_with_parents(norm->c_str(), 0755) != 0 ? errno
                                                                   : 0;
  if (err)
    return Outcome<void>::fail(
        fmt::format("failed to create directory {}: {}", folder.string(), errno_text(err)));
  QLOG_INFO("下载文件夹不存在，已新建: {}", folder.string());
  return Outcome<void>::ok();
}

}  // namespace

void register_path_plugin(PluginRegistry& r) {
  r.add("path", "resolve_directory", PluginThread::Worker, [](PluginHost& h, const Args& a) {
    std::string dir = a.text("directory");
    auto base = base_directory(h.worker->env(), dir);
    if (!base) return fail(fmt::format("unknown base directory: {}", dir));
    // Only this folder is made on demand; the other bases are answered whether they exist or not.
    if (dir == "Download")
      if (auto made = make_downloads_folder(h.worker->env(), *base); !made) return fail(made.error);
    fs::path out = *base;
    if (auto rel = a.optional_text("path"); rel && !rel->empty()) {
      fs::path rp(*rel);
      // Appending an absolute path would throw the base away and answer the path itself.
      if (rp.is_absolute()) return fail(fmt::format("path must be relative: {}", *rel));
      out /= rp;
    }
    // Only an answer in text: ".." may lead out of the base, and the scope is checked when an "fs"
    // command is given the path. A trailing "/" is kept here, unlike in the other "path" commands.
    return CommandResult::success(out.lexically_normal().string());
  });
  r.add("path", "join", PluginThread::Worker,
        [](PluginHost&, const Args& a) { return join_paths(a, false); });
  r.add("path", "resolve", PluginThread::Worker,
        [](PluginHost&, const Args& a) { return join_paths(a, true); });
  add_path_text_row(r, "normalize", [](const Args&, const std::string& raw, const fs::path&) {
    return CommandResult::success(normal_text(fs::path(raw)));
  });
  add_path_text_row(r, "is_absolute", [](const Args&, const std::string& raw, const fs::path&) {
    return CommandResult::success(fs::path(raw).is_absolute());
  });
  add_path_text_row(r, "dirname", [](const Args&, const std::string& raw, const fs::path& clean) {
    // A bare name such as "a.txt" has no parent. The root needs the second test, since its
    // parent_path is the root again; "/a" gives "/".
    if (!clean.has_parent_path() || clean == clean.root_path())
      return fail(fmt::format("path has no parent: {}", raw));
    return CommandResult::success(clean.parent_path().string());
  });
  add_path_text_row(r, "basename",
                    [](const Args& a, const std::string& raw, const fs::path& clean) {
                      std::string name = clean.filename().string();
                      if (name.empty() || clean == clean.root_path())
                        return fail(fmt::format("path has no file name: {}", raw));
                      // The ending is compared as plain text, dot included: "a.txt" with ".txt"
                      // gives "a", with "txt" it gives "a.". The name must be longer than the
                      // ending, so ".txt" with ".txt" stays whole and is not emptied.
                      if (auto ext = a.optional_text("ext");
                          ext && !ext->empty() && name.size() > ext->size() &&
                          name.compare(name.size() - ext->size(), ext->size(), *ext) == 0)
                        name.resize(name.size() - ext->size());
                      return CommandResult::success(name);
                    });
  add_path_text_row(r, "extname", [](const Args&, const std::string& raw, const fs::path& clean) {
    std::string ext = clean.extension().string();
    // Covers no extension and a lone dot: ".profile" and "a." both fail. The answer comes without
    // the dot and is the last one only, "gz" for "a.tar.gz".
    if (ext.size() < 2) return fail(fmt::format("path has no extension: {}", raw));
    return CommandResult::success(ext.substr(1));
  });
}

}  // namespace

void register_fs_plugins(PluginRegistry& r) {
  // A command on the scoped path of the argument `key`, shown in its failures as the page gave it.
  using ScopedBody = std::function<CommandResult(WorkerPlugins&, const Args&, const fs::path&,
                                                 const std::string& shown)>;
  // Puts the scope check in front of each path command, so a body sees only an allowed, normalized
  // path. `r` is used during registration alone, but the stored handler outlives this function and
  // therefore owns `key` and `body`.
  const auto scoped = [&r](std::string command, std::string key, ScopedBody body) {
    r.add("fs", std::move(command), PluginThread::Worker,
          [key = std::move(key), body = std::move(body)](PluginHost& h, const Args& a) {
            WorkerPlugins& w = *h.worker;
            auto p = w.scoped_path(a, key);
            if (!p) return fail(p.error);
            const std::string shown = a.text(key);
            return body(w, a, *p, shown);
          });
  };

  // This row and the next one go by resource id and need no path check: the path passed the scope
  // when the resource was opened.
  r.add("fs", "write", PluginThread::Worker,
        [](PluginHost& h, const Args& a) { return h.worker->write_opened(a); });
  r.add("fs", "read_text_file_lines_next", PluginThread::Worker,
        [](PluginHost& h, const Args& a) { return h.worker->next_line(rid_arg(a)); });
  scoped("exists", "path", [](WorkerPlugins&, const Args&, const fs::path& p, const std::string&) {
    std::error_code ec;
    // Follows links, so a dangling one answers false, as does a lookup that fails. A path outside
    // the scope is a failure, not false.
    return CommandResult::success(fs::exists(p, ec));
  });
  scoped("stat", "path",
         [](WorkerPlugins&, const Args&, const fs::path& p, const std::string& shown) {
           return stat_path(p, shown);
         });
  scoped("mkdir", "path",
         [](WorkerPlugins&, const Args& a, const fs::path& p, const std::string& shown) {
           return make_directory(p, shown, a.object());
         });
  scoped("read_dir", "path",
         [](WorkerPlugins&, const Args&, const fs::path& p, const std::string& shown) {
           return list_directory(p, shown);
         });
  scoped("read_file", "path",
         [](WorkerPlugins&, const Args&, const fs::path& p, const std::string& shown) {
           auto data = read_whole(p);
           if (!data) return fail(fmt::format("failed to open file {}: {}", shown, data.error));
           // The page gets one number for each byte here, whereas "read_text_file" hands over the
           // same contents as one string.
           return CommandResult::success(bytes_json(*data));
         });
  scoped("read_text_file", "path",
         [](WorkerPlugins&, const Args&, const fs::path& p, const std::string& shown) {
           auto data = read_whole(p);
           if (!data) return fail(fmt::format("failed to open file {}: {}", shown, data.error));
           return CommandResult::success(std::move(*data));
         });
  scoped("read_text_file_lines", "path",
         [](WorkerPlugins& w, const Args&, const fs::path& p, const std::string& shown) {
           return w.open_lines(p, shown);
         });
  scoped("write_file", "path",
         [](WorkerPlugins&, const Args& a, const fs::path& p, const std::string& shown) {
           // The data is read before the file is touched, so a malformed "data" argument throws
           // and leaves the file as it was.
           return write_whole_file(*read_bytes(a, "data"), a.object(), p, shown);
         });
  scoped("write_text_file", "path",
         [](WorkerPlugins&, const Args& a, const fs::path& p, const std::string& shown) {
           return write_whole_file(a.text("data"), a.object(), p, shown);
         });
  scoped("remove", "path",
         [](WorkerPlugins& w, const Args& a, const fs::path& p, const std::string& shown) {
           // Comes first because a recursive removal of a folder above a root would take the root
           // with it.
           if (auto kept = w.keeps_root(p, shown, "remove"); !kept) return fail(kept.error);
           return remove_path(p, shown, a.object());
         });
  scoped("rename", "oldPath",
         [](WorkerPlugins& w, const Args& a, const fs::path& p, const std::string& shown) {
           return w.rename_path(a, p, shown);
         });
  scoped("open", "path",
         [](WorkerPlugins& w, const Args& a, const fs::path& p, const std::string& shown) {
           return w.open_file(p, shown, open_flags(a.object()));
         });

  r.add("resources", "close", PluginThread::Worker,
        [](PluginHost& h, const Args& a) { return h.worker->close_resource(rid_arg(a)); });

  register_path_plugin(r);
}

}  // namespace quorix::shell
