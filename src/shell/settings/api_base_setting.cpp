/*
 * Decides which API base the program uses and keeps the user's saved one in a file of the state
 * folder, together with the answer they gave about trusting it. The constructor loads that file
 * once; from then on the answers come from the fields, and a change is written to disk first and
 * copied into the fields only when the write succeeded. Public methods take the mutex and hand
 * over to the `_locked` ones, which expect it to be held already. The two small classes at the end
 * keep no file: they decide whether a trust question may go up, and whether a recent click backs
 * it.
 */
#include "shell/settings/api_base_setting.h"

#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/text.h"
#include "lib/log.h"
#include "platform/net_address.h"
#include "platform/own_files.h"

namespace quorix::shell {

namespace {

constexpr std::size_t kMaxFileBytes = 4096;

// An empty origin means that nothing usable is saved. Each failure of read_saved returns this
// default, so a damaged file and a missing one leave the setting in the same state.
struct SavedFile {
  std::string origin;
  BaseTrust trust = BaseTrust::unasked;
};

// What the file says of a local origin: "trusted" true or false; anything else is no answer.
BaseTrust trust_in(const nlohmann::json& doc, const std::string& origin) {
  const auto it = doc.find("trusted");
  // A flag beside a public origin is dropped, so trust_ can differ from unasked only for a local
  // base. The string "true" is not a boolean and also counts as unasked.
  if (it == doc.end() || !it->is_boolean() || !api_base_is_local(origin)) return BaseTrust::unasked;
  return it->get<bool>() ? BaseTrust::trusted : BaseTrust::declined;
}

// The saved file's text: nullopt when none is saved, or (with its log line) when the state folder
// or the file is refused: not this user's own, writable by others, or a link.
std::optional<std::string> read_saved_text(const std::filesystem::path& file) {
  auto folder = platform::OwnFolder::find(file.parent_path());
  if (!folder) {
    QLOG_WARN("读取保存的云端地址失败: {}", folder.error);
    return std::nullopt;
  }
  // The lookup has two layers: an error was handled above, while success without a folder just
  // means nothing was saved yet, so no warning is logged.
  if (!*folder) return std::nullopt;
  auto text = (*folder)->read(file.filename().string(), kMaxFileBytes);
  if (!text) {
    QLOG_WARN("读取保存的云端地址失败: {}", text.error);
    return std::nullopt;
  }
  return std::move(*text);
}

SavedFile read_saved(const std::filesystem::path& file) {
  const auto text = read_saved_text(file);
  if (!text) return {};
  // With exceptions switched off, malformed text gives a discarded value that is not an object.
  // The lookup below then yields end(), and the text falls through to the warning.
  const auto doc = nlohmann::json::parse(*text, nullptr, false);
  const auto it = doc.is_object() ? doc.find("base") : doc.end();
  if (it != doc.end() && it->is_string()) {
    // The rule is applied again on loading, so a file edited by hand cannot bring in a base that
    // save would refuse.
    if (auto origin = accepted_api_base(it->get<std::string>())) {
      SavedFile out{*origin, trust_in(doc, *origin)};
      if (api_base_is_local(out.origin) && out.trust != BaseTrust::trusted)
        QLOG_INFO("保存的云端地址 {} 在本机或局域网，尚未经您确认信任：下载和剪辑不读取它",
                  out.origin);
      return out;
    }
  }
  // The text itself is not logged: a refused value may carry credentials.
  QLOG_WARN("保存的云端地址不可用（只接受 https，或指向本机的 http），已忽略");
  return {};
}

// The page's word for what the user said of a saved local base.
std::string_view trust_text(BaseTrust trust) {
  switch (trust) {
    case BaseTrust::trusted: return "trusted";
    case BaseTrust::declined: return "declined";
    case BaseTrust::unasked: break;
  }
  return "unconfirmed";
}

// The origin the rule makes of `text`; the empty text for a blank one; nullopt when refused.
std::optional<std::string> origin_of(std::string_view text) {
  if (trim_ascii(text).empty()) return std::string();
  return accepted_api_base(text);
}

}  // namespace

ApiBaseSetting::ApiBaseSetting(std::filesystem::path state_dir, RunApiBase run, std::string builtin)
    : file_(state_dir / kSavedApiBaseFile), run_(std::move(run)), builtin_(std::move(builtin)) {
  auto saved = read_saved(file_);
  saved_ = std::move(saved.origin);
  trust_ = saved.trust;
}

OJson page_api_base_json(const PageApiBase& base) {
  OJson out = OJson::object();
  out["base"] = base.base;
  out["source"] = base.source;
  out["takesPageStored"] = base.takes_page_stored;
  out["runRefused"] = base.run_refused;
  out["trust"] = base.trust;
  return out;
}

// This tests run_.given, not run_.origin: a run's base that was refused still keeps a page's
// stored base from being taken, until a save sets the run aside.
bool ApiBaseSetting::takes_page_stored_locked() const {
  return saved_.empty() && (run_set_aside_ || run_.given.empty());
}

// The order is the run's base, then the saved one, then the built-in one. With run base A and
// saved base B the answer is A; after B is saved again, run_set_aside_ is true and the answer is
// B.
PageApiBase ApiBaseSetting::for_page_locked() const {
  if (!run_set_aside_ && run_.origin) return {*run_.origin, "run", false, false};
  // A run's base the rule refused leaves the built-in base in force for the run.
  const bool run_refused = !run_set_aside_ && !run_.given.empty();
  if (run_refused || saved_.empty())
    return {builtin_, "builtin", takes_page_stored_locked(), run_refused};
  PageApiBase out{saved_, taken_from_page_ ? "pageStored" : "saved", false, false};
  // The run's base saved as it is is reached for this run without a question.
  if (api_base_is_local(saved_) &&
      (trust_ == BaseTrust::trusted || !run_.origin || *run_.origin != saved_))
    out.trust = trust_text(trust_);
  return out;
}

std::string ApiBaseSetting::in_force() const {
  std::lock_guard lock(mutex_);
  return for_page_locked().base;
}

PageApiBase ApiBaseSetting::for_page() const {
  std::lock_guard lock(mutex_);
  return for_page_locked();
}

std::string ApiBaseSetting::saved() const {
  std::lock_guard lock(mutex_);
  return saved_;
}

std::string ApiBaseSetting::excepted() const {
  std::lock_guard lock(mutex_);
  const bool run_in_force = !run_set_aside_ && !run_.given.empty();
  if (run_in_force || saved_.empty()) return for_page_locked().base;
  // The run's base saved as it is stays the user's own word for this run.
  if (trust_ == BaseTrust::trusted || (run_.origin && *run_.origin == saved_)) return saved_;
  // A saved public base ends here too, since its trust_ stays unasked.
  return {};
}

std::string ApiBaseSetting::unconfirmed_locked() const {
  const PageApiBase page = for_page_locked();
  return page.trust == "unconfirmed" || page.trust == "declined" ? page.base : std::string();
}

std::string ApiBaseSetting::start_question() const {
  std::lock_guard lock(mutex_);
  return trust_ == BaseTrust::unasked ? unconfirmed_locked() : std::string();
}

bool ApiBaseSetting::is_unconfirmed_base(std::string_view url) const {
  std::string base;
  {
    // The lock covers just the copy of the base; both addresses are parsed after it is released.
    std::lock_guard lock(mutex_);
    base = unconfirmed_locked();
  }
  if (base.empty()) return false;
  const auto a = platform::parse_web_address(url);
  const auto b = platform::parse_web_address(base);
  // Only origins are compared, so the path and query of `url` play no part. An address that does
  // not parse is no match.
  return a && b && a->origin() == b->origin();
}

Outcome<void> ApiBaseSetting::write_locked(const std::string& origin, BaseTrust trust) {
  const std::string name = file_.filename().string();
  if (origin.empty()) {
    const auto failed = [](const std::string& why) {
      return Outcome<void>::fail("清除保存的云端地址失败: " + why);
    };
    auto folder = platform::OwnFolder::find(file_.parent_path());
    if (!folder) return failed(folder.error);
    // Without a folder there is no file to remove, so clearing has already succeeded.
    if (!*folder) return Outcome<void>::ok();
    if (auto removed = (*folder)->remove(name); !removed) return failed(removed.error);
    return Outcome<void>::ok();
  }
  const auto failed = [](const std::string& why) {
    return Outcome<void>::fail("保存云端地址失败: " + why);
  };
  auto folder = platform::OwnFolder::make(file_.parent_path());
  if (!folder) return failed(folder.error);
  nlohmann::json doc{{"base", origin}};
  // An unasked base is written without the key, which trust_in reads back as unasked. Writing
  // false instead would turn it into a declined one at the next start.
  if (trust != BaseTrust::unasked) doc["trusted"] = trust == BaseTrust::trusted;
  if (auto replaced = folder->replace(name, doc.dump(2) + "\n"); !replaced)
    return failed(replaced.error);
  return Outcome<void>::ok();
}

Outcome<SavedApiBase> ApiBaseSetting::save_locked(std::string origin, bool from_page) {
  // Taken before any field changes, because for_page_locked computes its answer from those fields.
  const std::string before = for_page_locked().base;
  // Saving the same base keeps what the user said of it.
  const BaseTrust trust = !origin.empty() && origin == saved_ ? trust_ : BaseTrust::unasked;
  // A failed write returns before the fields are touched, so memory and the base in force stay as
  // they were.
  if (auto wrote = write_locked(origin, trust); !wrote)
    return Outcome<SavedApiBase>::fail(std::move(wrote.error));
  saved_ = origin;
  trust_ = trust;
  // Set for a cleared base as well: saving an empty text while the run names a base leads to the
  // built-in one, not back to the run's.
  run_set_aside_ = true;
  taken_from_page_ = from_page;
  SavedApiBase out;
  out.base = std::move(origin);
  out.in_force = for_page_locked();
  out.changed = out.in_force.base != before;
  out.unconfirmed_local =
      !out.base.empty() && trust != BaseTrust::trusted && api_base_is_local(out.base);
  out.trust = trust;
  return Outcome<SavedApiBase>::ok(std::move(out));
}

Outcome<SavedApiBase> ApiBaseSetting::save(std::string_view text) {
  auto origin = origin_of(text);
  if (!origin) return Outcome<SavedApiBase>::fail(std::string(kRefusedApiBaseText));
  std::lock_guard lock(mutex_);
  return save_locked(std::move(*origin), false);
}

Outcome<SavedApiBase> ApiBaseSetting::take_page_stored(std::string_view text) {
  auto origin = origin_of(text);
  // Unlike in save, a blank text is refused here, so this path cannot clear a saved base.
  if (!origin || origin->empty())
    return Outcome<SavedApiBase>::fail(std::string(kRefusedApiBaseText));
  std::lock_guard lock(mutex_);
  if (!takes_page_stored_locked()) {
    SavedApiBase kept;
    kept.base = saved_;
    kept.in_force = for_page_locked();
    return Outcome<SavedApiBase>::ok(std::move(kept));
  }
  return save_locked(std::move(*origin), true);
}

Outcome<bool> ApiBaseSetting::answer_locked(std::string_view origin, BaseTrust trust) {
  // An answer may arrive after another base was saved. It then yields false without an error, and
  // the newer base does not inherit it.
  if (origin.empty() || origin != saved_ || !api_base_is_local(saved_))
    return Outcome<bool>::ok(false);
  if (trust_ == trust) return Outcome<bool>::ok(true);
  if (auto wrote = write_locked(saved_, trust); !wrote)
    return Outcome<bool>::fail(std::move(wrote.error));
  trust_ = trust;
  return Outcome<bool>::ok(true);
}

Outcome<bool> ApiBaseSetting::confirm(std::string_view origin) {
  std::lock_guard lock(mutex_);
  return answer_locked(origin, BaseTrust::trusted);
}

Outcome<bool> ApiBaseSetting::decline(std::string_view origin) {
  std::lock_guard lock(mutex_);
  // A base trusted meanwhile (by an earlier question) keeps its trust.
  if (trust_ == BaseTrust::trusted && origin == saved_) return Outcome<bool>::ok(false);
  return answer_locked(origin, BaseTrust::declined);
}

bool TrustQuestions::may_ask(const std::string& origin, BaseTrust trust, TrustAsker by,
                             std::uint64_t page_life) {
  // A refusal here leaves page_asked_ alone, so a page save that meets an open question does not
  // use up its page life's one question.
  if (open_ || origin.empty() || trust == BaseTrust::trusted) return false;
  if (by == TrustAsker::page) {
    if (trust == BaseTrust::declined || declined_.count(origin) || page_asked_ == page_life)
      return false;
    // If page life 3 asks here, its later saves get false, while a page save in life 4 may ask
    // again.
    page_asked_ = page_life;
  } else if (by == TrustAsker::shell && trust == BaseTrust::declined) {
    return false;
  }
  open_ = true;
  return true;
}

void TrustQuestions::answered(const std::string& origin, std::optional<bool> trusted) {
  open_ = false;
  // Without an answer the question is closed but declined_ keeps what it held.
  if (!trusted) return;
  if (*trusted)
    declined_.erase(origin);
  else
    declined_.insert(origin);
}

// A click at second 10 gives true at second 14 and false at second 16. The reset runs either way,
// so a stale click is spent too, and a second call without a new click gives false.
bool UserClicks::take(Clock::time_point now) {
  const bool fresh = last_ && *last_ <= now && now - *last_ <= kFresh;
  last_.reset();
  return fresh;
}

}  // namespace quorix::shell
