// The API base the shell holds for the whole program: the base the user saved on the settings page
// (kept in the state folder, which no page scope reaches), this run's QUORIX_API_BASE, and the
// built-in base. The page policy follows the base in force, and the page is handed what the shell
// holds before its own scripts run. The downloader's and ffmpeg's one origin on this computer or
// the local network is the base in force only when it is not the page's word alone: the run's
// base (the user's own command line), the built-in one, or a saved one the user confirmed in the
// shell's dialog.
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "lib/command.h"
#include "shell/run_base.h"

namespace quorix::shell {

// The file of the saved base: {"base": "<origin>", "trusted": true}, "trusted" only once the user
// confirmed a local base (a file without it, as earlier builds wrote it, holds an unconfirmed one).
inline constexpr std::string_view kSavedApiBaseFile = "api_base.json";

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
};
// {"base", "source", "takesPageStored", "runRefused"}, as the page reads it.
OJson page_api_base_json(const PageApiBase& base);

struct SavedApiBase {
  // The origin saved; empty when the saved base was cleared (the built-in base is then in force).
  std::string base;
  // Whether the base in force is another one than before.
  bool changed = false;
  // Whether it names this computer or the local network and the user has not confirmed it yet:
  // the shell then asks (see confirm_local_api_base).
  bool unconfirmed_local = false;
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

 private:
  PageApiBase for_page_locked() const;
  bool takes_page_stored_locked() const;
  Outcome<SavedApiBase> save_locked(std::string origin, bool from_page);
  std::optional<std::string> write_locked(const std::string& origin, bool confirmed);

  const std::filesystem::path file_;
  const RunApiBase run_;
  const std::string builtin_;
  mutable std::mutex mutex_;
  std::string saved_;
  bool confirmed_ = false;
  bool run_set_aside_ = false;
  // Whether the saved base is the one the page had stored itself, taken in this run.
  bool taken_from_page_ = false;
};

}  // namespace quorix::shell
