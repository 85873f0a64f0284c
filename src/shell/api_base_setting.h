// The API base the shell holds for the whole program: the base the user saved on the settings page
// (kept in the state folder, which no page scope reaches), this run's QUORIX_API_BASE, and the
// built-in base. The downloader's one allowed local origin and the page policy both follow the
// base in force, and the page is handed what the shell holds before its own scripts run.
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "lib/command.h"
#include "shell/run_base.h"

namespace quorix::shell {

// The file of the saved base: {"base": "<origin>"}.
inline constexpr std::string_view kSavedApiBaseFile = "api_base.json";

// The refusal of a base the custom-base rule does not take (the page shows the same text).
inline constexpr std::string_view kRefusedApiBaseText =
    "服务器地址无效：只能填写 https:// 开头的服务器源地址（本机调试可用 http://127.0.0.1 或 "
    "http://localhost），不能带路径、查询参数或账号密码";

struct SavedApiBase {
  // The origin saved; empty when the saved base was cleared (the built-in base is then in force).
  std::string base;
  // Whether the base in force is another one than before.
  bool changed = false;
};

class ApiBaseSetting {
 public:
  // Reads the saved base from `state_dir`; a file that does not hold one the rule takes is
  // ignored, with its log line. At start the run's base, when the rule took it, is in force for
  // the run; else the saved base; else `builtin`.
  ApiBaseSetting(std::filesystem::path state_dir, RunApiBase run, std::string builtin);

  std::string in_force() const;
  // What the page is handed of the run's base (see page_api_base); empty once a base was saved
  // in this run, which then replaces the run's base for the rest of the run.
  std::string page_run_base() const;
  // The saved origin; empty when none.
  std::string saved() const;

  // Saves `text` by the custom-base rule (an empty text clears the saved base), in one replacing
  // write; the run's base is set aside from then on. A refused text changes nothing.
  Outcome<SavedApiBase> save(std::string_view text);

 private:
  std::string in_force_locked() const;

  const std::filesystem::path file_;
  const RunApiBase run_;
  const std::string builtin_;
  mutable std::mutex mutex_;
  std::string saved_;
  bool run_set_aside_ = false;
};

}  // namespace quorix::shell
