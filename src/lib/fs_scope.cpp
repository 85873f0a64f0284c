#include "lib/fs_scope.h"

#include <algorithm>
#include <mutex>
#include <set>

#include "lib/log.h"
#include "platform/platform.h"

namespace quorix {

namespace fs = std::filesystem;

namespace {

// Matches one component against a pattern component (no '/').
bool match_component(std::string_view pat, std::string_view s) {
  size_t p = 0, i = 0, star_p = std::string_view::npos, star_i = 0;
  while (i < s.size()) {
    if (p < pat.size() && pat[p] == '*') {
      star_p = ++p;
      star_i = i;
      continue;
    }
    if (p < pat.size()) {
      char pc = pat[p];
      bool literal = false;
      if (pc == '\\' && p + 1 < pat.size()) {
        pc = pat[p + 1];
        literal = true;
      }
      if ((pc == '?' && !literal) || pc == s[i]) {
        p += literal ? 2 : 1;
        ++i;
        continue;
      }
    }
    if (star_p != std::string_view::npos) {
      p = star_p;
      i = ++star_i;
      continue;
    }
    return false;
  }
  while (p < pat.size() && pat[p] == '*') ++p;
  return p == pat.size();
}

std::vector<std::string_view> split(std::string_view s) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (size_t i = 0; i <= s.size(); ++i) {
    if (i == s.size() || s[i] == '/') {
      out.push_back(s.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

bool match_parts(const std::vector<std::string_view>& pat, size_t pi,
                 const std::vector<std::string_view>& str, size_t si) {
  while (pi < pat.size()) {
    if (pat[pi] == "**") {
      // "**" takes zero or more whole components; at the end of a pattern it needs at least
      // one, so "a/**" matches what lies below "a" but not "a" itself.
      const size_t first = pi + 1 == pat.size() ? si + 1 : si;
      for (size_t k = first; k <= str.size(); ++k)
        if (match_parts(pat, pi + 1, str, k)) return true;
      return false;
    }
    if (si >= str.size() || !match_component(pat[pi], str[si])) return false;
    ++pi;
    ++si;
  }
  return si == str.size();
}

// Whether `p` is `base` or lies below it, by whole components (both resolved).
bool within(const fs::path& p, const fs::path& base) {
  auto pi = p.begin();
  for (auto bi = base.begin(); bi != base.end(); ++bi, ++pi)
    if (pi == p.end() || *pi != *bi) return false;
  return true;
}

// The literal folder an expanded pattern starts with: its components up to the first one with a
// wildcard, unescaped. Empty when even the first component has one.
fs::path literal_head(std::string_view pattern) {
  std::string out;
  for (std::string_view part : split(pattern)) {
    std::string literal;
    bool wild = false;
    for (size_t i = 0; i < part.size() && !wild; ++i) {
      if (part[i] == '\\' && i + 1 < part.size()) {
        literal.push_back(part[++i]);
      } else if (part[i] == '*' || part[i] == '?' || part[i] == '[') {
        wild = true;
      } else {
        literal.push_back(part[i]);
      }
    }
    if (wild) break;
    if (!out.empty() && out.back() != '/') out.push_back('/');
    out += literal;
    if (out.empty()) out = "/";
  }
  return fs::path(out);
}

// A user's folder variable ("$DOCUMENT", "$DOWNLOAD", ...), as against the program's own ones.
bool is_user_folder_variable(std::string_view name) { return name.rfind("APP", 0) != 0; }

}  // namespace

bool glob_match(std::string_view pattern, std::string_view path) {
  return match_parts(split(pattern), 0, split(path), 0);
}

std::string glob_escape(std::string_view literal) {
  std::string out;
  out.reserve(literal.size());
  for (char c : literal) {
    if (c == '*' || c == '?' || c == '[' || c == ']' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

std::optional<fs::path> normalize_scope_path(const fs::path& p) {
  if (p.empty() || !p.is_absolute()) return std::nullopt;
  std::error_code ec;
  fs::path lexical = p.lexically_normal();
  fs::path canon = fs::weakly_canonical(lexical, ec);
  if (ec) return std::nullopt;
  std::string s = canon.string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return fs::path(s);
}

std::optional<std::string> FsScope::expand(std::string_view pattern,
                                           const platform::AppDirs& dirs) {
  if (pattern.empty() || pattern[0] != '$') return std::string(pattern);
  size_t end = 1;
  while (end < pattern.size() && pattern[end] != '/') ++end;
  auto base = dirs.variable(pattern.substr(1, end - 1));
  if (!base) return std::nullopt;
  // The folder itself is matched after normalisation, like every path that is checked.
  auto norm = normalize_scope_path(*base);
  if (!norm) return std::nullopt;
  return glob_escape(norm->string()) + std::string(pattern.substr(end));
}

bool is_too_wide_folder(const fs::path& folder, const fs::path& home) {
  auto f = normalize_scope_path(folder);
  if (!f) return true;
  if (*f == f->root_path()) return true;
  auto h = normalize_scope_path(home);
  if (!h) return false;
  // The home itself or one of its ancestors.
  auto hi = h->begin();
  for (auto fi = f->begin(); fi != f->end(); ++fi, ++hi)
    if (hi == h->end() || *fi != *hi) return false;
  return true;
}

bool is_program_folder(const fs::path& folder, const platform::AppDirs& dirs) {
  auto f = normalize_scope_path(folder);
  if (!f) return false;
  if (within(*f, "/opt")) return true;
  for (const auto& entry : dirs.program_path) {
    auto e = normalize_scope_path(entry);
    // Only the files right in a folder of $PATH are found by name: the folder itself and those
    // holding it, not the folders inside it.
    if (e && e->has_relative_path() && within(*e, *f)) return true;
  }
  return false;
}

bool is_closed_folder(const fs::path& folder, const platform::AppDirs& dirs) {
  const fs::path& home = dirs.home;
  if (is_too_wide_folder(folder, home)) return true;
  auto f = normalize_scope_path(folder);
  if (!f || platform::is_system_folder(*f) || is_program_folder(*f, dirs)) return true;
  auto h = normalize_scope_path(home);
  if (!h || !within(*f, *h)) return false;
  // The first component below the home.
  auto fi = f->begin();
  for (auto hi = h->begin(); hi != h->end(); ++hi) ++fi;
  return fi != f->end() && fi->string().rfind('.', 0) == 0;
}

FsScope::FsScope(const std::vector<std::string>& allow, const std::vector<std::string>& deny,
                 const platform::AppDirs& dirs)
    : dirs_(dirs) {
  // A folder variable that stands for the root, the home or a folder above it (a user-dirs file
  // with XDG_DOWNLOAD_DIR="$HOME/", say) would open the whole home, and a user's folder set to a
  // system folder or a hidden folder of the home (XDG_DOWNLOAD_DIR="$HOME/.ssh") would open
  // keys and settings: their patterns are dropped.
  std::set<std::string> dropped;
  for (const auto& p : allow) {
    if (!p.empty() && p[0] == '$') {
      const std::string name =
          p.substr(1, p.find('/') == std::string::npos ? std::string::npos : p.find('/') - 1);
      auto folder = dirs.variable(name);
      if (folder && is_too_wide_folder(*folder, dirs.home)) {
        if (dropped.insert(name).second)
          QLOG_WARN("文件访问范围不含 ${}（{}）：它是根目录、主目录或主目录的上级", name,
                    folder->string());
        continue;
      }
      if (folder && is_user_folder_variable(name) && is_closed_folder(*folder, dirs)) {
        if (dropped.insert(name).second)
          QLOG_WARN("文件访问范围不含 ${}（{}）：它是系统目录、存放程序的目录或主目录下的隐藏目录",
                    name, folder->string());
        continue;
      }
    }
    if (auto e = expand(p, dirs)) {
      allow_.push_back(*e);
      add_root_of(*e);
    }
  }
  for (const auto& p : deny)
    if (auto e = expand(p, dirs)) {
      deny_.push_back(*e);
      // The folder a deny rule closes (the web view's own data) stays where it is, too.
      add_root_of(*e);
    }
}

void FsScope::add_root_of(std::string_view expanded) {
  fs::path root = literal_head(expanded);
  if (root.empty() || !root.is_absolute()) return;
  if (std::find(roots_.begin(), roots_.end(), root) == roots_.end()) roots_.push_back(root);
}

bool FsScope::holds_root(const fs::path& p) const {
  auto norm = normalize_scope_path(p);
  if (!norm) return true;
  std::shared_lock lock(mutex_);
  return std::any_of(roots_.begin(), roots_.end(),
                     [&](const fs::path& root) { return within(root, *norm); });
}

bool FsScope::is_allowed(const fs::path& p) const {
  auto norm = normalize_scope_path(p);
  if (!norm) return false;
  const std::string s = norm->string();
  std::shared_lock lock(mutex_);
  for (const auto& d : deny_)
    if (glob_match(d, s)) return false;
  for (const auto& a : allow_)
    if (glob_match(a, s)) return true;
  return false;
}

void FsScope::allow_directory(const fs::path& dir, bool recursive) {
  auto norm = normalize_scope_path(dir);
  if (!norm) return;
  if (is_closed_folder(*norm, dirs_)) {
    QLOG_WARN(
        "文件访问范围不加入 {}：它是根目录、主目录、系统目录、存放程序的目录或主目录下的隐藏目录",
        norm->string());
    return;
  }
  const std::string base = glob_escape(norm->string());
  std::unique_lock lock(mutex_);
  allow_.push_back(base);
  if (recursive) allow_.push_back(base + "/**");
  add_root_of(base);
}

void FsScope::allow_file(const fs::path& file) {
  auto norm = normalize_scope_path(file);
  if (!norm) return;
  std::unique_lock lock(mutex_);
  allow_.push_back(glob_escape(norm->string()));
}

std::vector<std::string> FsScope::allow_patterns() const {
  std::shared_lock lock(mutex_);
  return allow_;
}

}  // namespace quorix
