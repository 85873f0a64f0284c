#include "shell/webkit_shell.h"

#include <unistd.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <mutex>
#include <system_error>

#include <fmt/format.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include "lib/archive.h"
#include "lib/assets/embedded_assets.h"
#include "lib/command.h"
#include "lib/fs_scope.h"
#include "lib/log.h"
#include "lib/picked_folders.h"
#include "platform/platform.h"
#include "shell/asset_protocol.h"
#include "shell/bridge.h"
#include "shell/page_policy.h"
#include "shell/plugins.h"
#include "shell/reload_budget.h"
#include "shell/run_base.h"
#include "shell/startup.h"

namespace quorix::shell {

namespace fs = std::filesystem;

namespace {

constexpr const char* kMainLabel = "main";

gboolean run_posted(gpointer data) {
  auto* fn = static_cast<std::function<void()>*>(data);
  (*fn)();
  return G_SOURCE_REMOVE;
}

void free_posted(gpointer data) { delete static_cast<std::function<void()>*>(data); }

fs::path exe_dir() {
  std::error_code ec;
  auto p = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::path() : p.parent_path();
}

OJson size_json(double w, double h) {
  OJson o = OJson::object();
  o["width"] = static_cast<std::int64_t>(std::lround(w));
  o["height"] = static_cast<std::int64_t>(std::lround(h));
  return o;
}

OJson position_json(double x, double y) {
  OJson o = OJson::object();
  o["x"] = static_cast<std::int64_t>(std::lround(x));
  o["y"] = static_cast<std::int64_t>(std::lround(y));
  return o;
}

OJson monitor_json(GdkMonitor* m) {
  if (!m) return nullptr;
  GdkRectangle geo, wa;
  gdk_monitor_get_geometry(m, &geo);
  gdk_monitor_get_workarea(m, &wa);
  const int s = gdk_monitor_get_scale_factor(m);
  OJson o = OJson::object();
  const char* model = gdk_monitor_get_model(m);
  o["name"] = model ? OJson(model) : OJson(nullptr);
  o["size"] = size_json(geo.width * s, geo.height * s);
  o["position"] = position_json(geo.x * s, geo.y * s);
  OJson work = OJson::object();
  work["position"] = position_json(wa.x * s, wa.y * s);
  work["size"] = size_json(wa.width * s, wa.height * s);
  o["workArea"] = work;
  o["scaleFactor"] = s;
  return o;
}

// Whether this machine draws OpenGL only in software: no GPU render node to open (a virtual
// display such as Xvfb, a machine or container without a GPU). Mesa's software driver is then
// the only GL there is, and the web process's GPU painting threads have crashed in it.
bool only_software_gl() {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/dev/dri", ec)) {
    if (entry.path().filename().string().rfind("renderD", 0) != 0) continue;
    if (access(entry.path().c_str(), R_OK | W_OK) == 0) return false;
  }
  return true;
}

// A page message's reply, with the JavaScript context its value came in: the answer is made in
// that context. A context kept from an earlier message may belong to a page that was loaded again
// or to a web process that is gone, and a value made there trips the engine's own checks.
struct PageReply {
  WebKitScriptMessageReply* reply;
  JSCContext* context;
};

const Json* options_of(const Json& args) {
  if (auto it = args.find("options"); it != args.end() && it->is_object()) return &*it;
  return &args;
}

std::string string_opt(const Json& o, const char* key) {
  auto it = o.find(key);
  return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool bool_opt(const Json& o, const char* key) {
  auto it = o.find(key);
  return it != o.end() && it->is_boolean() && it->get<bool>();
}

}  // namespace

void post_to_main(std::function<void()> fn) {
  g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, run_posted,
                             new std::function<void()>(std::move(fn)), free_posted);
}

struct WebKitShell::Impl : public EventSink, public WindowOps, public SetupWindow {
  AppContext app;
  RunOptions options;
  std::string token;
  FsScope fs_scope;
  std::unique_ptr<platform::Platform> platform;
  CommandContext ctx;
  std::unique_ptr<WorkerPlugins> plugins;
  std::unique_ptr<AssetProtocol> assets;
  SerialWorker worker;

  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  // The reloads of the page after its web process ended unasked.
  ReloadBudget page_reloads;
  WebKitWebContext* context = nullptr;
  int pending_width = 0, pending_height = 0;

  Impl(AppContext a, const RunOptions& o)
      : app(std::move(a)),
        options(o),
        token(make_launch_token()),
        fs_scope(app.permissions.fs_allow, app.permissions.fs_deny, app.dirs),
        platform(platform::make_system_platform()) {
    ctx.dirs = app.dirs;
    ctx.fs_scope = &fs_scope;
    ctx.events = this;
    ctx.window = this;
    ctx.platform = platform.get();
    ctx.exe_dir = exe_dir();
    ctx.resource_dir = ctx.exe_dir;

    PluginEnv env;
    env.config = &app.config;
    env.dirs = app.dirs;
    env.fs_scope = &fs_scope;
    env.exe_dir = ctx.exe_dir;
    env.resource_dir = ctx.resource_dir;
    platform::Platform* p = platform.get();
    env.open_external = [p](const std::string& target) { return p->open_with_system(target); };
    env.events = this;
    env.local_origin = api_base_in_force();
    plugins = std::make_unique<WorkerPlugins>(std::move(env));

    assets = std::make_unique<AssetProtocol>(app.config.asset_scope, app.dirs);
  }

  // A page whose web process crashed (or was killed) leaves a blank window: it is loaded again,
  // at most three times in ten minutes; after that the page stays as it is, so a page that
  // cannot run is not loaded over and over.
  void page_process_ended(WebKitWebView* v, WebKitWebProcessTerminationReason reason) {
    if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;
    if (!page_reloads.take(std::chrono::steady_clock::now())) {
      QLOG_WARN("网页进程接连结束，不再重新载入页面");
      return;
    }
    QLOG_INFO("重新载入页面");
    webkit_web_view_reload(v);
  }

  // ---- EventSink: from any thread to every listener of the page.
  void emit(std::string_view event, const OJson& payload) override {
    std::string js = fmt::format("window.__QUORIX_EVENT__ && window.__QUORIX_EVENT__({},{});",
                                 dump_compact(OJson(std::string(event))), dump_compact(payload));
    post_to_main([this, js = std::move(js)] {
      if (view)
        webkit_web_view_evaluate_javascript(view, js.c_str(), -1, nullptr, nullptr, nullptr,
                                            nullptr, nullptr);
    });
  }

  // ---- WindowOps (flash_window): from a task thread.
  std::optional<std::string> focus() override {
    post_to_main([this] {
      if (!window || !gtk_widget_get_visible(window)) return;
      GdkWindow* gw = gtk_widget_get_window(window);
      if (gw && (gdk_window_get_state(gw) & GDK_WINDOW_STATE_ICONIFIED)) return;
      gtk_window_present(GTK_WINDOW(window));
    });
    return std::nullopt;
  }

  // ---- SetupWindow (start-up hook), main thread.
  void set_title(const std::string& title) override {
    gtk_window_set_title(GTK_WINDOW(window), title.c_str());
  }

  GdkMonitor* monitor() {
    GdkWindow* gw = gtk_widget_get_window(window);
    GdkDisplay* display = gtk_widget_get_display(window);
    if (!display) return nullptr;
    GdkMonitor* m = gw ? gdk_display_get_monitor_at_window(display, gw) : nullptr;
    if (!m) m = gdk_display_get_primary_monitor(display);
    if (!m && gdk_display_get_n_monitors(display) > 0) m = gdk_display_get_monitor(display, 0);
    return m;
  }

  std::optional<MonitorInfo> current_monitor() override {
    GdkMonitor* m = monitor();
    if (!m) return std::nullopt;
    GdkRectangle wa;
    gdk_monitor_get_workarea(m, &wa);
    const double s = gdk_monitor_get_scale_factor(m);
    return MonitorInfo{{wa.width * s, wa.height * s}, s};
  }

  std::optional<double> scale_factor() override {
    if (!window) return std::nullopt;
    return static_cast<double>(gtk_widget_get_scale_factor(window));
  }

  std::optional<PhysicalSize> inner_size() override {
    int w = 0, h = 0;
    gtk_window_get_size(GTK_WINDOW(window), &w, &h);
    const double s = gtk_widget_get_scale_factor(window);
    return PhysicalSize{w * s, h * s};
  }

  std::optional<PhysicalSize> outer_size() override {
    GdkWindow* gw = gtk_widget_get_window(window);
    if (!gw) return inner_size();
    GdkRectangle r;
    gdk_window_get_frame_extents(gw, &r);
    const double s = gtk_widget_get_scale_factor(window);
    auto inner = inner_size();
    // Before the window manager has framed the window the extents can be smaller than the
    // client area; count no decoration then.
    return PhysicalSize{std::max(r.width * s, inner->width), std::max(r.height * s, inner->height)};
  }

  void set_min_size(double w, double h) override {
    GdkGeometry g{};
    g.min_width = static_cast<int>(w);
    g.min_height = static_cast<int>(h);
    gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &g, GDK_HINT_MIN_SIZE);
  }

  void set_size(double w, double h) override {
    pending_width = static_cast<int>(w);
    pending_height = static_cast<int>(h);
    gtk_window_resize(GTK_WINDOW(window), pending_width, pending_height);
  }

  void center() override {
    GdkMonitor* m = monitor();
    if (!m) return;
    GdkRectangle wa;
    gdk_monitor_get_workarea(m, &wa);
    int w = 0, h = 0;
    gtk_window_get_size(GTK_WINDOW(window), &w, &h);
    // A resize just asked for is not reported yet; centre the size it will have.
    if (pending_width > 0) {
      w = pending_width;
      h = pending_height;
    }
    auto outer = outer_size();
    auto inner = inner_size();
    const double s = gtk_widget_get_scale_factor(window);
    const int dw = static_cast<int>((outer->width - inner->width) / s);
    const int dh = static_cast<int>((outer->height - inner->height) / s);
    gtk_window_move(GTK_WINDOW(window), wa.x + std::max(0, (wa.width - w - dw) / 2),
                    wa.y + std::max(0, (wa.height - h - dh) / 2));
  }

  // ---- Answers to the page (main thread).
  void answer(PageReply reply, const CommandResult& r) {
    std::string text = reply_text(r);
    JSCValue* v = jsc_value_new_string(reply.context, text.c_str());
    webkit_script_message_reply_return_value(reply.reply, v);
    g_object_unref(v);
    g_object_unref(reply.context);
    webkit_script_message_reply_unref(reply.reply);
  }

  ReplyFn reply_on_main(PageReply reply) {
    return [this, reply](CommandResult r) {
      post_to_main([this, reply, r = std::move(r)] { answer(reply, r); });
    };
  }

  void on_message(JSCValue* value, WebKitScriptMessageReply* message_reply) {
    webkit_script_message_reply_ref(message_reply);
    const PageReply reply{message_reply, JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)))};
    Json message;
    if (jsc_value_is_string(value)) {
      char* s = jsc_value_to_string(value);
      auto parsed = parse_bridge_text(s);
      g_free(s);
      if (!parsed) {
        QLOG_WARN("拒绝页面调用: {}", kTooDeepText);
        answer(reply, CommandResult::failure(std::string(kTooDeepText)));
        return;
      }
      message = std::move(*parsed);
    }
    const char* uri = webkit_web_view_get_uri(view);
    std::string error;
    auto call = accept_bridge_message(std::move(message), token, uri ? uri : "", &error);
    if (!call) {
      QLOG_WARN("拒绝页面调用: {}", error);
      answer(reply, CommandResult::failure(error));
      return;
    }
    if (call->kind == BridgeCall::Kind::Invoke) {
      // In-call commands run here one at a time, in call order; task commands are moved on to
      // the pool by the dispatcher at once.
      worker.post([this, call = std::move(*call), done = reply_on_main(reply)]() mutable {
        dispatch_or_reject(call.command, call.args, ctx, done);
      });
      return;
    }
    if (auto refused =
            check_plugin_permission(app.permissions, kMainLabel, call->plugin, call->command)) {
      QLOG_WARN("拒绝插件调用: {}", *refused);
      answer(reply, CommandResult::failure(*refused));
      return;
    }
    if (plugin_runs_on_main_thread(call->plugin)) {
      if (call->plugin == "dialog") {
        // Dialogs run their own loop; start them outside this signal handler.
        post_to_main(
            [this, call = std::move(*call), reply] { dialog(call.command, call.args, reply); });
        return;
      }
      answer(reply, main_plugin(call->plugin, call->command, call->args));
      return;
    }
    if (call->plugin == "fs" && call->command == "download") {
      // A download runs on a thread of its own and answers when it ended; it is started on the
      // worker, in order with the "fs.open" that gave its file.
      worker.post([this, call = std::move(*call), done = reply_on_main(reply)]() mutable {
        plugins->download(std::move(call.args), std::move(done));
      });
      return;
    }
    worker.post([this, call = std::move(*call), done = reply_on_main(reply)]() mutable {
      done(plugins->call(call.plugin, call.command, std::move(call.args)));
    });
  }

  // ---- Plug-ins on the GTK thread.
  CommandResult main_plugin(const std::string& plugin, const std::string& c, const Json& args) {
    if (plugin == "event") return event_plugin(c, args);
    if (plugin == "window") return window_plugin(c, args);
    if (plugin == "webview") return webview_plugin(c, args);
    return CommandResult::failure(fmt::format("plugin {} has no command {}", plugin, c));
  }

  CommandResult event_plugin(const std::string& c, const Json& args) {
    if (c == "listen" || c == "unlisten") {
      auto it = args.find("event");
      if (it == args.end() || !it->is_string())
        return CommandResult::failure(
            invalid_args_text("event", c, fmt::format("command {} missing required key event", c)));
      return CommandResult::success(nullptr);
    }
    if (c == "emit" || c == "emit_to") {
      auto it = args.find("event");
      if (it == args.end() || !it->is_string())
        return CommandResult::failure(
            invalid_args_text("event", c, fmt::format("command {} missing required key event", c)));
      OJson payload = nullptr;
      if (auto p = args.find("payload"); p != args.end()) payload = OJson::parse(p->dump());
      emit(it->get<std::string>(), payload);
      return CommandResult::success(nullptr);
    }
    return CommandResult::failure(fmt::format("plugin event has no command {}", c));
  }

  CommandResult webview_plugin(const std::string& c, const Json&) {
    if (c == "get_all_webviews") {
      OJson o = OJson::object();
      o["label"] = kMainLabel;
      o["windowLabel"] = kMainLabel;
      return CommandResult::success(OJson::array({o}));
    }
    GtkAllocation a;
    gtk_widget_get_allocation(GTK_WIDGET(view), &a);
    const double s = gtk_widget_get_scale_factor(GTK_WIDGET(view));
    if (c == "webview_size") return CommandResult::success(size_json(a.width * s, a.height * s));
    if (c == "webview_position") return CommandResult::success(position_json(a.x * s, a.y * s));
    if (c == "internal_toggle_devtools")
      return CommandResult::success(nullptr);  // no inspector in the product
    return CommandResult::failure(fmt::format("plugin webview has no command {}", c));
  }

  CommandResult window_plugin(const std::string& c, const Json& args) {
    GtkWindow* w = GTK_WINDOW(window);
    GdkWindow* gw = gtk_widget_get_window(window);
    const GdkWindowState state = gw ? gdk_window_get_state(gw) : GdkWindowState(0);
    const double s = gtk_widget_get_scale_factor(window);
    auto ok = [](OJson v = nullptr) { return CommandResult::success(std::move(v)); };
    if (c == "close") {
      gtk_window_close(w);
      return ok();
    }
    if (c == "set_title") {
      auto it = args.find("value");
      if (it == args.end() || !it->is_string())
        return CommandResult::failure(
            invalid_args_text("value", c, "command set_title missing required key value"));
      gtk_window_set_title(w, it->get<std::string>().c_str());
      return ok();
    }
    if (c == "title") {
      const char* t = gtk_window_get_title(w);
      return ok(t ? t : "");
    }
    if (c == "get_all_windows") return ok(OJson::array({kMainLabel}));
    if (c == "inner_size") {
      auto sz = inner_size();
      return ok(size_json(sz->width, sz->height));
    }
    if (c == "outer_size") {
      auto sz = outer_size();
      return ok(size_json(sz->width, sz->height));
    }
    if (c == "inner_position") {
      int x = 0, y = 0;
      if (gw) gdk_window_get_origin(gw, &x, &y);
      return ok(position_json(x * s, y * s));
    }
    if (c == "outer_position") {
      GdkRectangle r{};
      if (gw) gdk_window_get_frame_extents(gw, &r);
      return ok(position_json(r.x * s, r.y * s));
    }
    if (c == "scale_factor") return ok(s);
    if (c == "is_maximized") return ok(static_cast<bool>(gtk_window_is_maximized(w)));
    if (c == "is_minimized") return ok((state & GDK_WINDOW_STATE_ICONIFIED) != 0);
    if (c == "is_fullscreen") return ok((state & GDK_WINDOW_STATE_FULLSCREEN) != 0);
    if (c == "is_focused") return ok(static_cast<bool>(gtk_window_is_active(w)));
    if (c == "is_decorated") return ok(static_cast<bool>(gtk_window_get_decorated(w)));
    if (c == "is_resizable" || c == "is_maximizable")
      return ok(static_cast<bool>(gtk_window_get_resizable(w)));
    if (c == "is_minimizable") return ok(true);
    if (c == "is_closable") return ok(static_cast<bool>(gtk_window_get_deletable(w)));
    if (c == "is_visible") return ok(static_cast<bool>(gtk_widget_is_visible(window)));
    if (c == "is_enabled") return ok(static_cast<bool>(gtk_widget_is_sensitive(window)));
    if (c == "is_always_on_top") return ok((state & GDK_WINDOW_STATE_ABOVE) != 0);
    if (c == "current_monitor") return ok(monitor_json(monitor()));
    if (c == "primary_monitor")
      return ok(monitor_json(gdk_display_get_primary_monitor(gtk_widget_get_display(window))));
    if (c == "available_monitors") {
      OJson list = OJson::array();
      GdkDisplay* d = gtk_widget_get_display(window);
      for (int i = 0; i < gdk_display_get_n_monitors(d); ++i)
        list.push_back(monitor_json(gdk_display_get_monitor(d, i)));
      return ok(list);
    }
    if (c == "monitor_from_point") {
      auto num = [&](const char* k) {
        auto it = args.find(k);
        return it != args.end() && it->is_number() ? it->get<double>() : 0.0;
      };
      GdkDisplay* d = gtk_widget_get_display(window);
      return ok(monitor_json(gdk_display_get_monitor_at_point(d, static_cast<int>(num("x") / s),
                                                              static_cast<int>(num("y") / s))));
    }
    if (c == "cursor_position") {
      GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(window));
      int x = 0, y = 0;
      if (seat) gdk_device_get_position(gdk_seat_get_pointer(seat), nullptr, &x, &y);
      return ok(position_json(x * s, y * s));
    }
    if (c == "theme") {
      gboolean dark = FALSE;
      g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark, nullptr);
      return ok(dark ? "dark" : "light");
    }
    if (c == "activity_name" || c == "scene_identifier") return ok();
    if (c == "show") {
      gtk_widget_show(window);
      return ok();
    }
    if (c == "hide") {
      gtk_widget_hide(window);
      return ok();
    }
    if (c == "maximize") {
      gtk_window_maximize(w);
      return ok();
    }
    if (c == "unmaximize") {
      gtk_window_unmaximize(w);
      return ok();
    }
    if (c == "internal_toggle_maximize") {
      if (gtk_window_is_maximized(w))
        gtk_window_unmaximize(w);
      else
        gtk_window_maximize(w);
      return ok();
    }
    if (c == "minimize") {
      gtk_window_iconify(w);
      return ok();
    }
    return CommandResult::failure(fmt::format("plugin window has no command {}", c));
  }

  void dialog(const std::string& c, const Json& args, PageReply reply) {
    const Json& o = *options_of(args);
    GtkWindow* parent = GTK_WINDOW(window);
    if (c == "message") {
      std::string message = string_opt(o, "message");
      std::string kind = string_opt(o, "kind");
      GtkMessageType type = kind == "error"     ? GTK_MESSAGE_ERROR
                            : kind == "warning" ? GTK_MESSAGE_WARNING
                                                : GTK_MESSAGE_INFO;
      GtkWidget* d = gtk_message_dialog_new(parent, GTK_DIALOG_MODAL, type, GTK_BUTTONS_NONE, "%s",
                                            message.c_str());
      std::string ok_label = string_opt(o, "okLabel");
      gtk_dialog_add_button(GTK_DIALOG(d), ok_label.empty() ? "确定" : ok_label.c_str(),
                            GTK_RESPONSE_OK);
      std::string title = string_opt(o, "title");
      if (!title.empty()) gtk_window_set_title(GTK_WINDOW(d), title.c_str());
      gtk_dialog_run(GTK_DIALOG(d));
      gtk_widget_destroy(d);
      answer(reply, CommandResult::success(nullptr));
      return;
    }
    if (c != "open" && c != "save") {
      answer(reply, CommandResult::failure(fmt::format("plugin dialog has no command {}", c)));
      return;
    }
    const bool directory = c == "open" && bool_opt(o, "directory");
    const bool multiple = c == "open" && bool_opt(o, "multiple");
    GtkFileChooserAction action = c == "save" ? GTK_FILE_CHOOSER_ACTION_SAVE
                                  : directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                              : GTK_FILE_CHOOSER_ACTION_OPEN;
    std::string title = string_opt(o, "title");
    GtkFileChooserNative* chooser =
        gtk_file_chooser_native_new(title.empty() ? nullptr : title.c_str(), parent, action,
                                    c == "save" ? "保存" : "打开", "取消");
    GtkFileChooser* fc = GTK_FILE_CHOOSER(chooser);
    gtk_file_chooser_set_select_multiple(fc, multiple);
    if (c == "save") gtk_file_chooser_set_do_overwrite_confirmation(fc, TRUE);
    if (std::string def = string_opt(o, "defaultPath"); !def.empty()) {
      fs::path p(def);
      std::error_code ec;
      if (fs::is_directory(p, ec)) {
        gtk_file_chooser_set_current_folder(fc, p.c_str());
      } else if (c == "save") {
        if (p.has_parent_path()) gtk_file_chooser_set_current_folder(fc, p.parent_path().c_str());
        gtk_file_chooser_set_current_name(fc, p.filename().c_str());
      } else {
        gtk_file_chooser_set_filename(fc, p.c_str());
      }
    }
    if (auto it = o.find("filters"); it != o.end() && it->is_array()) {
      for (const auto& f : *it) {
        if (!f.is_object()) continue;
        GtkFileFilter* filter = gtk_file_filter_new();
        gtk_file_filter_set_name(filter, string_opt(f, "name").c_str());
        if (auto ex = f.find("extensions"); ex != f.end() && ex->is_array())
          for (const auto& e : *ex)
            if (e.is_string())
              gtk_file_filter_add_pattern(filter, ("*." + e.get<std::string>()).c_str());
        gtk_file_chooser_add_filter(fc, filter);
      }
    }
    const gint response = gtk_native_dialog_run(GTK_NATIVE_DIALOG(chooser));
    OJson result = nullptr;
    if (response == GTK_RESPONSE_ACCEPT) {
      GSList* names = gtk_file_chooser_get_filenames(fc);
      OJson list = OJson::array();
      for (GSList* n = names; n; n = n->next) {
        fs::path picked(static_cast<char*>(n->data));
        // What the user picked is theirs to open: the page may reach it from now on. A folder
        // that may never be granted (a disk root, the home folder itself, a system or
        // application folder) is answered but opens nothing; the archive commands then refuse
        // it with their own text.
        if (directory) {
          auto norm = normalize_scope_path(picked);
          if (norm && !forbidden_folder_reason(ctx, *norm)) {
            fs_scope.allow_directory(picked, true);
            remember_picked_folder(app.dirs, picked);
          } else {
            QLOG_WARN("所选目录不开放给页面: {}", picked.string());
          }
        } else {
          fs_scope.allow_file(picked);
        }
        list.push_back(picked.string());
      }
      g_slist_free_full(names, g_free);
      if (!list.empty()) result = multiple ? list : list[0];
    }
    g_object_unref(chooser);
    answer(reply, CommandResult::success(result));
  }

  // ---- Protocols (main thread).
  static void finish(WebKitURISchemeRequest* req, int status, const std::string& content_type,
                     GInputStream* stream, gint64 length,
                     const std::vector<std::pair<std::string, std::string>>& headers) {
    WebKitURISchemeResponse* resp = webkit_uri_scheme_response_new(stream, length);
    webkit_uri_scheme_response_set_status(resp, status, nullptr);
    webkit_uri_scheme_response_set_content_type(resp, content_type.c_str());
    SoupMessageHeaders* h = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(h, "Content-Type", content_type.c_str());
    for (const auto& [k, v] : headers)
      if (k != "Content-Length") soup_message_headers_append(h, k.c_str(), v.c_str());
    webkit_uri_scheme_response_set_http_headers(resp, h);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(req, resp);
    g_object_unref(resp);
    g_object_unref(stream);
  }

  static GInputStream* memory_stream(const std::string& body) {
    GBytes* bytes = g_bytes_new(body.data(), body.size());
    GInputStream* s = g_memory_input_stream_new_from_bytes(bytes);
    g_bytes_unref(bytes);
    return s;
  }

  void serve_app(WebKitURISchemeRequest* req) {
    const char* raw = webkit_uri_scheme_request_get_path(req);
    if (raw && raw == kWritePath) {
      serve_write(req);
      return;
    }
    std::string path = percent_decode(raw ? raw : "/");
    if (path.empty()) path = "/";
    auto served = assets::serve(path);
    if (!served) {
      std::string body = fmt::format("not found: {}", path);
      finish(req, 404, "text/plain; charset=utf-8", memory_stream(body),
             static_cast<gint64>(body.size()), {});
      return;
    }
    // The page's documents (the frames it writes inherit theirs) carry the policy.
    std::vector<std::pair<std::string, std::string>> headers = {{"Cache-Control", "no-cache"}};
    if (app.config.csp && served->content_type.rfind("text/html", 0) == 0)
      headers.emplace_back("Content-Security-Policy",
                           page_policy(*app.config.csp, api_base_in_force()));
    finish(req, 200, served->content_type, memory_stream(served->body),
           static_cast<gint64>(served->body.size()), headers);
  }

  static void finish_reply(WebKitURISchemeRequest* req, int status, const CommandResult& r) {
    std::string body = reply_text(r);
    finish(req, status, "application/json", memory_stream(body), static_cast<gint64>(body.size()),
           {{"Cache-Control", "no-store"}});
  }

  // A piece of an opened file, posted by the page as raw bytes (see kWritePath).
  void serve_write(WebKitURISchemeRequest* req) {
    const char* method = webkit_uri_scheme_request_get_http_method(req);
    const char* uri = webkit_uri_scheme_request_get_uri(req);
    SoupMessageHeaders* in = webkit_uri_scheme_request_get_http_headers(req);
    const char* sent_token =
        in ? soup_message_headers_get_one(in, std::string(kTokenHeader).c_str()) : nullptr;
    const char* view_uri = view && webkit_uri_scheme_request_get_web_view(req) == view
                               ? webkit_web_view_get_uri(view)
                               : nullptr;
    std::string error;
    auto write = accept_bridge_write(method ? method : "", uri ? uri : "", sent_token, token,
                                     view_uri ? view_uri : "", &error);
    if (!write) {
      QLOG_WARN("拒绝页面写入: {}", error);
      finish_reply(req, 403, CommandResult::failure(error));
      return;
    }
    if (auto refused = check_plugin_permission(app.permissions, kMainLabel, "fs", "write")) {
      QLOG_WARN("拒绝插件调用: {}", *refused);
      finish_reply(req, 403, CommandResult::failure(*refused));
      return;
    }
    // The body is in memory already; it is taken here and written on the worker, in order with
    // the plug-in calls (the page closes the file only after its last write was answered).
    std::string data;
    if (GInputStream* body = webkit_uri_scheme_request_get_http_body(req)) {
      char buf[64 * 1024];
      GError* err = nullptr;
      for (;;) {
        gssize n = g_input_stream_read(body, buf, sizeof buf, nullptr, &err);
        if (n <= 0) break;
        data.append(buf, static_cast<size_t>(n));
      }
      g_object_unref(body);
      if (err) {
        std::string text = fmt::format("failed to read the data: {}", err->message);
        g_error_free(err);
        finish_reply(req, 400, CommandResult::failure(text));
        return;
      }
    }
    g_object_ref(req);
    worker.post([this, req, write = *write, data = std::move(data)] {
      CommandResult r = plugins->write_resource(write.rid, data, write.offset);
      post_to_main([req, r = std::move(r)] {
        finish_reply(req, 200, r);
        g_object_unref(req);
      });
    });
  }

  void serve_asset(WebKitURISchemeRequest* req) {
    const char* raw = webkit_uri_scheme_request_get_path(req);
    SoupMessageHeaders* in = webkit_uri_scheme_request_get_http_headers(req);
    const char* range = in ? soup_message_headers_get_one(in, "Range") : nullptr;
    const char* origin = in ? soup_message_headers_get_one(in, "Origin") : nullptr;
    AssetResponse r = assets->handle(raw ? raw : "", range ? range : "");
    // Only our own page may read these across origins.
    if (origin && is_app_origin(origin)) {
      r.headers.emplace_back("Access-Control-Allow-Origin", origin);
      r.headers.emplace_back("Access-Control-Expose-Headers",
                             "Content-Range, Accept-Ranges, Content-Length");
    }
    if (r.status != 200 && r.status != 206) {
      finish(req, r.status, r.content_type, memory_stream(r.body),
             static_cast<gint64>(r.body.size()), r.headers);
      return;
    }
    GError* err = nullptr;
    GFile* file = g_file_new_for_path(r.file.c_str());
    GFileInputStream* stream = g_file_read(file, nullptr, &err);
    g_object_unref(file);
    if (!stream) {
      std::string body = fmt::format("failed to open: {}", err ? err->message : "");
      if (err) g_error_free(err);
      finish(req, 404, "text/plain; charset=utf-8", memory_stream(body),
             static_cast<gint64>(body.size()), r.headers);
      return;
    }
    if (r.status == 206) {
      // A range is read out (at most kMaxOpenRange bytes) so the answer ends where it says.
      std::string buf(r.length, '\0');
      gsize got = 0;
      bool ok = g_seekable_seek(G_SEEKABLE(stream), static_cast<goffset>(r.offset), G_SEEK_SET,
                                nullptr, nullptr) &&
                g_input_stream_read_all(G_INPUT_STREAM(stream), buf.data(), buf.size(), &got,
                                        nullptr, nullptr);
      g_object_unref(stream);
      buf.resize(ok ? got : 0);
      finish(req, 206, r.content_type, memory_stream(buf), static_cast<gint64>(buf.size()),
             r.headers);
      return;
    }
    finish(req, 200, r.content_type, G_INPUT_STREAM(stream), static_cast<gint64>(r.length),
           r.headers);
  }

  // ---- Navigation.
  bool decide_policy(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
          WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      std::string target = uri ? uri : "";
      webkit_policy_decision_ignore(decision);
      if (shell_open_allowed(target)) {
        worker.post([this, target] {
          if (auto e = platform->open_with_system(target)) QLOG_WARN("打开外部链接失败: {}", *e);
        });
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

  // ---- Building the window.
  std::optional<std::string> start() {
    const WindowConfig* cfg = app.config.window(kMainLabel);
    if (!cfg) return std::string(kMissingMainWindowText);

    // Without a GPU the page is painted by the CPU and shown without GL compositing: the web
    // process then makes no GL context at all (set before the first web process starts, which
    // inherits the variable; a value the user set stands).
    const bool software_gl = only_software_gl();
    if (software_gl) setenv("WEBKIT_SKIA_ENABLE_CPU_RENDERING", "1", 0);

    std::error_code ec;
    fs::create_directories(app.dirs.webview_data, ec);
    WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
        "base-data-directory", (app.dirs.webview_data / "data").c_str(), "base-cache-directory",
        (app.dirs.webview_data / "cache").c_str(), nullptr);
    context = webkit_web_context_new_with_website_data_manager(data);
    g_object_unref(data);

    WebKitSecurityManager* sm = webkit_web_context_get_security_manager(context);
    for (const char* scheme : {"quorix", "quorix-asset"}) {
      webkit_security_manager_register_uri_scheme_as_secure(sm, scheme);
      webkit_security_manager_register_uri_scheme_as_cors_enabled(sm, scheme);
    }
    webkit_web_context_register_uri_scheme(
        context, std::string(kAppScheme).c_str(),
        [](WebKitURISchemeRequest* r, gpointer self) { static_cast<Impl*>(self)->serve_app(r); },
        this, nullptr);
    webkit_web_context_register_uri_scheme(
        context, std::string(kAssetScheme).c_str(),
        [](WebKitURISchemeRequest* r, gpointer self) { static_cast<Impl*>(self)->serve_asset(r); },
        this, nullptr);

    if (options.allow_automation) {
      webkit_web_context_set_automation_allowed(context, TRUE);
      g_signal_connect(
          context, "automation-started",
          G_CALLBACK(+[](WebKitWebContext*, WebKitAutomationSession* session, gpointer self) {
            WebKitApplicationInfo* info = webkit_application_info_new();
            webkit_application_info_set_name(info, "quorix");
            webkit_application_info_set_version(info, 1, 1, 26);
            webkit_automation_session_set_application_info(session, info);
            webkit_application_info_unref(info);
            g_signal_connect(
                session, "create-web-view",
                G_CALLBACK(+[](WebKitAutomationSession*, gpointer s) -> WebKitWebView* {
                  return static_cast<Impl*>(s)->view;
                }),
                self);
          }),
          this);
    }

    WebKitUserContentManager* ucm = webkit_user_content_manager_new();
    std::string script = bridge_user_script(token, page_api_base(run_api_base()));
    WebKitUserScript* us =
        webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(ucm, us);
    webkit_user_script_unref(us);
    g_signal_connect(
        ucm,
        (std::string("script-message-with-reply-received::") + std::string(kMessageHandler))
            .c_str(),
        G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* v, WebKitScriptMessageReply* reply,
                       gpointer self) -> gboolean {
          static_cast<Impl*>(self)->on_message(v, reply);
          return TRUE;
        }),
        this);
    webkit_user_content_manager_register_script_message_handler_with_reply(
        ucm, std::string(kMessageHandler).c_str(), nullptr);

    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_enable_developer_extras(settings, options.allow_automation);
    webkit_settings_set_javascript_can_access_clipboard(settings, TRUE);
    webkit_settings_set_enable_media_stream(settings, TRUE);
    webkit_settings_set_enable_write_console_messages_to_stdout(settings, options.allow_automation);
    if (software_gl)
      webkit_settings_set_hardware_acceleration_policy(settings,
                                                       WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);

    view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                        "user-content-manager", ucm, "settings", settings,
                                        "is-controlled-by-automation",
                                        static_cast<gboolean>(options.allow_automation), nullptr));
    g_object_unref(ucm);
    g_object_unref(settings);

    g_signal_connect(view, "decide-policy",
                     G_CALLBACK(+[](WebKitWebView*, WebKitPolicyDecision* d,
                                    WebKitPolicyDecisionType t, gpointer self) -> gboolean {
                       return static_cast<Impl*>(self)->decide_policy(d, t);
                     }),
                     this);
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
    g_signal_connect(
        view, "web-process-terminated",
        G_CALLBACK(+[](WebKitWebView* v, WebKitWebProcessTerminationReason reason, gpointer self) {
          QLOG_WARN("网页进程已结束 (原因 {})", static_cast<int>(reason));
          static_cast<Impl*>(self)->page_process_ended(v, reason);
        }),
        this);

    window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWindow* w = GTK_WINDOW(window);
    gtk_window_set_title(w, cfg->title.c_str());
    gtk_window_set_default_size(w, static_cast<int>(cfg->width), static_cast<int>(cfg->height));
    set_min_size(cfg->min_width, cfg->min_height);
    gtk_window_set_resizable(w, cfg->resizable);
    gtk_window_set_decorated(w, cfg->decorations);
    if (cfg->center) gtk_window_set_position(w, GTK_WIN_POS_CENTER);
    gtk_window_set_role(w, kMainLabel);
    set_window_icon();
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    g_signal_connect(window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer self) {
                       static_cast<Impl*>(self)->view = nullptr;
                       gtk_main_quit();
                     }),
                     this);

    std::string entry = cfg->url.empty() ? "index.html" : cfg->url;
    webkit_web_view_load_uri(view, app_url(entry).c_str());
    if (cfg->visible) gtk_widget_show_all(window);
    if (cfg->maximized) gtk_window_maximize(w);
    if (cfg->fullscreen) gtk_window_fullscreen(w);

    auto stop = on_setup(app, this);
    log_run_api_base();
    if (software_gl) QLOG_INFO("本机没有 GPU 渲染节点，网页改用 CPU 绘制，不做硬件合成");
    return stop;
  }

  // After the start-up lines: which base the page was handed (the page applies the same rule).
  static void log_run_api_base() {
    const RunApiBase& run_base = run_api_base();
    if (run_base.origin) {
      QLOG_INFO("本次运行使用 {} 指定的云端地址: {}", kRunApiBaseVariable, *run_base.origin);
    } else if (!run_base.given.empty()) {
      // The text itself is not logged: a refused value may carry credentials.
      QLOG_WARN("{} 不是可用的云端地址（只接受 https，或指向本机的 http），本次运行使用内置地址",
                kRunApiBaseVariable);
    }
  }

  void set_window_icon() {
    auto logo = assets::serve("/logo.png");
    if (!logo) return;
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
    if (gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(logo->body.data()),
                                logo->body.size(), nullptr) &&
        gdk_pixbuf_loader_close(loader, nullptr)) {
      if (GdkPixbuf* pb = gdk_pixbuf_loader_get_pixbuf(loader))
        gtk_window_set_icon(GTK_WINDOW(window), pb);
    } else {
      gdk_pixbuf_loader_close(loader, nullptr);
    }
    g_object_unref(loader);
  }
};

WebKitShell::WebKitShell(AppContext app, const RunOptions& options)
    : impl_(std::make_unique<Impl>(std::move(app), options)) {}

WebKitShell::~WebKitShell() = default;

std::optional<std::string> WebKitShell::start() { return impl_->start(); }

}  // namespace quorix::shell
