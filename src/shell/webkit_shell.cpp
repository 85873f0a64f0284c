#include "shell/webkit_shell.h"

#include <unistd.h>

#include <chrono>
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
#include "shell/api_base_setting.h"
#include "shell/app_schemes.h"
#include "shell/asset_protocol.h"
#include "shell/bridge.h"
#include "shell/dialogs.h"
#include "shell/page_policy.h"
#include "shell/plugins.h"
#include "shell/reload_budget.h"
#include "shell/run_base.h"
#include "shell/startup.h"
#include "shell/view_guards.h"
#include "shell/window_plugin.h"

namespace quorix::shell {

namespace fs = std::filesystem;

namespace {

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

// A call's answer made at once, in the signal that brought the message: the value is made in the
// message's own context and handed over there; nothing of the engine is kept past the signal.
void reply_now(JSCValue* message, WebKitScriptMessageReply* reply, const std::string& text) {
  JSCValue* v = jsc_value_new_string(jsc_value_get_context(message), text.c_str());
  webkit_script_message_reply_return_value(reply, v);
  g_object_unref(v);
}

// The reply to a call that is answered later, through the view (null: the page waits for it).
void reply_later(JSCValue* message, WebKitScriptMessageReply* reply) {
  JSCValue* v = jsc_value_new_null(jsc_value_get_context(message));
  webkit_script_message_reply_return_value(reply, v);
  g_object_unref(v);
}

// What the window shows once its page could not be kept running.
constexpr const char* kPageStoppedText = "页面已停止响应，请关闭并重新打开程序";

// Hands an answer to the bridge script's handler, which settles the call `id` of the page load
// tagged `page` with `text` (a reply_text); a page of another load ignores it.
constexpr const char* kAnswerFunction =
    "window.__QUORIX_REPLY__ && window.__QUORIX_REPLY__(page, id, text);";

// Which call of which page load an answer is for.
struct PageCall {
  std::string page;
  std::uint64_t id = 0;
};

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

// Always queued for the main loop. (GLib's "invoke" would run the function at once on a thread
// that manages to take the default context while the main loop is between two rounds: the
// page's answers and events would then touch the web view and the JavaScript engine from a
// worker thread, which crashes the program.)
void post_to_main(std::function<void()> fn) {
  g_idle_add_full(G_PRIORITY_DEFAULT, run_posted, new std::function<void()>(std::move(fn)),
                  free_posted);
}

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
  std::unique_ptr<AppSchemes> schemes;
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
  WebKitUserScript* bridge_script = nullptr;
  // A new window the page asked for opens in the system's handler, off the GTK thread.
  OpenExternal open_new_window = [this](const std::string& target) {
    worker.post([this, target] {
      if (auto e = platform->open_with_system(target)) QLOG_WARN("打开外部链接失败: {}", *e);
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

    PluginEnv env;
    env.config = &app.config;
    env.dirs = app.dirs;
    env.fs_scope = &fs_scope;
    env.exe_dir = ctx.exe_dir;
    env.resource_dir = ctx.resource_dir;
    platform::Platform* p = platform.get();
    env.open_external = [p](const std::string& target) {
      auto e = p->open_with_system(target);
      return e ? Outcome<void>::fail(*e) : Outcome<void>::ok();
    };
    env.events = this;
    env.local_origin = [this] { return api_base.excepted(); };
    env.save_api_base = [this](std::string_view text, bool page_stored) {
      return save_api_base(text, page_stored);
    };
    plugins = std::make_unique<WorkerPlugins>(std::move(env));

    assets = std::make_unique<AssetProtocol>(app.config.asset_scope, app.dirs);

    SchemeEnv schemes_env;
    schemes_env.app = &app;
    schemes_env.token = token;
    schemes_env.worker = &worker;
    schemes_env.plugins = plugins.get();
    schemes_env.assets = assets.get();
    schemes_env.api_base = &api_base;
    schemes_env.view = [this] { return view; };
    schemes = std::make_unique<AppSchemes>(std::move(schemes_env));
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
  // after the answer: until the user trusts it, downloads and ffmpeg do not reach it. A base the
  // page had stored itself is taken without the question (it is asked when saved again).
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
    post_to_main([this, ask = !page_stored && saved->unconfirmed_local ? saved->base : ""] {
      install_bridge_script();
      if (!ask.empty()) ask_trust(ask);
    });
    return saved;
  }

  // One question at a time: a base saved while it is open is not asked about (saving it again
  // asks), so no page can stack them up.
  bool asking_trust = false;
  void ask_trust(const std::string& origin) {
    if (asking_trust || page_stopped) return;
    asking_trust = true;
    QLOG_INFO("询问是否信任本机/局域网地址: {}", origin);
    const bool yes = confirm_local_api_base(GTK_WINDOW(main_window.window), origin);
    asking_trust = false;
    if (!yes) {
      QLOG_INFO("未信任本机/局域网地址 {}：下载和剪辑不读取它", origin);
      return;
    }
    auto kept = api_base.confirm(origin);
    if (!kept)
      QLOG_WARN("保存信任失败: {}", kept.error);
    else if (*kept)
      QLOG_INFO("已信任本机/局域网地址: {}", origin);
    else
      QLOG_INFO("云端地址已改，{} 的信任未保存", origin);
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
    PangoAttrList* attrs = pango_attr_list_new();
    pango_attr_list_insert(attrs, pango_attr_scale_new(1.5));
    gtk_label_set_attributes(GTK_LABEL(label), attrs);
    pango_attr_list_unref(attrs);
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

  // ---- Answers to the page, as text, from any thread. The text is an argument of a fixed
  // function of the page, not a part of a script: nothing of it is read as code, and a large
  // answer is not lexed as a literal (which took three times as long as the reading itself).
  void answer(const PageCall& call, const CommandResult& r) {
    post_to_main([this, call, text = reply_text(r)] {
      if (!view || page_stopped) return;
      GVariantBuilder args;
      g_variant_builder_init(&args, G_VARIANT_TYPE_VARDICT);
      g_variant_builder_add(&args, "{sv}", "page", g_variant_new_string(call.page.c_str()));
      g_variant_builder_add(&args, "{sv}", "id",
                            g_variant_new_double(static_cast<double>(call.id)));
      g_variant_builder_add(&args, "{sv}", "text", g_variant_new_string(text.c_str()));
      webkit_web_view_call_async_javascript_function(view, kAnswerFunction, -1,
                                                     g_variant_builder_end(&args), nullptr, nullptr,
                                                     nullptr, nullptr, nullptr);
    });
  }

  ReplyFn answer_later(PageCall call) {
    return [this, call = std::move(call)](CommandResult r) { answer(call, r); };
  }

  // The page's message is read to text here and answered before the signal returns: a refusal
  // or a main-thread plug-in's answer in the reply itself, any other call later, by its number.
  void on_message(JSCValue* value, WebKitScriptMessageReply* reply) {
    Json message;
    if (jsc_value_is_string(value)) {
      char* s = jsc_value_to_string(value);
      auto parsed = parse_bridge_text(s);
      g_free(s);
      if (!parsed) {
        QLOG_WARN("拒绝页面调用: {}", parsed.error);
        reply_now(value, reply, reply_text(CommandResult::failure(parsed.error)));
        return;
      }
      message = std::move(*parsed);
    } else {
      const std::string not_text = fmt::format("{} (not a text)", kNotJsonText);
      QLOG_WARN("拒绝页面调用: {}", not_text);
      reply_now(value, reply, reply_text(CommandResult::failure(not_text)));
      return;
    }
    const char* uri = webkit_web_view_get_uri(view);
    auto call = accept_bridge_message(std::move(message), token, uri ? uri : "");
    if (!call) {
      QLOG_WARN("拒绝页面调用: {}", call.error);
      reply_now(value, reply, reply_text(CommandResult::failure(call.error)));
      return;
    }
    if (call->kind == BridgeCall::Kind::Plugin) {
      if (auto granted =
              check_plugin_permission(app.permissions, kMainLabel, call->plugin, call->command);
          !granted) {
        QLOG_WARN("拒绝插件调用: {}", granted.error);
        reply_now(value, reply, reply_text(CommandResult::failure(granted.error)));
        return;
      }
      if (plugin_runs_on_main_thread(call->plugin) && call->plugin != "dialog") {
        reply_now(value, reply, reply_text(main_plugin(call->plugin, call->command, call->args)));
        return;
      }
    }
    reply_later(value, reply);
    start_call(std::move(*call));
  }

  // A call answered through the view once it ran.
  void start_call(BridgeCall call) {
    PageCall to{std::move(call.page), call.id};
    if (call.kind == BridgeCall::Kind::Invoke) {
      // In-call commands run here one at a time, in call order; task commands are moved on to
      // the pool by the dispatcher at once.
      worker.post([this, call = std::move(call), done = answer_later(std::move(to))]() mutable {
        dispatch_or_reject(call.command, call.args, ctx, done);
      });
      return;
    }
    if (call.plugin == "dialog") {
      // Dialogs run their own loop; start them outside the signal handler.
      post_to_main([this, call = std::move(call), to = std::move(to)] {
        answer(to, run_dialog(call.command, call.args, GTK_WINDOW(main_window.window), ctx));
      });
      return;
    }
    if (call.plugin == "fs" && call.command == "download") {
      // A download runs on a thread of its own and answers when it ended; it is started on the
      // worker, in order with the "fs.open" that gave its file.
      worker.post([this, call = std::move(call), done = answer_later(std::move(to))]() mutable {
        plugins->download(std::move(call.args), std::move(done));
      });
      return;
    }
    worker.post([this, call = std::move(call), done = answer_later(std::move(to))]() mutable {
      done(plugins->call(call.plugin, call.command, std::move(call.args)));
    });
  }

  CommandResult main_plugin(const std::string& plugin, const std::string& c, const Json& args) {
    return main_thread_plugin(plugin, c, args, main_window, view, *this);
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
    watch_page_process();
    watch_page_loads();
    make_window(*cfg);
    load_and_show(*cfg);

    auto set_up = on_setup(app, &main_window);
    log_run_api_base(api_base);
    if (software_gl) QLOG_INFO("本机没有 GPU 渲染节点，网页改用 CPU 绘制，不做硬件合成");
    return set_up;
  }

  // The web context with its own data folders and the application's schemes.
  void make_web_context() {
    std::error_code ec;
    fs::create_directories(app.dirs.webview_data, ec);
    WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
        "base-data-directory", (app.dirs.webview_data / "data").c_str(), "base-cache-directory",
        (app.dirs.webview_data / "cache").c_str(), nullptr);
    context = webkit_web_context_new_with_website_data_manager(data);
    g_object_unref(data);
    schemes->register_on(context);
  }

  // A WebDriver session drives the one view there is.
  void allow_automation() {
    webkit_web_context_set_automation_allowed(context, TRUE);
    g_signal_connect(
        context, "automation-started",
        G_CALLBACK(+[](WebKitWebContext*, WebKitAutomationSession* session, gpointer self) {
          WebKitApplicationInfo* info = webkit_application_info_new();
          webkit_application_info_set_name(info, "quorix");
          webkit_application_info_set_version(info, 1, 1, 26);
          webkit_automation_session_set_application_info(session, info);
          webkit_application_info_unref(info);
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
    if (bridge_script) {
      webkit_user_content_manager_remove_script(ucm, bridge_script);
      webkit_user_script_unref(bridge_script);
    }
    std::string script = bridge_user_script(token, api_base.for_page());
    bridge_script =
        webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(ucm, bridge_script);
  }

  // The bridge: its script at document start and the handler of the page's messages.
  WebKitUserContentManager* make_content_manager() {
    ucm = webkit_user_content_manager_new();
    install_bridge_script();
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
    return ucm;
  }

  void make_view(WebKitUserContentManager* content, bool software_gl) {
    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_enable_developer_extras(settings, options.allow_automation);
    webkit_settings_set_javascript_can_access_clipboard(settings, TRUE);
    webkit_settings_set_enable_media_stream(settings, TRUE);
    webkit_settings_set_enable_write_console_messages_to_stdout(settings, options.allow_automation);
    if (software_gl)
      webkit_settings_set_hardware_acceleration_policy(settings,
                                                       WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);

    // The page plays what it starts by itself (a preview opens playing), sound and all.
    WebKitWebsitePolicies* policies =
        webkit_website_policies_new_with_policies("autoplay", WEBKIT_AUTOPLAY_ALLOW, nullptr);

    view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                        "user-content-manager", content, "settings", settings,
                                        "website-policies", policies, "is-controlled-by-automation",
                                        static_cast<gboolean>(options.allow_automation), nullptr));
    g_object_unref(content);
    g_object_unref(settings);
    g_object_unref(policies);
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
    if (cfg.center) gtk_window_set_position(w, GTK_WIN_POS_CENTER);
    gtk_window_set_role(w, kMainLabel);
    set_window_icon();
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    g_signal_connect(window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer self) {
                       static_cast<Impl*>(self)->view = nullptr;
                       gtk_main_quit();
                     }),
                     this);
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
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
    if (gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(logo->body.data()),
                                logo->body.size(), nullptr) &&
        gdk_pixbuf_loader_close(loader, nullptr)) {
      if (GdkPixbuf* pb = gdk_pixbuf_loader_get_pixbuf(loader))
        gtk_window_set_icon(GTK_WINDOW(main_window.window), pb);
    } else {
      gdk_pixbuf_loader_close(loader, nullptr);
    }
    g_object_unref(loader);
  }
};

WebKitShell::WebKitShell(AppContext app, const RunOptions& options)
    : impl_(std::make_unique<Impl>(std::move(app), options)) {}

WebKitShell::~WebKitShell() = default;

Outcome<void> WebKitShell::start() { return impl_->start(); }

}  // namespace quorix::shell
