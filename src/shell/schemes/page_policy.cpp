#include "shell/schemes/page_policy.h"

#include "base/text.h"
#include "quorix_build_info.h"
#include "shell/settings/run_base.h"

namespace quorix::shell {

namespace {

// Whether `directive` is the directive named `name` (the name alone or followed by its sources).
bool is_directive(std::string_view directive, std::string_view name) {
  return directive.substr(0, name.size()) == name &&
         (directive.size() == name.size() || directive[name.size()] == ' ');
}

}  // namespace

std::string_view builtin_api_base() { return build_info::kBuiltinApiBase; }

std::string page_policy(std::string_view configured, std::string_view api_base,
                        std::string_view media_origin) {
  // Only an origin the custom-base rule takes, as it writes it: no base can change the policy
  // otherwise.
  const auto origin = accepted_api_base(api_base);
  std::string out;
  size_t start = 0;
  while (start <= configured.size()) {
    size_t end = configured.find(';', start);
    if (end == std::string_view::npos) end = configured.size();
    std::string directive(trim_ascii(configured.substr(start, end - start), kSpaceAndTab));
    if (!directive.empty()) {
      // The service's own pictures (its thumbnails and portraits) too: over https they are allowed
      // already, a base of this computer serves them over http.
      if (origin &&
          (is_directive(directive, "connect-src") || is_directive(directive, "frame-src") ||
           is_directive(directive, "media-src") || is_directive(directive, "img-src")))
        directive += " " + *origin;
      if (!media_origin.empty() && is_directive(directive, "media-src"))
        directive += " " + std::string(media_origin);
      if (!out.empty()) out += "; ";
      out += directive;
    }
    start = end + 1;
  }
  return out;
}

}  // namespace quorix::shell
