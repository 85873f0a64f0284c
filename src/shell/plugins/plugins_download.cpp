// The download plug-in: "fs.download" fetches a media file into a file the page opened, on a
// thread of its own, and "fs.cancel_download" ends one by its id.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include <fmt/format.h>

#include "base/glib_ref.h"
#include "base/unique_fd.h"
#include "lib/log.h"
#include "shell/plugins/fd_io.h"
#include "shell/plugins/media_download.h"
#include "shell/plugins/plugins.h"

namespace quorix::shell {

namespace fs = std::filesystem;

WorkerPlugins::Downloads::~Downloads() {
  std::unique_lock lock(mutex);
  for (GCancellable* c : all) g_cancellable_cancel(c);
  ended.wait(lock, [&] { return all.empty(); });
}

namespace {

CommandResult fail(std::string text) { return CommandResult::failure(std::move(text)); }

// A whole number of milliseconds from 0 to a day; absent: zero.
std::chrono::milliseconds millis_arg(const Json& args, const char* key) {
  auto it = args.find(key);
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
  for (char ch : id)
    if (!g_ascii_isalnum(ch) && ch != '_' && ch != '-') return false;
  return true;
}

// What "fs.download" was asked: the file, the address, the id and the limits.
struct DownloadAsk {
  std::uint32_t rid = 0;
  std::string url, id;
  std::chrono::milliseconds idle{0}, whole{0};
};

DownloadAsk read_download_ask(const Args& a) {
  DownloadAsk ask;
  ask.rid = rid_arg(a);
  ask.url = a.text("url");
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
  struct stat mine {
  }, there{};
  if (::fstat(fd, &mine) == 0 && ::stat(opened.c_str(), &there) == 0 &&
      mine.st_dev == there.st_dev && mine.st_ino == there.st_ino)
    ::unlink(opened.c_str());
}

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

void WorkerPlugins::download(Json args, std::function<void(CommandResult)> reply) {
  constexpr std::string_view kCommand = "download";
  DownloadAsk ask;
  HeldFd fd;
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
    if (!it->second->fd) {
      reply(fail(fmt::format("resource id {} is not a file", ask.rid)));
      return;
    }
    // The download writes through a descriptor of its own: closing the resource early cannot
    // make it write into whatever file takes the number next.
    fd.reset(::fcntl(it->second->fd.get(), F_DUPFD_CLOEXEC, 0));
    if (!fd) {
      reply(fail(fmt::format("failed to write: {}", errno_text(errno))));
      return;
    }
    if (it->second->created) opened = it->second->path;
  } catch (const ArgError& e) {
    reply(fail(invalid_args_text(e.key(), kCommand, e.reason())));
    return;
  }

  auto cancel = adopt_gref(g_cancellable_new());
  {
    std::lock_guard lock(downloads_->mutex);
    if (!ask.id.empty() && !downloads_->named.emplace(ask.id, cancel.get()).second) {
      reply(fail(fmt::format("download id {} is in use", ask.id)));
      return;
    }
    downloads_->all.insert(cancel.get());
  }
  MediaDownloadOptions options = download_options(ask.idle, ask.whole, ask.id, cancel.get());
  Downloads* downloads = downloads_.get();
  std::thread([downloads, url = std::move(ask.url), id = std::move(ask.id), fd = std::move(fd),
               opened = std::move(opened), options = std::move(options), cancel = std::move(cancel),
               reply = std::move(reply), unconfirmed = env_.is_unconfirmed_base]() mutable {
    MediaDownloadResult r = download_media(url, fd.get(), options);
    // An address of the saved base the user has not trusted yet: the refusal says so.
    if (!r.ok && r.error == fmt::format("{}url", kMediaErrorPrefix) && unconfirmed &&
        unconfirmed(url))
      r.error = std::string(kUntrustedBaseError);
    if (!r.ok && !opened.empty()) remove_made_file(fd.get(), opened);
    fd.reset();
    // The id is free again once the answer is out: the page may start the next one under it.
    if (!id.empty()) {
      std::lock_guard lock(downloads->mutex);
      downloads->named.erase(id);
    }
    reply(download_answer(r));
    std::lock_guard lock(downloads->mutex);
    downloads->all.erase(cancel.get());
    cancel.reset();
    downloads->ended.notify_all();
  }).detach();
}

MediaDownloadOptions WorkerPlugins::download_options(std::chrono::milliseconds idle,
                                                     std::chrono::milliseconds whole,
                                                     const std::string& id, GCancellable* cancel) {
  MediaDownloadOptions options;
  // Every download has limits: a caller that names none gets the defaults.
  options.idle = idle.count() > 0 ? idle : kDefaultMediaIdle;
  options.whole = whole;
  options.scale_whole_to_size = whole.count() == 0;
  if (env_.local_origin) options.local_origin = env_.local_origin();
  options.cancel = cancel;
  options.user_agent = media_user_agent(env_.config ? env_.config->version : "");
  if (!id.empty() && env_.events) {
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

void register_download_plugins(PluginRegistry& r) {
  // A download runs on a thread of its own and answers when it ended; it is started on the
  // worker, in order with the "fs.open" that gave its file.
  r.add_started("fs", "download", [](PluginHost& h, Json args, ReplyFn reply) {
    h.worker->download(std::move(args), std::move(reply));
  });
  r.add("fs", "cancel_download", PluginThread::Worker, [](PluginHost& h, const Args& a) {
    const std::string id = a.text("id");
    WorkerPlugins::Downloads& downloads = *h.worker->downloads_;
    std::lock_guard lock(downloads.mutex);
    auto it = downloads.named.find(id);
    if (it != downloads.named.end()) g_cancellable_cancel(it->second);
    return CommandResult::success(it != downloads.named.end());
  });
}

}  // namespace quorix::shell
