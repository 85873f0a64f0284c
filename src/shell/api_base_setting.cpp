/*
 * Picks the API base in force from the run's base, the saved one and the built-in one, and keeps
 * the saved one in a small JSON file. The constructor reads that file once; later answers come
 * from memory under one mutex. A successful save changes the file first, then memory, and sets the
 * run's base aside.
 */
#include "shell/api_base_setting.h"

#include <system_error>

#include <nlohmann/json.hpp>

#include "lib/log.h"
#include "lib/workspace_files.h"

namespace quorix::shell {

namespace {

constexpr std::size_t kMaxFileBytes = 4096;

// Gives an empty string when there is no usable base. The stored text passes accepted_api_base
// again, so a file edited by hand obeys the same rule as typed input.
std::string read_saved(const std::filesystem::path& file) {
  std::error_code ec;
  if (!std::filesystem::exists(file, ec)) return {};
  auto text = read_regular_file(file, kMaxFileBytes);
  if (!text) {
    QLOG_WARN("读取保存的云端地址失败: {}", text.error);
    return {};
  }
  const auto doc = nlohmann::json::parse(*text, nullptr, false);
  const auto it = doc.is_object() ? doc.find("base") : doc.end();
  if (it != doc.end() && it->is_string()) {
    if (auto origin = accepted_api_base(it->get<std::string>())) return *origin;
  }
  // The text itself is not logged: a refused value may carry credentials.
  QLOG_WARN("保存的云端地址不可用（只接受 https，或指向本机的 http），已忽略");
  return {};
}

}  // namespace

ApiBaseSetting::ApiBaseSetting(std::filesystem::path state_dir, RunApiBase run, std::string builtin)
    : file_(std::move(state_dir) / kSavedApiBaseFile),
      run_(std::move(run)),
      builtin_(std::move(builtin)),
      saved_(read_saved(file_)) {}

std::string ApiBaseSetting::in_force_locked() const {
  if (!run_set_aside_ && run_.origin) return *run_.origin;
  // The run named a base but no origin came of it: the built-in base wins here, even over a saved
  // one.
  if (!run_set_aside_ && !run_.given.empty()) return builtin_;
  return saved_.empty() ? builtin_ : saved_;
}

std::string ApiBaseSetting::in_force() const {
  std::lock_guard lock(mutex_);
  return in_force_locked();
}

std::string ApiBaseSetting::page_run_base() const {
  std::lock_guard lock(mutex_);
  return run_set_aside_ ? std::string() : page_api_base(run_);
}

std::string ApiBaseSetting::saved() const {
  std::lock_guard lock(mutex_);
  return saved_;
}

Outcome<SavedApiBase> ApiBaseSetting::save(std::string_view text) {
  std::string origin;
  if (text.find_first_not_of(" \t\n\r\f\v") != std::string_view::npos) {
    auto accepted = accepted_api_base(text);
    if (!accepted) return Outcome<SavedApiBase>::fail(std::string(kRefusedApiBaseText));
    origin = *accepted;
  }
  std::lock_guard lock(mutex_);
  // Taken before saved_ and run_set_aside_ change, or `changed` would compare the new base with
  // itself.
  const std::string before = in_force_locked();
  std::error_code ec;
  if (origin.empty()) {
    // Removing a file that does not exist sets no error, so clearing twice succeeds.
    std::filesystem::remove(file_, ec);
    if (ec) return Outcome<SavedApiBase>::fail("清除保存的云端地址失败: " + system_error_text(ec));
  } else {
    std::filesystem::create_directories(file_.parent_path(), ec);
    if (auto failure =
            replace_file_contents(file_, nlohmann::json{{"base", origin}}.dump(2) + "\n"))
      return Outcome<SavedApiBase>::fail("保存云端地址失败: " + failure->error);
  }
  saved_ = origin;
  run_set_aside_ = true;
  SavedApiBase out;
  out.base = origin;
  out.changed = in_force_locked() != before;
  return Outcome<SavedApiBase>::ok(std::move(out));
}

}  // namespace quorix::shell
