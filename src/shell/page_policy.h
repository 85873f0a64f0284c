// The content-security policy sent with the application page.
#pragma once

#include <string>
#include <string_view>

namespace quorix::shell {

// The API base the front end was built with (its build settings), read when the program is built.
std::string_view builtin_api_base();

// The API base whose origin the policy names: the accepted QUORIX_API_BASE of this run, else the
// built-in base. A base the user saved in the page is an https origin or http to this computer,
// which the configured policy already allows to connect and to play from.
std::string api_base_in_force();

// The configured policy with `api_base`, the API base in force, added to the sources the page
// connects to ("connect-src"), frames ("frame-src": pages of the service itself) and plays
// ("media-src": the players fall back to a clip's own address on the service when the clip is
// not in the media cache). A base that
// is not a plain http(s) origin is not added, so no base can change the policy otherwise; the
// directives are kept as configured, one space after each ";".
std::string page_policy(std::string_view configured, std::string_view api_base);

}  // namespace quorix::shell
