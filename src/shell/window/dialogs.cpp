#include "shell/window/dialogs.h"

#include <chrono>
#include <filesystem>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "base/glib_ref.h"
#include "lib/archive.h"
#include "lib/fs_scope.h"
#include "lib/log.h"
#include "lib/picked_folders.h"
#include "shell/settings/api_base_setting.h"

namespace quorix::shell {

namespace fs = std::filesystem;

namespace {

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

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

// No page dialog looks like the shell's question: not its title (nor its question, which holds
// it), not a button to trust.
bool imitates_shell_question(const Json& o) {
  return contains(string_opt(o, "title"), kTrustBaseTitle) ||
         contains(string_opt(o, "message"), kTrustBaseTitle) ||
         contains(string_opt(o, "okLabel"), "信任");
}

CommandResult message_dialog(const Json& o, GtkWindow* parent) {
  std::string message = string_opt(o, "message");
  std::string kind = string_opt(o, "kind");
  std::string ok_label = string_opt(o, "okLabel");
  std::string title = string_opt(o, "title");
  GtkMessageType type = kind == "error"     ? GTK_MESSAGE_ERROR
                        : kind == "warning" ? GTK_MESSAGE_WARNING
                                            : GTK_MESSAGE_INFO;
  GtkWidget* d = gtk_message_dialog_new(parent, GTK_DIALOG_MODAL, type, GTK_BUTTONS_NONE, "%s",
                                        message.c_str());
  gtk_dialog_add_button(GTK_DIALOG(d), ok_label.empty() ? "确定" : ok_label.c_str(),
                        GTK_RESPONSE_OK);
  const std::string shown = title.empty() ? std::string(kPageDialogTitle)
                                          : fmt::format("{}：{}", kPageDialogTitle, title);
  gtk_window_set_title(GTK_WINDOW(d), shown.c_str());
  gtk_window_set_role(GTK_WINDOW(d), kPageDialogRole);
  gtk_dialog_run(GTK_DIALOG(d));
  gtk_widget_destroy(d);
  return CommandResult::success(nullptr);
}

// Where the chooser starts: a folder given is opened; a file is picked (open) or named (save).
void set_default_path(GtkFileChooser* fc, const std::string& c, const Json& o) {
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
}

void add_filters(GtkFileChooser* fc, const Json& o) {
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
}

// What the user picked is theirs to open: the page may reach it from now on. A folder that may
// never be granted (a disk root, the home folder itself, a system or application folder) is
// answered but opens nothing; the archive commands then refuse it with their own text.
void grant_picked(const fs::path& picked, bool directory, const CommandContext& ctx) {
  if (directory) {
    auto norm = normalize_scope_path(picked);
    if (norm && check_usable_folder(ctx, *norm)) {
      ctx.fs_scope->allow_directory(picked, true);
      remember_picked_folder(ctx.dirs, picked);
    } else {
      QLOG_WARN("所选目录不开放给页面: {}", picked.string());
    }
  } else {
    ctx.fs_scope->allow_file(picked);
  }
}

// The files the chooser was answered with; the list and its texts are given back.
std::vector<fs::path> chosen_names(GtkFileChooser* fc) {
  std::vector<fs::path> out;
  GSList* names = gtk_file_chooser_get_filenames(fc);
  for (GSList* n = names; n; n = n->next)
    out.emplace_back(adopt_gref(static_cast<char*>(n->data)).get());
  g_slist_free(names);  // the cells; each text went with its holder above
  return out;
}

CommandResult file_dialog(const std::string& c, const Json& o, GtkWindow* parent,
                          const CommandContext& ctx) {
  const bool directory = c == "open" && bool_opt(o, "directory");
  const bool multiple = c == "open" && bool_opt(o, "multiple");
  GtkFileChooserAction action = c == "save" ? GTK_FILE_CHOOSER_ACTION_SAVE
                                : directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                            : GTK_FILE_CHOOSER_ACTION_OPEN;
  std::string title = string_opt(o, "title");
  const auto chooser =
      adopt_gref(gtk_file_chooser_native_new(title.empty() ? nullptr : title.c_str(), parent,
                                             action, c == "save" ? "保存" : "打开", "取消"));
  GtkFileChooser* fc = GTK_FILE_CHOOSER(chooser.get());
  gtk_file_chooser_set_select_multiple(fc, multiple);
  if (c == "save") gtk_file_chooser_set_do_overwrite_confirmation(fc, TRUE);
  set_default_path(fc, c, o);
  add_filters(fc, o);
  const gint response = gtk_native_dialog_run(GTK_NATIVE_DIALOG(chooser.get()));
  OJson result = nullptr;
  if (response == GTK_RESPONSE_ACCEPT) {
    OJson list = OJson::array();
    for (const fs::path& picked : chosen_names(fc)) {
      grant_picked(picked, directory, ctx);
      list.push_back(picked.string());
    }
    if (!list.empty()) result = multiple ? list : list[0];
  }
  return CommandResult::success(result);
}

}  // namespace

std::string trust_local_base_question(const std::string& origin) {
  return fmt::format("要信任本机/局域网地址 {} 吗？", origin);
}

namespace {

// The shell's question while it is open: its dialog, its buttons, when they take input, and who
// is told the answer.
struct TrustQuestion {
  GtkWidget* dialog = nullptr;
  GtkWidget* no = nullptr;
  GtkWidget* yes = nullptr;
  std::string origin;
  std::function<void(std::optional<bool>)> answered;
  AnswerGuard guard;
  guint timer = 0;
  // The buttons were opened by the timer since the last hold: a key is taken only then, so that
  // keys which waited in a busy main loop behind the hold's end are not taken for an answer.
  bool opened = false;
  bool front = false;
  // A key is an answer only once the buttons are open, by the clock and by the timer.
  bool takes_keys() const { return opened && guard.takes_input(AnswerGuard::Clock::now()); }
};

// The open question (one at a time), GTK thread only.
TrustQuestion* open_question = nullptr;

gboolean open_buttons(gpointer data);

// Holds the buttons (no key or click answers) for a second from now: the question just showed,
// or came back to the front.
void hold_buttons(TrustQuestion* q) {
  QLOG_INFO("信任询问的按钮一秒后才能按: {}", q->origin);
  q->guard.hold(AnswerGuard::Clock::now());
  q->opened = false;
  gtk_widget_set_sensitive(q->no, FALSE);
  gtk_widget_set_sensitive(q->yes, FALSE);
  if (q->timer) g_source_remove(q->timer);
  q->timer = g_timeout_add(static_cast<guint>(AnswerGuard::kHold.count()), open_buttons, q);
}

gboolean open_buttons(gpointer data) {
  auto* q = static_cast<TrustQuestion*>(data);
  const auto now = AnswerGuard::Clock::now();
  if (!q->guard.takes_input(now)) {
    // The timer came early by the clock: wait out the rest.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*q->guard.opens_at() - now);
    q->timer = g_timeout_add(static_cast<guint>(left.count()), open_buttons, q);
    return G_SOURCE_REMOVE;
  }
  q->timer = 0;
  q->opened = true;
  gtk_widget_set_sensitive(q->no, TRUE);
  gtk_widget_set_sensitive(q->yes, TRUE);
  gtk_widget_grab_default(q->no);
  gtk_widget_grab_focus(q->no);
  QLOG_INFO("信任询问的按钮可以按了: {}", q->origin);
  return G_SOURCE_REMOVE;
}

// The question closed with `trusted` (none when its window went with the program's): it is gone
// before the answer is told.
void close_question(TrustQuestion* q, std::optional<bool> trusted, bool destroy) {
  if (open_question != q) return;
  open_question = nullptr;
  if (q->timer) g_source_remove(q->timer);
  auto answered = std::move(q->answered);
  if (destroy) gtk_widget_destroy(q->dialog);
  delete q;
  answered(trusted);
}

}  // namespace

void ask_local_api_base(GtkWindow* parent, const std::string& origin,
                        std::function<void(std::optional<bool>)> answered) {
  if (open_question) {
    answered(std::nullopt);
    return;
  }
  auto* q = new TrustQuestion;
  q->origin = origin;
  q->answered = std::move(answered);
  open_question = q;
  GtkWidget* d = gtk_message_dialog_new(
      parent, static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
      GTK_MESSAGE_QUESTION, GTK_BUTTONS_NONE, "%s", trust_local_base_question(origin).c_str());
  q->dialog = d;
  gtk_message_dialog_format_secondary_text(
      GTK_MESSAGE_DIALOG(d), "%s",
      "云端地址保存成了这台电脑或局域网里的地址。信任后，本程序的下载和剪辑会读取这个地址上的"
      "文件；不信任时页面照常使用它，但下载和剪辑不读取本机或局域网的地址。只有它是您自己的服务时才"
      "选「信任」。\n\n这是本程序自己的询问，网页打不开也答不了它；按钮在它出现一秒后才能按。");
  gtk_window_set_title(GTK_WINDOW(d), std::string(kTrustBaseTitle).c_str());
  gtk_window_set_role(GTK_WINDOW(d), kTrustBaseRole);
  // No mnemonics: no key combination answers it.
  q->no = gtk_dialog_add_button(GTK_DIALOG(d), "不信任", GTK_RESPONSE_NO);
  q->yes = gtk_dialog_add_button(GTK_DIALOG(d), "信任", GTK_RESPONSE_YES);
  gtk_dialog_set_default_response(GTK_DIALOG(d), GTK_RESPONSE_NO);
  g_signal_connect(d, "response", G_CALLBACK(+[](GtkDialog*, gint response, gpointer data) {
                     close_question(static_cast<TrustQuestion*>(data), response == GTK_RESPONSE_YES,
                                    true);
                   }),
                   q);
  // Its window went with the program's: no answer.
  g_signal_connect(d, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                     close_question(static_cast<TrustQuestion*>(data), std::nullopt, false);
                   }),
                   q);
  // While the buttons are held, no key does anything here either (Escape included): keys typed
  // for the page a moment ago are not an answer.
  g_signal_connect(d, "key-press-event",
                   G_CALLBACK(+[](GtkWidget*, GdkEventKey*, gpointer data) -> gboolean {
                     auto* q = static_cast<TrustQuestion*>(data);
                     if (q->takes_keys()) return FALSE;
                     QLOG_INFO("信任询问的按钮还不能按，没有理会这个按键");
                     return TRUE;
                   }),
                   q);
  // Back at the front after another window had the keys: held again.
  g_signal_connect(d, "notify::has-toplevel-focus",
                   G_CALLBACK(+[](GObject* w, GParamSpec*, gpointer data) {
                     auto* q = static_cast<TrustQuestion*>(data);
                     const bool front = gtk_window_has_toplevel_focus(GTK_WINDOW(w));
                     if (front && !q->front) hold_buttons(q);
                     q->front = front;
                   }),
                   q);
  hold_buttons(q);
  gtk_window_present(GTK_WINDOW(d));
}

bool shell_question_open() { return open_question != nullptr; }

namespace {

// Whether a page's dialog waits behind the shell's question: one may, so that a page calling in
// a loop stacks no main loops.
bool page_dialog_waiting = false;

// The page's dialog waits in the main loop while the shell's question is open; answers whether
// its window is still there after.
bool wait_behind_shell_question(GtkWindow* parent) {
  if (!open_question) return true;
  QLOG_INFO("页面的对话框等程序的信任询问答完再打开");
  page_dialog_waiting = true;
  GtkWindow* alive = parent;
  if (parent) g_object_add_weak_pointer(G_OBJECT(parent), reinterpret_cast<gpointer*>(&alive));
  while (open_question && (alive || !parent)) g_main_context_iteration(nullptr, TRUE);
  page_dialog_waiting = false;
  if (!parent) return true;
  if (!alive) return false;
  g_object_remove_weak_pointer(G_OBJECT(parent), reinterpret_cast<gpointer*>(&alive));
  return true;
}

}  // namespace

CommandResult run_dialog(const std::string& c, const Json& args, GtkWindow* parent,
                         const CommandContext& ctx) {
  const Json& o = *options_of(args);
  if (c != "message" && c != "open" && c != "save")
    return CommandResult::failure(fmt::format("plugin dialog has no command {}", c));
  if (c == "message" && imitates_shell_question(o))
    return CommandResult::failure(std::string(kImitatingDialogText));
  if (open_question && page_dialog_waiting)
    return CommandResult::failure(std::string(kPageDialogWaitingText));
  if (!wait_behind_shell_question(parent)) return CommandResult::success(nullptr);
  if (c == "message") return message_dialog(o, parent);
  return file_dialog(c, o, parent, ctx);
}

}  // namespace quorix::shell
