/*
 * Connects handlers to a web view that judge its loads, new windows, permission requests,
 * right-click menu and reload keys, then runs the reload dialogue with the page. The load handlers
 * test addresses with is_app_origin, while a new window's address goes through shell_open_allowed
 * to the callback. A reload key leads to reload_asking_page, which starts a script call and a
 * timer over one shared ReloadAsk. Whichever finishes first settles the request, and the object is
 * freed when both have ended. A marker on the view keeps a second request out until then-current
 * one is settled.
 */
#include "shell/window/view_guards.h"

#include <string_view>

#include "base/glib_ref.h"
#include "lib/log.h"
#include "shell/bridge/bridge.h"

namespace quorix::shell {

namespace {

// Returning true tells WebKit that the decision was made here; false leaves it to WebKit's default
// handling. Navigation actions therefore pass through here undecided, and a foreign main page is
// refused at its response.
bool decide_policy(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                   const OpenExternal& open_external) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    std::string target = uri ? uri : "";
    // Ignored whether or not the address is allowed: the view never gets a second window, and an
    // allowed address goes only to the callback.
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
    // Images, scripts and frames inside the page also arrive as responses; they are left to the
    // default, so only the top document must come from the app's origin.
    if (!webkit_response_policy_decision_is_main_frame_main_resource(rd)) return false;
    const char* uri = webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(rd));
    if (uri && !is_app_origin(uri)) {
      QLOG_WARN("拒绝在主窗口中加载外部页面: {}", uri);
      webkit_policy_decision_ignore(decision);
      return true;
    }
  }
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
  // TRUE keeps the menu from being shown, so a click on plain page content, for which view_menu
  // gives no items, opens nothing.
  return webkit_context_menu_get_n_items(menu) == 0;
}

// The bridge script's question (see bridge_user_script): 'asked' when the page took it, 'none'
// when the page has none; absent on a page without the script.
constexpr const char* kReloadAskedFunction =
    "return window.__QUORIX_RELOAD_ASKED__ ? window.__QUORIX_RELOAD_ASKED__() : 'none';";
constexpr const char* kAskingKey = "quorix-reload-asking";

// One request to load the page again, shared by the page's answer and the time-out: the first
// of them decides, and the last one lets it go.
struct ReloadAsk {
  // Keeps the view object alive until both holders are done, so a late callback can still use it.
  GRef<WebKitWebView> view;  // given back with the request
  guint timer = 0;
  bool decided = false;
  int holders = 2;
};

// Also the timer's destroy notification, so it runs whether the timer fires or is removed. When
// the page answers first, removing the timer takes holders from 2 to 1 and the end of
// page_answered takes it to 0. After a time-out the timer's share goes first, and the script
// call's late finish frees the object.
void let_go(gpointer data) {
  auto* ask = static_cast<ReloadAsk*>(data);
  if (--ask->holders > 0) return;
  delete ask;
}

// Whether this one decides: the first of the answer and the time-out.
bool decide(ReloadAsk* ask) {
  if (ask->decided) return false;
  ask->decided = true;
  // Clearing the marker here, before any reload, lets the next key press start a new question.
  g_object_set_data(G_OBJECT(ask->view.get()), kAskingKey, nullptr);
  return true;
}

void page_answered(GObject* source, GAsyncResult* result, gpointer data) {
  auto* ask = static_cast<ReloadAsk*>(data);
  GRef<GError> err;
  const auto value = adopt_gref(webkit_web_view_call_async_javascript_function_finish(
      WEBKIT_WEB_VIEW(source), result, err.out()));
  if (decide(ask)) {
    // Reached only if the time-out has not decided, so the timer id is still valid. Removing it
    // runs let_go at once, but this callback's own share keeps `ask` alive for the lines below.
    g_source_remove(ask->timer);
    const auto text = adopt_gref(
        value && jsc_value_is_string(value.get()) ? jsc_value_to_string(value.get()) : nullptr);
    if (text && std::string_view(text.get()) == "asked") {
      QLOG_INFO("页面先确认未保存的改动，由页面决定是否刷新");
    } else {
      if (err) QLOG_INFO("页面没有回答刷新前的询问（{}），直接刷新", err->message);
      // Covers 'none', a failed call and a result that is not a string: without a clear "asked",
      // no page has taken over the reload.
      webkit_web_view_reload(ask->view.get());
    }
  }
  let_go(ask);
}

gboolean page_silent(gpointer data) {
  auto* ask = static_cast<ReloadAsk*>(data);
  if (decide(ask)) {
    QLOG_WARN("页面 {} 秒内没有回答刷新前的询问，结束网页进程后重新载入", kReloadAnswerSeconds);
    // A hung process could not carry out the reload, so it is ended first. WebKit reports this end
    // as caused by the API, which the window's crash handling skips, so it spends none of the
    // reload budget.
    webkit_web_view_terminate_web_process(ask->view.get());
    webkit_web_view_reload(ask->view.get());
  }
  return G_SOURCE_REMOVE;
}

}  // namespace

void reload_asking_page(WebKitWebView* view, const char* why) {
  if (g_object_get_data(G_OBJECT(view), kAskingKey)) {
    QLOG_INFO("刷新页面（{}）: 仍在等页面回答上一次询问", why);
    return;
  }
  QLOG_INFO("刷新页面（{}）: 先问页面", why);
  auto* ask = new ReloadAsk;
  ask->view = GRef<WebKitWebView>::retain(view);
  // Only a marker: no destroy function is given, so the view does not own `ask`.
  g_object_set_data(G_OBJECT(view), kAskingKey, ask);
  ask->timer = g_timeout_add_seconds_full(G_PRIORITY_DEFAULT, kReloadAnswerSeconds, page_silent,
                                          ask, let_go);
  // The text is run as a function body, hence its `return`; -1 means it ends at the null byte.
  // With no world named it runs in the page's own script world, where the page's functions are
  // visible.
  webkit_web_view_call_async_javascript_function(view, kReloadAskedFunction, -1, nullptr, nullptr,
                                                 nullptr, nullptr, page_answered, ask);
}

std::vector<ViewMenuItem> view_menu(bool editable, bool selection) {
  // Editable is tested first, so selected text inside a field gets the full editing menu, not just
  // copy.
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
  // The mask drops Caps Lock and Num Lock, so Ctrl+R works with Caps Lock on, when the key arrives
  // as `R`. Ctrl+Shift+R keeps two modifiers and does not match.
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
                     if (event != WEBKIT_LOAD_STARTED) return;
                     const char* uri = webkit_web_view_get_uri(v);
                     if (uri && !is_app_origin(uri)) {
                       QLOG_WARN("拒绝在主窗口中加载外部页面: {}", uri);
                       webkit_web_view_stop_loading(v);
                     }
                   }),
                   nullptr);
  // TRUE suppresses WebKit's error page for a foreign address; a failed load of our own page
  // returns FALSE and keeps the default handling.
  g_signal_connect(view, "load-failed",
                   G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent, gchar* uri, GError*,
                                  gpointer) -> gboolean { return uri && !is_app_origin(uri); }),
                   nullptr);
  g_signal_connect(
      view, "permission-request",
      G_CALLBACK(+[](WebKitWebView* v, WebKitPermissionRequest* req, gpointer) -> gboolean {
        // Microphone for voice input, for our own page only; everything else is denied.
        const char* uri = webkit_web_view_get_uri(v);
        // A request for microphone and camera together is denied as a whole, since it also counts
        // as one for video.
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
  // Runs before the view's own key handling, so TRUE keeps a reload key from the page, while FALSE
  // lets other keys through.
  g_signal_connect(view, "key-press-event",
                   G_CALLBACK(+[](GtkWidget* w, GdkEventKey* key, gpointer) -> gboolean {
                     if (!is_reload_key(key->keyval, key->state)) return FALSE;
                     reload_asking_page(WEBKIT_WEB_VIEW(w), "按键");
                     return TRUE;
                   }),
                   nullptr);
}

}  // namespace quorix::shell
