// The built-in application configuration and the main window's permission set. Both are JSON
// documents under config/, compiled into the executable and read once when the application
// context is built.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace quorix {

struct WindowConfig {
  std::string label;
  std::string url;
  std::string title;
  double width = 0;
  double height = 0;
  double min_width = 0;
  double min_height = 0;
  bool center = false;
  bool resizable = true;
  bool visible = true;
  bool decorations = true;
  bool maximized = false;
  bool fullscreen = false;
  std::string additional_browser_args;
};

struct AppConfig {
  std::string identifier;
  std::string product_name;
  std::string version;
  std::string description;
  std::string package_name;
  std::vector<WindowConfig> windows;
  std::optional<std::string> csp;
  bool asset_protocol_enabled = false;
  std::vector<std::string> asset_scope;
  std::vector<std::string> capabilities;
  std::string frontend_dist;
  std::vector<std::string> icons;

  const WindowConfig* window(std::string_view label) const;
};

struct PermissionSet {
  std::string identifier;
  std::vector<std::string> windows;
  std::set<std::string, std::less<>> granted;  // "plugin:command"
  std::vector<std::string> fs_allow;
  std::vector<std::string> fs_deny;
  std::string shell_open_pattern;

  bool applies_to(std::string_view window_label) const;
  bool is_granted(std::string_view plugin, std::string_view command) const;
};

// Throw std::runtime_error on a malformed document.
AppConfig parse_app_config(std::string_view json_text);
PermissionSet parse_permission_set(std::string_view json_text);

// The compiled-in documents, parsed on first use.
std::string_view builtin_app_config_json();
std::string_view builtin_permissions_json();
const AppConfig& app_config();
const PermissionSet& permission_set();

// The shell-open rule "^((mailto:\w+)|(tel:\w+)|(https?://\w+)).+": the scheme, one word
// character and at least one character more. Word characters are ASCII letters, digits and
// underscore, and any non-ASCII character (the rule's \w is Unicode-aware).
bool shell_open_allowed(std::string_view value);

// Program identity reported by get_app_info and the start-up log. The version is package.json's,
// read at configure time: the page shows and the update check sends the same number.
inline constexpr std::string_view kAppShortName = "quorix";
std::string_view app_version();
inline constexpr std::string_view kBuildOsFamily = "linux";
std::string_view build_arch();
inline constexpr std::string_view kShellName = "quorix-shell";
std::string_view shell_version();

}  // namespace quorix
