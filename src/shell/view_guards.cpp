#include "shell/view_guards.h"

#include "lib/log.h"
#include "shell/bridge.h"
#include "shell/plugins.h"

namespace quorix::shell {

namespace {

bool decide_policy(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                   const OpenExternal& open_external) {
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

}  // namespace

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
  g_signal_connect(view, "load-failed",
                   G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent, gchar* uri, GError*,
                                  gpointer) -> gboolean { return uri && !is_app_origin(uri); }),
                   nullptr);
  g_signal_connect(
      view, "permission-request",
      G_CALLBACK(+[](WebKitWebView* v, WebKitPermissionRequest* req, gpointer) -> gboolean {
        // Microphone for voice input, for our own page only; everything else is denied.
        const char* uri = webkit_web_view_get_uri(v);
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
}

}  // namespace quorix::shell
