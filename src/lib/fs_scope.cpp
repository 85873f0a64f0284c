#include "lib/fs_scope.h"

#include <mutex>
#include <set>

#include "lib/log.h"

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

FsScope::FsScope(const std::vector<std::string>& allow, const std::vector<std::string>& deny,
                 const platform::AppDirs& dirs) {
  // A folder variable that stands for the root, the home or a folder above it (a user-dirs file
  // with XDG_DOWNLOAD_DIR="$HOME/", say) would open the whole home: its patterns are dropped.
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
    }
    if (auto e = expand(p, dirs)) allow_.push_back(*e);
  }
  for (const auto& p : deny)
    if (auto e = expand(p, dirs)) deny_.push_back(*e);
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
  const std::string base = glob_escape(norm->string());
  std::unique_lock lock(mutex_);
  allow_.push_back(base);
  if (recursive) allow_.push_back(base == "/" ? "/**" : base + "/**");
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
