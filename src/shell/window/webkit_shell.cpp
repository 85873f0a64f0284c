#include "shell/window/webkit_shell.h"

#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "lib/assets/embedded_assets.h"
#include "lib/command.h"
#include "lib/fs_scope.h"
#include "lib/log.h"
#include "platform/platform.h"
#include "shell/bridge/bridge.h"
#include "shell/plugins/plugins.h"
#include "shell/schemes/asset_protocol.h"
#include "shell/schemes/media_server.h"
#include "shell/schemes/page_policy.h"
#include "shell/settings/api_base_setting.h"
#include "shell/settings/run_base.h"
#include "shell/window/app_schemes.h"
#include "shell/window/dialogs.h"
#include "shell/window/gtk_refs.h"
#include "shell/window/main_loop.h"
#include "shell/window/main_window.h"
#include "shell/window/page_bridge.h"
#include "shell/window/reload_budget.h"
#include "shell/window/startup.h"
#include "shell/window/view_guards.h"
#include "shell/window/window_place.h"

namespace quorix::shell {

namespace fs = std::filesystem;

namespace {

fs::path exe_dir() {
  std::error_code ec;
  auto p = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::path() : p.parent_path();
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

// What the window shows once its page could not be kept running.
constexpr const char* kPageStoppedText = "页面已停止响应，请关闭并重新打开程序";

// The start-up lines after the hook's: which base the page was handed (the page applies the same
// rule).
void log_run_api_base(const ApiBaseSetting& api_base) {
  const RunApiBase& run_base = run_api_base();
  if (!run_base.origin && run_base.given.empty() && !api_base.saved().empty()) {
    QLOG_INFO("本次运行使用保存的云端地址: {}", api_base.saved());
  } else if (run_base.origin) {
    QLOG_INFO("本次运行使用 {} 指定的云端地址: {}", kRunApiBaseVariable, *run_base.origin);
  } else if (!run_base.given.empty()) {
    // The text itself is not logged: a refused value may carry credentials.
    QLOG_WARN("{} 不是可用的云端地址（只接受 https，或指向本机的 http），本次运行使用内置地址",
              kRunApiBaseVariable);
  }
}

}  // namespace

struct WebKitShell::Impl : public EventSink {
  AppContext app;
  RunOptions options;
  std::string token;
  FsScope fs_scope;
  std::unique_ptr<platform::Platform> platform;
  ApiBaseSetting api_base{app.dirs.app_state, run_api_base(), std::string(builtin_api_base())};
  CommandContext ctx;
  std::unique_ptr<WorkerPlugins> plugins;
  std::unique_ptr<AssetProtocol> assets;
  std::unique_ptr<MediaServer> media;
  std::unique_ptr<AppSchemes> schemes;
  // Before the worker: the worker's last jobs answer through the bridge.
  std::unique_ptr<PageBridge> bridge;
  SerialWorker worker;

  MainWindow main_window;
  WebKitWebView* view = nullptr;
  // The reloads of the page after its web process ended unasked; once they are spent, the window
  // shows that the page stopped.
  ReloadBudget page_reloads;
  bool page_stopped = false;
  WebKitWebContext* context = nullptr;
  // The content manager (the view holds it, from the view's making to its end) and the bridge
  // script in it.
  WebKitUserContentManager* ucm = nullptr;
  GRef<WebKitUserScript> bridge_script;
  // A new window the page asked for opens in the system's handler, off the GTK thread.
  OpenExternal open_new_window = [this](const std::string& target) {
    worker.post([this, target] {
      if (auto opened = platform->open_with_system(target); !opened)
        QLOG_WARN("打开外部链接失败: {}", opened.error);
    });
  };

  Impl(AppContext a, const RunOptions& o)
      : app(std::move(a)),
        options(o),
        token(make_launch_token()),
        fs_scope(app.permissions.fs_allow, app.permissions.fs_deny, app.dirs),
        platform(platform::make_system_platform()) {
    ctx.dirs = app.dirs;
    ctx.fs_scope = &fs_scope;
    ctx.events = this;
    ctx.window = &main_window;
    ctx.platform = platform.get();
    ctx.exe_dir = exe_dir();
    ctx.resource_dir = ctx.exe_dir;
    ctx.service_origin = [this] { return api_base.excepted(); };
    ctx.unconfirmed_base_reason = [this](std::string_view url) {
      return api_base.is_unconfirmed_base(url) ? std::string(kUnconfirmedBaseText) : std::string();
    };

    PluginEnv env;
    env.config = &app.config;
    env.dirs = app.dirs;
    env.fs_scope = &fs_scope;
    env.exe_dir = ctx.exe_dir;
    env.resource_dir = ctx.resource_dir;
    platform::Platform* p = platform.get();
    env.open_external = [p](const std::string& target) { return p->open_with_system(target); };
    env.events = this;
    env.local_origin = [this] { return api_base.excepted(); };
    env.is_unconfirmed_base = [this](std::string_view url) {
      return api_base.is_unconfirmed_base(url);
    };
    env.save_api_base = [this](std::string_view text, bool page_stored) {
      return save_api_base(text, page_stored);
    };
    plugins = std::make_unique<WorkerPlugins>(std::move(env));

    assets = std::make_unique<AssetProtocol>(app.config.asset_scope, app.dirs);
    media = std::make_unique<MediaServer>(*assets);

    SchemeEnv schemes_env;
    schemes_env.app = &app;
    schemes_env.token = token;
    schemes_env.worker = &worker;
    schemes_env.plugins = plugins.get();
    schemes_env.assets = assets.get();
    schemes_env.api_base = &api_base;
    schemes_env.media_origin = media->origin();
    schemes_env.view = [this] { return view; };
    schemes = std::make_unique<AppSchemes>(std::move(schemes_env));

    PageBridgeEnv bridge_env;
    bridge_env.permissions = &app.permissions;
    bridge_env.token = token;
    bridge_env.worker = &worker;
    bridge_env.ctx = &ctx;
    bridge_env.plugins = plugins.get();
    bridge_env.window = &main_window;
    bridge_env.events = this;
    bridge_env.view = [this] { return view; };
    bridge_env.page_stopped = [this] { return page_stopped; };
    bridge = std::make_unique<PageBridge>(std::move(bridge_env));
  }

  // A page whose web process crashed (or was killed) leaves a blank window: it is loaded again,
  // at most three times in ten minutes; after that the window says that the page stopped, so a
  // page that cannot run is not loaded over and over.
  void page_process_ended(WebKitWebView* v, WebKitWebProcessTerminationReason reason) {
    if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;
    if (page_stopped) return;
    if (!page_reloads.take(std::chrono::steady_clock::now())) {
      QLOG_WARN("网页进程接连结束，不再重新载入页面");
      show_page_stopped();
      return;
    }
    QLOG_INFO("重新载入页面");
    webkit_web_view_reload(v);
  }

  // A base the page saved: the next page load is handed it (queued before the page's answer). A
  // base saved on this computer or the local network is asked about in the shell's own dialog,
  // after the answer, as TrustQuestions allows: until the user trusts it, downloads and ffmpeg do
  // not reach it. A base the page had stored itself, taken over at the first start, is asked
  // about as the shell's own question.
  Outcome<SavedApiBase> save_api_base(std::string_view text, bool page_stored) {
    auto saved = page_stored ? api_base.take_page_stored(text) : api_base.save(text);
    if (!saved) return saved;
    if (page_stored) {
      if (saved->changed) QLOG_INFO("已保存页面早先存下的云端地址: {}", saved->base);
    } else if (saved->base.empty()) {
      QLOG_INFO("已清除保存的云端地址，改用内置地址");
    } else {
      QLOG_INFO("已保存云端地址: {}", saved->base);
    }
    post_to_main([this, ask = saved->unconfirmed_local ? saved->base : "", trust = saved->trust,
                  by = page_stored ? TrustAsker::shell : TrustAsker::page] {
      install_bridge_script();
      if (!ask.empty()) ask_trust(ask, trust, by);
    });
    return saved;
  }

  // The trust questions: which may go up, the user's real clicks on the view (a save from the
  // settings page with one may ask again after a no), and the page lives, counted by the loads
  // that committed a new document.
  TrustQuestions trust_questions;
  UserClicks user_clicks;
  std::uint64_t page_life = 0;

  // Whether the page shows the settings page, where the base is saved with a click.
  bool on_settings_page() const {
    const char* uri = view ? webkit_web_view_get_uri(view) : nullptr;
    const char* fragment = uri ? std::strchr(uri, '#') : nullptr;
    if (!fragment) return false;
    const std::string_view route(fragment + 1);
    return route == "/settings" || route.rfind("/settings?", 0) == 0;
  }

  void ask_trust(const std::string& origin, BaseTrust trust, TrustAsker by) {
    if (page_stopped || !main_window.window) return;
    // A click of the user's that came just before, on the settings page, is what makes a page's
    // save the user's own.
    if (by == TrustAsker::page && user_clicks.take(UserClicks::Clock::now()) && on_settings_page())
      by = TrustAsker::click;
    if (!trust_questions.may_ask(origin, trust, by, page_life)) {
      QLOG_INFO("不再询问是否信任 {}：{}", origin,
                trust_questions.open()
                    ? "已有一个询问未答"
                    : "您已答过，或这一页已问过；在「系统设置」点「保存设置」可再问");
      return;
    }
    QLOG_INFO("询问是否信任本机/局域网地址: {}", origin);
    ask_local_api_base(GTK_WINDOW(main_window.window), origin,
                       [this, origin](std::optional<bool> yes) { trust_answered(origin, yes); });
  }

  void trust_answered(const std::string& origin, std::optional<bool> answer) {
    trust_questions.answered(origin, answer);
    // The program is closing with the question open: it is asked again at the next start.
    if (!answer) return;
    const bool yes = *answer;
    auto kept = yes ? api_base.confirm(origin) : api_base.decline(origin);
    if (!kept)
      QLOG_WARN("保存信任失败: {}", kept.error);
    else if (!yes)
      QLOG_INFO("未信任本机/局域网地址 {}：下载和剪辑不读取它", origin);
    else if (*kept)
      QLOG_INFO("已信任本机/局域网地址: {}", origin);
    else
      QLOG_INFO("云端地址已改，{} 的信任未保存", origin);
    // The page's next load is handed the answer; the page now is told at once.
    install_bridge_script();
    emit(kApiBaseTrustEvent, page_api_base_json(api_base.for_page()));
  }

  // Runs a script in the page, from any thread (on the main loop, without waiting for a result).
  void to_page(std::string js) {
    post_to_main([this, js = std::move(js)] {
      if (view && !page_stopped)
        webkit_web_view_evaluate_javascript(view, js.c_str(), static_cast<gssize>(js.size()),
                                            nullptr, nullptr, nullptr, nullptr, nullptr);
    });
  }

  // The window's message in place of the view, drawn by GTK: it needs no web process, the very
  // thing that could not be kept running. The view is kept (unshown) for the parts that name it;
  // nothing is sent to it any more.
  void show_page_stopped() {
    page_stopped = true;
    GtkWidget* v = GTK_WIDGET(view);
    g_object_ref(v);
    gtk_container_remove(GTK_CONTAINER(main_window.window), v);
    GtkWidget* label = gtk_label_new(kPageStoppedText);
    gtk_label_set_line_wrap(GTK_LABEL(label), TRUE);
    gtk_label_set_justify(GTK_LABEL(label), GTK_JUSTIFY_CENTER);
    auto attrs = adopt_gref(pango_attr_list_new());
    pango_attr_list_insert(attrs.get(), pango_attr_scale_new(1.5));
    gtk_label_set_attributes(GTK_LABEL(label), attrs.get());
    gtk_widget_set_margin_start(label, 24);
    gtk_widget_set_margin_end(label, 24);
    gtk_container_add(GTK_CONTAINER(main_window.window), label);
    gtk_widget_show(label);
    QLOG_WARN("窗口改为显示: {}", kPageStoppedText);
  }

  // ---- EventSink: from any thread to every listener of the page.
  void emit(std::string_view event, const OJson& payload) override {
    to_page(fmt::format("window.__QUORIX_EVENT__ && window.__QUORIX_EVENT__({},{});",
                        dump_compact(OJson(std::string(event))), dump_compact(payload)));
  }

  // ---- Building the window.
  Outcome<void> start() {
    const WindowConfig* cfg = app.config.window(kMainLabel);
    if (!cfg) return Outcome<void>::fail(std::string(kMissingMainWindowText));

    // Without a GPU the page is painted by the CPU and shown without GL compositing: the web
    // process then makes no GL context at all (set before the first web process starts, which
    // inherits the variable; a value the user set stands).
    const bool software_gl = only_software_gl();
    if (software_gl) setenv("WEBKIT_SKIA_ENABLE_CPU_RENDERING", "1", 0);

    make_web_context();
    if (options.allow_automation) allow_automation();
    make_view(make_content_manager(), software_gl);
    guard_view(view, &open_new_window);
    watch_user_clicks();
    watch_page_process();
    watch_page_loads();
    make_window(*cfg);
    load_and_show(*cfg);

    auto set_up = on_setup(app, &main_window);
    log_run_api_base(api_base);
    // A saved local base that was never asked about (an earlier build's) is asked about once.
    if (std::string ask = api_base.start_question(); !ask.empty())
      post_to_main([this, ask] { ask_trust(ask, BaseTrust::unasked, TrustAsker::shell); });
    media->log_state();
    if (software_gl) QLOG_INFO("本机没有 GPU 渲染节点，网页改用 CPU 绘制，不做硬件合成");
    return set_up;
  }

  // The web context with its own data folders and the application's schemes.
  void make_web_context() {
    std::error_code ec;
    fs::create_directories(app.dirs.webview_data, ec);
    auto data = adopt_gref(webkit_website_data_manager_new(
        "base-data-directory", (app.dirs.webview_data / "data").c_str(), "base-cache-directory",
        (app.dirs.webview_data / "cache").c_str(), nullptr));
    context = webkit_web_context_new_with_website_data_manager(data.get());
    schemes->register_on(context);
  }

  // A WebDriver session drives the one view there is.
  void allow_automation() {
    webkit_web_context_set_automation_allowed(context, TRUE);
    g_signal_connect(
        context, "automation-started",
        G_CALLBACK(+[](WebKitWebContext*, WebKitAutomationSession* session, gpointer self) {
          auto info = adopt_gref(webkit_application_info_new());
          webkit_application_info_set_name(info.get(), "quorix");
          webkit_application_info_set_version(info.get(), 1, 1, 26);
          webkit_automation_session_set_application_info(session, info.get());
          g_signal_connect(session, "create-web-view",
                           G_CALLBACK(+[](WebKitAutomationSession*, gpointer s) -> WebKitWebView* {
                             return static_cast<Impl*>(s)->view;
                           }),
                           self);
        }),
        this);
  }

  // The bridge script with the bases the shell holds now, in place of the one before.
  void install_bridge_script() {
    // After the window is gone the view has taken the content manager with it.
    if (!ucm || (bridge_script && !view)) return;
    if (bridge_script) webkit_user_content_manager_remove_script(ucm, bridge_script.get());
    std::string script = bridge_user_script(token, api_base.for_page(), media->base());
    bridge_script = adopt_gref(
        webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr));
    webkit_user_content_manager_add_script(ucm, bridge_script.get());
  }

  // The bridge: its script at document start and the handler of the page's messages. The
  // reference answered goes to the view; `ucm` borrows the manager from it.
  GRef<WebKitUserContentManager> make_content_manager() {
    auto made = adopt_gref(webkit_user_content_manager_new());
    ucm = made.get();
    install_bridge_script();
    bridge->attach(ucm);
    return made;
  }

  void make_view(GRef<WebKitUserContentManager> content, bool software_gl) {
    auto settings = adopt_gref(webkit_settings_new());
    WebKitSettings* s = settings.get();
    webkit_settings_set_enable_developer_extras(s, options.allow_automation);
    webkit_settings_set_javascript_can_access_clipboard(s, TRUE);
    webkit_settings_set_enable_media_stream(s, TRUE);
    webkit_settings_set_enable_write_console_messages_to_stdout(s, options.allow_automation);
    if (software_gl)
      webkit_settings_set_hardware_acceleration_policy(s,
                                                       WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);

    // The page plays what it starts by itself (a preview opens playing), sound and all.
    auto policies = adopt_gref(
        webkit_website_policies_new_with_policies("autoplay", WEBKIT_AUTOPLAY_ALLOW, nullptr));

    // The view takes references of its own to the manager, settings and policies.
    view = WEBKIT_WEB_VIEW(g_object_new(
        WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content.get(),
        "settings", s, "website-policies", policies.get(), "is-controlled-by-automation",
        static_cast<gboolean>(options.allow_automation), nullptr));
  }

  // The user's own clicks on the view: events of the display, which no page script can make (its
  // clicks stay inside the web process).
  void watch_user_clicks() {
    g_signal_connect(view, "button-release-event",
                     G_CALLBACK(+[](GtkWidget*, GdkEventButton* e, gpointer self) -> gboolean {
                       if (e->button == GDK_BUTTON_PRIMARY && !e->send_event)
                         static_cast<Impl*>(self)->user_clicks.clicked(UserClicks::Clock::now());
                       return FALSE;
                     }),
                     this);
  }

  // The page loaded again after its web process ended unasked.
  void watch_page_process() {
    g_signal_connect(
        view, "web-process-terminated",
        G_CALLBACK(+[](WebKitWebView* v, WebKitWebProcessTerminationReason reason, gpointer self) {
          QLOG_WARN("网页进程已结束 (原因 {})", static_cast<int>(reason));
          static_cast<Impl*>(self)->page_process_ended(v, reason);
        }),
        this);
  }

  // A page load that committed its new document ends what the page before it held open. Queued
  // on the worker behind the earlier page's calls, ahead of any call of the new one.
  void watch_page_loads() {
    g_signal_connect(view, "load-changed",
                     G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer self) {
                       if (event != WEBKIT_LOAD_COMMITTED) return;
                       auto* impl = static_cast<Impl*>(self);
                       ++impl->page_life;
                       impl->worker.post([impl] {
                         if (const auto n = impl->plugins->end_page())
                           QLOG_INFO("页面已重新载入，关闭上一页打开的 {} 个文件", n);
                       });
                     }),
                     this);
  }

  void make_window(const WindowConfig& cfg) {
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    main_window.window = window;
    GtkWindow* w = GTK_WINDOW(window);
    gtk_window_set_title(w, cfg.title.c_str());
    gtk_window_set_default_size(w, static_cast<int>(cfg.width), static_cast<int>(cfg.height));
    main_window.set_min_size(cfg.min_width, cfg.min_height);
    gtk_window_set_resizable(w, cfg.resizable);
    gtk_window_set_decorated(w, cfg.decorations);
    if (cfg.center) place_window();
    gtk_window_set_role(w, kMainLabel);
    set_window_icon();
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    main_window.view = GTK_WIDGET(view);
    g_signal_connect(window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer self) {
                       static_cast<Impl*>(self)->view = nullptr;
                       static_cast<Impl*>(self)->main_window.view = nullptr;
                       gtk_main_quit();
                     }),
                     this);
  }

  // Centred on its monitor; when another copy of the program has its window open on this
  // display, a step aside from it (each copy would open exactly over the first).
  void place_window() {
    GtkWindow* w = GTK_WINDOW(main_window.window);
    const char* display = gdk_display_get_name(gtk_widget_get_display(main_window.window));
    main_window.place = take_window_place(display ? display : "");
    if (main_window.place == 0) {
      gtk_window_set_position(w, GTK_WIN_POS_CENTER);
      return;
    }
    main_window.center();
    QLOG_INFO("这块屏幕上已开着本程序的其他窗口，本窗口错开放在第 {} 个位置",
              main_window.place + 1);
  }

  void load_and_show(const WindowConfig& cfg) {
    GtkWindow* w = GTK_WINDOW(main_window.window);
    std::string entry = cfg.url.empty() ? "index.html" : cfg.url;
    webkit_web_view_load_uri(view, app_url(entry).c_str());
    if (cfg.visible) gtk_widget_show_all(main_window.window);
    if (cfg.maximized) gtk_window_maximize(w);
    if (cfg.fullscreen) gtk_window_fullscreen(w);
  }

  void set_window_icon() {
    auto logo = assets::serve("/logo.png");
    if (!logo) return;
    auto holder = adopt_gref(gdk_pixbuf_loader_new());
    GdkPixbufLoader* loader = holder.get();
    if (gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(logo->body.data()),
                                logo->body.size(), nullptr) &&
        gdk_pixbuf_loader_close(loader, nullptr)) {
      if (GdkPixbuf* pb = gdk_pixbuf_loader_get_pixbuf(loader))
        gtk_window_set_icon(GTK_WINDOW(main_window.window), pb);
    } else {
      gdk_pixbuf_loader_close(loader, nullptr);
    }
  }
};

WebKitShell::WebKitShell(AppContext app, const RunOptions& options)
    : impl_(std::make_unique<Impl>(std::move(app), options)) {}

WebKitShell::~WebKitShell() = default;

Outcome<void> WebKitShell::start() { return impl_->start(); }

}  // namespace quorix::shell
