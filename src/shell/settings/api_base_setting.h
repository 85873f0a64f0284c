// The API base the shell holds for the whole program: the base the user saved on the settings page
// (kept in the state folder, which no page scope reaches), this run's QUORIX_API_BASE, and the
// built-in base. The page policy follows the base in force, and the page is handed what the shell
// holds before its own scripts run. The downloader's and ffmpeg's one origin on this computer or
// the local network is the base in force only when it is not the page's word alone: the run's
// base (the user's own command line), the built-in one, or a saved one the user confirmed in the
// shell's dialog.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "lib/command.h"
#include "shell/settings/run_base.h"

namespace quorix::shell {

// The file of the saved base: {"base": "<origin>", "trusted": true} once the user confirmed a local
// base in the shell's question, "trusted": false once they answered no; a file without it (as
// earlier builds wrote it, or a question never answered) holds a base not asked about yet.
inline constexpr std::string_view kSavedApiBaseFile = "api_base.json";

// The event that tells the page the user answered the shell's question: its payload is the base in
// force as the page is handed it (page_api_base_json).
inline constexpr std::string_view kApiBaseTrustEvent = "api-base-trust";

// What the user said of the saved base on this computer or the local network.
enum class BaseTrust { unasked, declined, trusted };

// Why an address of the saved base is refused while the user has not trusted it (downloads and
// ffmpeg's inputs), and where they confirm it.
inline constexpr std::string_view kUnconfirmedBaseText =
    "这是保存的云端地址，尚未经您确认信任：请在「系统设置」点「保存设置」，在程序弹出的对话框里选"
    "「信任」";

// The refusal of a base the custom-base rule does not take (the page shows the same text).
inline constexpr std::string_view kRefusedApiBaseText =
    "服务器地址无效：只能填写 https:// 开头的服务器源地址（本机调试可用 http://127.0.0.1 或 "
    "http://localhost），不能带路径、查询参数或账号密码";

// The base in force as the page is handed it, and where it comes from: the run's base ("run"), the
// saved one ("saved"), a base the page had stored itself that the shell took in this run
// ("pageStored"), or the built-in one ("builtin", also when the run's base was refused). The page
// decides nothing of its own in the window: it uses this base.
struct PageApiBase {
  std::string base;
  std::string_view source;
  // Whether a base the page had stored itself would be taken now (see take_page_stored): no base
  // is saved and the run names none.
  bool takes_page_stored = false;
  // Whether the run named a base the rule refused (the built-in base is then in force): the page
  // says so in its console.
  bool run_refused = false;
  // Whether downloads and ffmpeg reach the base in force on this computer or the local network:
  // "trusted" (a saved base the user trusted), "unconfirmed" (a saved one not asked about yet),
  // "declined" (a saved one the user did not trust), "none" (nothing to confirm: a public base,
  // the built-in one, or the run's).
  std::string_view trust = "none";
};
// {"base", "source", "takesPageStored", "runRefused", "trust"}, as the page reads it.
OJson page_api_base_json(const PageApiBase& base);

struct SavedApiBase {
  // The origin saved; empty when the saved base was cleared (the built-in base is then in force).
  std::string base;
  // Whether the base in force is another one than before.
  bool changed = false;
  // Whether it names this computer or the local network and the user has not trusted it (not
  // asked yet, or answered no): the shell may ask (see TrustQuestions).
  bool unconfirmed_local = false;
  // What the user said of it so far.
  BaseTrust trust = BaseTrust::unasked;
  // The base in force after the call, as the page is handed it.
  PageApiBase in_force;
};

class ApiBaseSetting {
 public:
  // Reads the saved base from `state_dir`; a file that does not hold one the rule takes is
  // ignored, with its log line. At start the run's base, when the rule took it, is in force for
  // the run; else the saved base; else `builtin`.
  ApiBaseSetting(std::filesystem::path state_dir, RunApiBase run, std::string builtin);

  std::string in_force() const;
  // The base in force with its source, as the page is handed it. A base saved in this run
  // replaces the run's base for the rest of the run.
  PageApiBase for_page() const;
  // The saved origin; empty when none.
  std::string saved() const;
  // The origin on this computer or the local network that downloads and ffmpeg's inputs may
  // reach: the base in force, unless it is a saved one the user has not confirmed (then none; a
  // saved public base needs no exception, and a host name is judged by the address it names at
  // each connection). The run's base saved as it is counts as the run's for this run.
  std::string excepted() const;

  // Saves `text` by the custom-base rule (an empty text clears the saved base), in one replacing
  // write; the run's base is set aside from then on. A refused text changes nothing. Saving the
  // base already saved keeps its confirmation.
  Outcome<SavedApiBase> save(std::string_view text);
  // A base the page had stored itself before the shell kept it: saved as `save` does, but only
  // while the shell has none saved and no run's base is in force; otherwise nothing changes and
  // the answer names the saved base.
  Outcome<SavedApiBase> take_page_stored(std::string_view text);
  // The user confirmed `origin` in the shell's dialog: kept with it, when it is still the saved
  // base and a local one. Answers whether it was kept.
  Outcome<bool> confirm(std::string_view origin);
  // The user answered no for `origin`: kept with it (a later save of the same base keeps it), when
  // it is still the saved base, a local one and not trusted. Answers whether it was kept.
  Outcome<bool> decline(std::string_view origin);

  // The saved local base in force that the user was never asked about (saved by an earlier build,
  // taken over from the page, or its question never answered): the shell asks about it once at
  // the start. Empty when there is none, or when the run's base covers it.
  std::string start_question() const;
  // Whether `url` is an address of the saved base in force while downloads and ffmpeg do not reach
  // it because the user has not trusted it: its refusal then says so (kUnconfirmedBaseText).
  bool is_unconfirmed_base(std::string_view url) const;

 private:
  PageApiBase for_page_locked() const;
  // The saved base in force when it is local and not reached (see is_unconfirmed_base); else
  // empty.
  std::string unconfirmed_locked() const;
  Outcome<bool> answer_locked(std::string_view origin, BaseTrust trust);
  bool takes_page_stored_locked() const;
  Outcome<SavedApiBase> save_locked(std::string origin, bool from_page);
  // Writes `origin` with `trust` as the saved file (an empty origin removes it).
  Outcome<void> write_locked(const std::string& origin, BaseTrust trust);

  const std::filesystem::path file_;
  const RunApiBase run_;
  const std::string builtin_;
  mutable std::mutex mutex_;
  std::string saved_;
  BaseTrust trust_ = BaseTrust::unasked;
  bool run_set_aside_ = false;
  // Whether the saved base is the one the page had stored itself, taken in this run.
  bool taken_from_page_ = false;
};

// When the shell's question about a local base goes up, so that no page can wear the user down
// with it: one question at a time; the shell's own question at the start (and for a base taken
// over from the page) whenever it is due; a page's save at most once in a page life, and never
// for a base the user answered no to in this run (or before, as the saved file holds it); a save
// made with a click of the user's (a real pointer click on the view, which no script can make,
// spent by the question it brings) asks again whatever was answered before.
enum class TrustAsker { shell, page, click };
class TrustQuestions {
 public:
  // Whether to ask about `origin` now, whose saved answer is `trust`, in page life `page_life`;
  // when it answers true the question counts as open.
  bool may_ask(const std::string& origin, BaseTrust trust, TrustAsker by, std::uint64_t page_life);
  // The open question was answered (no, too, when the user closed it), or went unanswered
  // (nullopt: its window went with the program's).
  void answered(const std::string& origin, std::optional<bool> trusted);
  bool open() const { return open_; }

 private:
  bool open_ = false;
  // The last page life a page's save asked in (page lives count from 1).
  std::uint64_t page_asked_ = 0;
  std::set<std::string> declined_;
};

// The real clicks of the user on the page's view, which a page script cannot make: one counts for
// a question within `kFresh` of it, once.
class UserClicks {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kFresh{5};
  void clicked(Clock::time_point at) { last_ = at; }
  // Whether a click not yet spent came within kFresh before `now`; spends it.
  bool take(Clock::time_point now);

 private:
  std::optional<Clock::time_point> last_;
};

// When the buttons of the shell's question take a key or a click: a second after it shows, and
// again a second after its window comes back to the front (keys and clicks meant for what was
// there before do not answer it).
class AnswerGuard {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds kHold{1000};
  // The question showed, or its window came back to the front, at `at`.
  void hold(Clock::time_point at) { opens_ = at + kHold; }
  bool takes_input(Clock::time_point now) const { return opens_ && now >= *opens_; }
  // When it takes input (not before it was shown).
  std::optional<Clock::time_point> opens_at() const { return opens_; }

 private:
  std::optional<Clock::time_point> opens_;
};

}  // namespace quorix::shell
