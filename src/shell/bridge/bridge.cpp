/*
 * Checks what the page sends to the shell and runs queued jobs on one worker thread. A page
 * message passes limits on kind and length, then parsing, the launch token, the page's origin and
 * the shape of its fields; plugin calls also need a granted permission. Writes arrive as POST
 * requests and pass the same token and origin checks before their URL is parsed. Replies go back
 * as compact JSON holding either a value or an error. The worker takes jobs in the order they were
 * posted, one at a time.
 */
#include "shell/bridge/bridge.h"

#include <sys/random.h>

#include <cerrno>
#include <fstream>
#include <stdexcept>

#include <fmt/format.h>

#include "lib/log.h"

namespace quorix::shell {

std::string app_url(std::string_view path) {
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  return fmt::format("{}://{}/{}", kAppScheme, kAppHost, path);
}

bool is_app_origin(std::string_view uri) {
  const std::string prefix = fmt::format("{}://{}", kAppScheme, kAppHost);
  if (uri.substr(0, prefix.size()) != prefix) return false;
  uri.remove_prefix(prefix.size());
  // The prefix must end where the host ends; otherwise a longer host name that merely starts with
  // kAppHost, or one followed by a port, would pass.
  return uri.empty() || uri.front() == '/' || uri.front() == '?' || uri.front() == '#';
}

Outcome<void> check_plugin_permission(const PermissionSet& set, std::string_view window,
                                      std::string_view plugin, std::string_view command) {
  if (set.applies_to(window) && set.is_granted(plugin, command)) return Outcome<void>::ok();
  return Outcome<void>::fail(
      fmt::format("{}.{} not allowed on window {}", plugin, command, window));
}

std::string piece_too_large_text(std::size_t limit) {
  // The shift gives whole MiB, rounded down: 8388608 bytes reads as 8.
  return fmt::format("failed to write: one piece may hold at most {} MiB", limit >> 20);
}

namespace {

// Compares without stopping at the first difference.
bool same_secret(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  // Differing bits pile up in diff, so the loop visits every byte whatever the outcome. Only
  // unequal lengths return early.
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

// The pointer leads into `m` itself, so it holds only while that message lives unchanged; callers
// copy the text out.
const std::string* string_field(const Json& m, const char* key) {
  auto it = m.find(key);
  if (it == m.end() || !it->is_string()) return nullptr;
  return it->get_ptr<const std::string*>();
}

}  // namespace

Outcome<Json> parse_bridge_text(std::string_view text) {
  bool too_deep = false;
  auto parsed = parse_call_text(text, &too_deep);
  if (parsed) return parsed;
  return Outcome<Json>::fail(too_deep ? std::string(kTooDeepText)
                                      : fmt::format("{} ({})", kNotJsonText, parsed.error));
}

// Token and origin come before the other fields, so a sender failing either gets the same refusal
// text and learns nothing about the message's shape. The message is taken by value so that its
// args can be moved out at the end.
Outcome<BridgeCall> accept_bridge_message(Json message, std::string_view token,
                                          std::string_view view_uri) {
  using R = Outcome<BridgeCall>;
  const R refused = R::fail(std::string(kRefusedText));
  const R malformed = R::fail("malformed bridge message");
  if (!message.is_object()) return refused;
  const std::string* t = string_field(message, "token");
  if (!t || token.empty() || !same_secret(*t, token)) return refused;
  if (!is_app_origin(view_uri)) return refused;

  BridgeCall call;
  const std::string* kind = string_field(message, "kind");
  const std::string* cmd = string_field(message, "cmd");
  if (!kind || !cmd) return malformed;
  call.command = *cmd;
  if (*kind == "invoke") {
    call.kind = BridgeCall::Kind::Invoke;
  } else if (*kind == "plugin") {
    const std::string* plugin = string_field(message, "plugin");
    if (!plugin) return malformed;
    call.kind = BridgeCall::Kind::Plugin;
    call.plugin = *plugin;
  } else {
    return malformed;
  }
  const std::string* page = string_field(message, "page");
  if (!page || page->size() < kMinPageTag || page->size() > kMaxPageTag ||
      page->find_first_not_of("0123456789abcdef") != std::string::npos)
    return malformed;
  call.page = *page;
  auto id = message.find("id");
  if (id == message.end() || !id->is_number_integer()) return malformed;
  // A negative id is not assigned, and zero or anything above kMaxCallId is refused below. A
  // number written with a fraction, such as 1.0, has already failed the integer test.
  if (id->is_number_unsigned())
    call.id = id->get<std::uint64_t>();
  else if (const auto signed_id = id->get<std::int64_t>(); signed_id > 0)
    call.id = static_cast<std::uint64_t>(signed_id);
  if (call.id == 0 || call.id > kMaxCallId) return malformed;
  // Null args count as absent and leave call.args as it was constructed.
  if (auto it = message.find("args"); it != message.end() && !it->is_null())
    call.args = std::move(*it);
  return R::ok(std::move(call));
}

std::string bridge_message_too_long_text() {
  return fmt::format("bridge message longer than {} characters", kMaxBridgeMessageUnits);
}

Outcome<BridgeCall> read_page_message(const PageMessage& m, std::string_view token,
                                      std::string_view view_uri, const PermissionSet& permissions) {
  using R = Outcome<BridgeCall>;
  auto refused = [](std::string why) {
    QLOG_WARN("拒绝页面调用: {}", why);
    return R::fail(std::move(why));
  };
  if (!m.is_text) return refused(fmt::format("{} (not a text)", kNotJsonText));
  // Measured before m.text() is called, so an overlong message is refused without its text being
  // fetched.
  if (m.units > kMaxBridgeMessageUnits) return refused(bridge_message_too_long_text());
  auto parsed = parse_bridge_text(m.text ? m.text() : std::string());
  if (!parsed) return refused(parsed.error);
  auto call = accept_bridge_message(std::move(*parsed), token, view_uri);
  if (!call) return refused(call.error);
  // Only plugin calls are checked against the permission set here; an invoke call passes on with
  // its command name unchecked.
  if (call->kind == BridgeCall::Kind::Plugin) {
    if (auto granted =
            check_plugin_permission(permissions, kMainLabel, call->plugin, call->command);
        !granted) {
      QLOG_WARN("拒绝插件调用: {}", granted.error);
      return R::fail(granted.error);
    }
  }
  return call;
}

namespace {

// A decimal number of at most `max`, digits only.
std::optional<std::uint64_t> decimal(std::string_view digits, std::uint64_t max) {
  // Nineteen digits reach at most 9999999999999999999, which still fits in 64 bits, so the sum
  // below cannot overflow before it is compared with max.
  if (digits.empty() || digits.size() > 19) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (n > max) return std::nullopt;
  return n;
}

}  // namespace

// Takes exactly "?rid=N" or "?rid=N&offset=M" after the write path. With "?rid=7&offset=1024",
// rid_text is "7" and the rest "&offset=1024", giving rid 7 and offset 1024. Without the second
// part w.offset is left unset.
Outcome<BridgeWrite> accept_bridge_write(std::string_view method, std::string_view uri,
                                         const char* token_header, std::string_view token,
                                         std::string_view view_uri) {
  using R = Outcome<BridgeWrite>;
  const R refused = R::fail(std::string(kRefusedText));
  const R malformed = R::fail("malformed bridge write");
  if (!token_header || token.empty() || !same_secret(token_header, token)) return refused;
  if (!is_app_origin(view_uri)) return refused;
  const std::string prefix = app_url(kWritePath) + "?rid=";
  if (method != "POST" || uri.substr(0, prefix.size()) != prefix) return malformed;
  std::string_view query = uri.substr(prefix.size());
  std::string_view rid_text = query.substr(0, query.find('&'));
  BridgeWrite w;
  auto rid = decimal(rid_text, UINT32_MAX);
  if (!rid) return malformed;
  w.rid = static_cast<std::uint32_t>(*rid);
  // A shorter rid_text means an '&' followed it. A bare "&", another parameter name or anything
  // after the offset's digits makes the whole write malformed.
  if (rid_text.size() < query.size()) {
    constexpr std::string_view kOffset = "&offset=";
    std::string_view rest = query.substr(rid_text.size());
    if (rest.substr(0, kOffset.size()) != kOffset) return malformed;
    w.offset = decimal(rest.substr(kOffset.size()), INT64_MAX);
    if (!w.offset) return malformed;
  }
  return R::ok(w);
}

std::string make_launch_token() {
  unsigned char buf[32];
  size_t got = 0;
  // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop goes
  // on until the buffer is full. Any other error throws: no token is made from partly filled
  // bytes.
  while (got < sizeof buf) {
    ssize_t n = ::getrandom(buf + got, sizeof buf - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error("no random source for the bridge token");
    }
    got += static_cast<size_t>(n);
  }
  std::string out;
  // Two digits per byte, zero-padded (10 becomes "0a"), so the token always has 64 characters.
  for (unsigned char c : buf) out += fmt::format("{:02x}", c);
  return out;
}

std::string reply_text(const CommandResult& r) {
  OJson o = OJson::object();
  o["ok"] = r.ok;
  if (r.ok)
    o["value"] = r.value;
  else
    o["error"] = r.error;
  return dump_compact(o);
}

// The thread may enter loop() before the constructor returns, so every member the loop uses must
// be initialised before thread_.
SerialWorker::SerialWorker() : thread_([this] { loop(); }) {}

// Jobs already queued still run before the join returns, because the loop ends only on an empty
// queue. The destructor must not run on the worker itself, which cannot join its own thread.
SerialWorker::~SerialWorker() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

void SerialWorker::post(std::function<void()> job) {
  {
    std::lock_guard lock(mutex_);
    jobs_.push_back(std::move(job));
  }
  cv_.notify_one();
}

// Returns once the queue is empty and no job is running. A job must not call it: running_ counts
// that job, so it would wait for itself forever.
void SerialWorker::drain() {
  std::unique_lock lock(mutex_);
  idle_.wait(lock, [&] { return jobs_.empty() && running_ == 0; });
}

void SerialWorker::loop() {
  std::unique_lock lock(mutex_);
  for (;;) {
    cv_.wait(lock, [&] { return stop_ || !jobs_.empty(); });
    if (jobs_.empty()) return;  // stopping and nothing left
    auto job = std::move(jobs_.front());
    jobs_.pop_front();
    // Raised before the lock is released; otherwise drain() could see an empty queue and zero
    // running while the last job had yet to start.
    ++running_;
    // The job runs without the lock, so other threads can post meanwhile and the job itself may
    // post more.
    lock.unlock();
    try {
      job();
    } catch (...) {
      // A job answers its own call; nothing may take the worker down.
    }
    lock.lock();
    --running_;
    if (jobs_.empty() && running_ == 0) idle_.notify_all();
  }
}

}  // namespace quorix::shell
