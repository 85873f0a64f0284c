// What the window's web view may load, open and use: only our own pages in the main frame, new
// windows only as links handed to the system, the microphone only for our own page.
#pragma once

#include <functional>
#include <string>

#include <webkit2/webkit2.h>

namespace quorix::shell {

// Is handed the address of a new window the shell may open (see shell_open_allowed); called on
// the GTK thread, it must not block.
using OpenExternal = std::function<void(const std::string&)>;

// Connects the guards to `view`; `open_external` must outlive the view.
void guard_view(WebKitWebView* view, OpenExternal* open_external);

}  // namespace quorix::shell
