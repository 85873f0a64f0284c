// What the window's web view may load, open and use: only our own pages in the main frame, new
// windows only as links handed to the system, the microphone only for our own page. Its
// right-click menu holds only the program's own editing items, and F5 or Ctrl+R load the page
// again once the page let it.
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

// Loads the page again once the page lets it (`why` names the cause in the log): the bridge
// script asks the page first, which stores what it owes and asks about unsaved work, and loads
// itself again on the user's "go". A page without such a question, or whose process ended (the
// call answers an error), is loaded at once; one that does not answer within
// kReloadAnswerSeconds (it hangs) has its process ended and is loaded anew. A request while an
// earlier one waits for the page's answer is dropped. Main thread.
inline constexpr unsigned kReloadAnswerSeconds = 10;
void reload_asking_page(WebKitWebView* view, const char* why);

}  // namespace quorix::shell
