// What the window's web view may load, open and use: only our own pages in the main frame, new
// windows only as links handed to the system, the microphone only for our own page. Its
// right-click menu holds only the program's own editing items, and F5 or Ctrl+R load the page
// again.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include <webkit2/webkit2.h>

namespace quorix::shell {

// Is handed the address of a new window the shell may open (see shell_open_allowed); called on
// the GTK thread, it must not block.
using OpenExternal = std::function<void(const std::string&)>;

// Connects the guards to `view`; `open_external` must outlive the view.
void guard_view(WebKitWebView* view, OpenExternal* open_external);

// The right-click menu: the engine's own offers browser items (back, forward, stop, reload) in
// the system's language. An editable field gets cut, copy, paste and select-all, a selection
// copy, anything else no menu at all. A null label is a separator.
struct ViewMenuItem {
  WebKitContextMenuAction action;
  const char* label;
};
std::vector<ViewMenuItem> view_menu(bool editable, bool selection);

// F5 and Ctrl+R load the page again (the page's own texts ask the user to 「刷新页面」); with
// any other modifier held they are left to the page.
bool is_reload_key(guint keyval, guint state);

}  // namespace quorix::shell
