// The content-security policy sent with the application page.
#pragma once

#include <string>
#include <string_view>

namespace quorix::shell {

// The API base the front end was built with (its build settings), read when the program is built.
std::string_view builtin_api_base();

// The configured policy with `api_base`, the API base in force (see ApiBaseSetting), added to the
// sources the page connects to ("connect-src"), frames ("frame-src": pages of the service itself)
// and plays ("media-src": the players fall back to a clip's own address on the service when the
// clip is not in the media cache), as the origin the custom-base rule makes of it (see
// accepted_api_base). A base the rule refuses is not added, so no base can change the policy
// otherwise; the directives are kept as configured, one space after each ";". `media_origin`,
// the media server's origin (MediaServer::origin; empty: none), is added to "media-src" only.
std::string page_policy(std::string_view configured, std::string_view api_base,
                        std::string_view media_origin = {});

}  // namespace quorix::shell
