/*
 * Turns two JSON documents embedded at build time into an AppConfig and a PermissionSet, and
 * answers questions about windows, granted commands and links to open. Required keys are read with
 * at(), which throws when one is absent; optional window settings go through value() with a
 * default. Both parsers turn the JSON library's exceptions into std::runtime_error, so a caller
 * handles one type. app_config() and permission_set() keep their first successful parse for the
 * life of the process.
 */
#include "lib/app_config.h"

#include <stdexcept>

#include <nlohmann/json.hpp>

#include "quorix_build_info.h"  // generated: embedded config documents and versions

namespace quorix {

using nlohmann::json;

// The pointer leads into `windows` and holds only while that vector is unchanged; with duplicate
// labels the first one wins.
const WindowConfig* AppConfig::window(std::string_view label) const {
  for (const auto& w : windows)
    if (w.label == label) return &w;
  return nullptr;
}

bool PermissionSet::applies_to(std::string_view window_label) const {
  for (const auto& w : windows)
    if (w == window_label) return true;
  return false;
}

// An exact, case-sensitive lookup with no wildcards. The key must be put together just as
// parse_permission_set does it, or nothing matches.
bool PermissionSet::is_granted(std::string_view plugin, std::string_view command) const {
  std::string key;
  key.reserve(plugin.size() + command.size() + 1);
  key.append(plugin).push_back(':');
  key.append(command);
  return granted.find(key) != granted.end();
}

namespace {

// An item that is not a string throws, and the calling parser's catch reports it.
std::vector<std::string> strings(const json& j) {
  std::vector<std::string> out;
  for (const auto& v : j) out.push_back(v.get<std::string>());
  return out;
}

}  // namespace

AppConfig parse_app_config(std::string_view text) {
  try {
    const json j = json::parse(text);
    AppConfig c;
    c.identifier = j.at("identifier").get<std::string>();
    c.product_name = j.at("productName").get<std::string>();
    c.version = j.at("version").get<std::string>();
    c.description = j.at("description").get<std::string>();
    c.package_name = j.at("packageName").get<std::string>();
    for (const auto& w : j.at("windows")) {
      WindowConfig wc;
      wc.label = w.at("label").get<std::string>();
      wc.url = w.at("url").get<std::string>();
      wc.title = w.at("title").get<std::string>();
      wc.width = w.at("width").get<double>();
      wc.height = w.at("height").get<double>();
      // The default stands in only for an absent key; a key that is present with the wrong type,
      // null included, still throws.
      wc.min_width = w.value("minWidth", 0.0);
      wc.min_height = w.value("minHeight", 0.0);
      wc.center = w.value("center", false);
      wc.resizable = w.value("resizable", true);
      wc.visible = w.value("visible", true);
      wc.decorations = w.value("decorations", true);
      wc.maximized = w.value("maximized", false);
      wc.fullscreen = w.value("fullscreen", false);
      wc.additional_browser_args = w.value("additionalBrowserArgs", std::string());
      c.windows.push_back(std::move(wc));
    }
    const json& sec = j.at("security");
    // The key must be present but may be null, which leaves the optional empty and so distinct
    // from an empty policy text.
    if (!sec.at("csp").is_null()) c.csp = sec.at("csp").get<std::string>();
    c.asset_protocol_enabled = sec.at("assetProtocol").at("enable").get<bool>();
    c.asset_scope = strings(sec.at("assetProtocol").at("scope"));
    c.capabilities = strings(sec.at("capabilities"));
    c.frontend_dist = j.at("build").at("frontendDist").get<std::string>();
    c.icons = strings(j.at("bundle").at("icon"));
    return c;
  } catch (const json::exception& e) {
    throw std::runtime_error(std::string("应用配置无效: ") + e.what());
  }
}

PermissionSet parse_permission_set(std::string_view text) {
  try {
    const json j = json::parse(text);
    PermissionSet p;
    p.identifier = j.at("identifier").get<std::string>();
    p.windows = strings(j.at("windows"));
    // {"a": ["x", "y"]} becomes "a:x" and "a:y"; a command listed twice is kept once.
    for (const auto& [plugin, cmds] : j.at("permissions").items())
      for (const auto& c : cmds) p.granted.insert(plugin + ":" + c.get<std::string>());
    p.fs_allow = strings(j.at("fsScope").at("allow"));
    p.fs_deny = strings(j.at("fsScope").at("deny"));
    p.shell_open_pattern = j.at("shellOpen").get<std::string>();
    return p;
  } catch (const json::exception& e) {
    throw std::runtime_error(std::string("权限配置无效: ") + e.what());
  }
}

std::string_view builtin_app_config_json() { return build_info::kAppConfigJson; }
std::string_view builtin_permissions_json() { return build_info::kPermissionsJson; }

const AppConfig& app_config() {
  // Initialised by the first call, also when threads race for it. If parsing throws, nothing is
  // kept and the next call parses again.
  static const AppConfig c = parse_app_config(builtin_app_config_json());
  return c;
}

const PermissionSet& permission_set() {
  static const PermissionSet p = parse_permission_set(builtin_permissions_json());
  return p;
}

namespace {
bool is_word_byte(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c >= 0x80;
}
// Length in bytes of the UTF-8 sequence starting with c (1 for ASCII and stray bytes).
size_t utf8_len(unsigned char c) {
  if (c >= 0xF0) return 4;
  if (c >= 0xE0) return 3;
  if (c >= 0xC0) return 2;
  return 1;
}
}  // namespace

// The rule is written out by hand, so changing shellOpen in the permissions document does not
// change this answer. Schemes match in lower case only, and text after the character that follows
// the first word character is not looked at.
bool shell_open_allowed(std::string_view v) {
  for (std::string_view scheme : {"mailto:", "tel:", "https://", "http://"}) {
    if (v.substr(0, scheme.size()) != scheme) continue;
    std::string_view rest = v.substr(scheme.size());
    if (rest.empty() || !is_word_byte(static_cast<unsigned char>(rest[0]))) continue;
    const size_t first = utf8_len(static_cast<unsigned char>(rest[0]));
    // ".+" needs one more character that is not a line break.
    if (rest.size() <= first) continue;
    const char next = rest[first];
    if (next == '\n' || next == '\r') continue;
    return true;
  }
  return false;
}

std::string_view app_version() { return build_info::kAppVersion; }
std::string_view build_arch() { return build_info::kArch; }
std::string_view shell_version() { return build_info::kShellVersion; }

}  // namespace quorix
