/*
 * Connects handlers to the web view's signals, so that loads, new windows, permissions, the
 * context menu and the reload keys are decided here before WebKit's defaults apply. Foreign pages
 * in the main frame are met at two points, when a load starts and when its response arrives, both
 * judged by is_app_origin. Most handlers keep no state; the new-window one uses the OpenExternal
 * passed through as signal data.
 */
#include "shell/view_guards.h"

#include "lib/log.h"
#include "shell/bridge.h"
#include "shell/plugins.h"

namespace quorix::shell {

namespace {

bool decide_policy(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                   const OpenExternal& open_external) {
  // The request is ignored whether or not its address is allowed, so WebKit itself never opens a
  // window; an allowed address goes to open_external instead. A missing address is checked as
  // empty text.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    std::string target = uri ? uri : "";
    webkit_policy_decision_ignore(decision);
    if (shell_open_allowed(target)) {
      open_external(target);
    } else {
      QLOG_WARN("拒绝打开新窗口: {}", target);
    }
    return true;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
    auto* rd = WEBKIT_RESPONSE_POLICY_DECISION(decision);
    // Responses for subframes and for resources such as images are left to WebKit's default; only
    // the document of the main frame has to come from our origin.
    if (!webkit_response_policy_decision_is_main_frame_main_resource(rd)) return false;
    const char* uri = webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(rd));
    if (uri && !is_app_origin(uri)) {
      QLOG_WARN("拒绝在主窗口中加载外部页面: {}", uri);
      webkit_policy_decision_ignore(decision);
      return true;
    }
  }
  // False tells WebKit that nothing was decided here, so its default handling goes on.
  return false;
}

// The engine's menu replaced by ours; no menu at all when ours is empty.
gboolean context_menu(WebKitContextMenu* menu, WebKitHitTestResult* hit) {
  webkit_context_menu_remove_all(menu);
  for (const auto& item : view_menu(webkit_hit_test_result_context_is_editable(hit),
                                    webkit_hit_test_result_context_is_selection(hit)))
    webkit_context_menu_append(
        menu, item.label ? webkit_context_menu_item_new_from_stock_action_with_label(item.action,
                                                                                     item.label)
                         : webkit_context_menu_item_new_separator());
  // TRUE from this signal keeps WebKit from showing the menu.
  return webkit_context_menu_get_n_items(menu) == 0;
}

}  // namespace

std::vector<ViewMenuItem> view_menu(bool editable, bool selection) {
  // Editable is tested first, so selected text inside an input field gets the five-entry menu, not
  // the lone copy item.
  if (editable)
    return {{WEBKIT_CONTEXT_MENU_ACTION_CUT, "剪切"},
            {WEBKIT_CONTEXT_MENU_ACTION_COPY, "复制"},
            {WEBKIT_CONTEXT_MENU_ACTION_PASTE, "粘贴"},
            {WEBKIT_CONTEXT_MENU_ACTION_NO_ACTION, nullptr},
            {WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL, "全选"}};
  if (selection) return {{WEBKIT_CONTEXT_MENU_ACTION_COPY, "复制"}};
  return {};
}

bool is_reload_key(guint keyval, guint state) {
  // The mask drops lock keys such as Caps Lock and Num Lock, so F5 still counts with Num Lock on.
  // Caps Lock turns Ctrl+R into GDK_KEY_R, hence both letter cases; Ctrl+Shift+R also gives
  // GDK_KEY_R, but its extra Shift bit makes the comparison fail.
  const guint mods = state & gtk_accelerator_get_default_mod_mask();
  if (keyval == GDK_KEY_F5) return mods == 0;
  return (keyval == GDK_KEY_r || keyval == GDK_KEY_R) && mods == GDK_CONTROL_MASK;
}

void guard_view(WebKitWebView* view, OpenExternal* open_external) {
  g_signal_connect(view, "decide-policy",
                   G_CALLBACK(+[](WebKitWebView*, WebKitPolicyDecision* d,
                                  WebKitPolicyDecisionType t, gpointer self) -> gboolean {
                     return decide_policy(d, t, *static_cast<OpenExternal*>(self));
                   }),
                   open_external);
  // Only the main frame starts a load of the view: a foreign address is stopped before it
  // commits, and no error page replaces ours when such a load fails.
  g_signal_connect(view, "load-changed",
                   G_CALLBACK(+[](WebKitWebView* v, WebKitLoadEvent event, gpointer) {
                     // This signal has no return value to refuse with, so the load is stopped by
                     // an explicit call.
                     if (event != WEBKIT_LOAD_STARTED) return;
                     const char* uri = webkit_web_view_get_uri(v);
                     if (uri && !is_app_origin(uri)) {
                       QLOG_WARN("拒绝在主窗口中加载外部页面: {}", uri);
                       webkit_web_view_stop_loading(v);
                     }
                   }),
                   nullptr);
  // TRUE suppresses WebKit's own error page for a foreign address; a failed load of our own page
  // returns FALSE and still shows it.
  g_signal_connect(view, "load-failed",
                   G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent, gchar* uri, GError*,
                                  gpointer) -> gboolean { return uri && !is_app_origin(uri); }),
                   nullptr);
  g_signal_connect(
      view, "permission-request",
      G_CALLBACK(+[](WebKitWebView* v, WebKitPermissionRequest* req, gpointer) -> gboolean {
        // Microphone for voice input, for our own page only; everything else is denied.
        const char* uri = webkit_web_view_get_uri(v);
        // A request for microphone and camera together is denied as a whole, because it also
        // counts as one for a video device.
        if (WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(req) && uri && is_app_origin(uri) &&
            webkit_user_media_permission_is_for_audio_device(
                WEBKIT_USER_MEDIA_PERMISSION_REQUEST(req)) &&
            !webkit_user_media_permission_is_for_video_device(
                WEBKIT_USER_MEDIA_PERMISSION_REQUEST(req)))
          webkit_permission_request_allow(req);
        else
          webkit_permission_request_deny(req);
        return TRUE;
      }),
      nullptr);
  g_signal_connect(
      view, "context-menu",
      G_CALLBACK(+[](WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult* hit,
                     gpointer) -> gboolean { return context_menu(menu, hit); }),
      nullptr);
  g_signal_connect(view, "key-press-event",
                   G_CALLBACK(+[](GtkWidget* w, GdkEventKey* key, gpointer) -> gboolean {
                     // FALSE passes the key on to the page; the TRUE below ends its handling, so
                     // the page does not see a reload key.
                     if (!is_reload_key(key->keyval, key->state)) return FALSE;
                     QLOG_INFO("按键刷新页面");
                     webkit_web_view_reload(WEBKIT_WEB_VIEW(w));
                     return TRUE;
                   }),
                   nullptr);
}

}  // namespace quorix::shell
