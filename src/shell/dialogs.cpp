/*
 * Runs the page's message box and file choosers, and the shell's own question about trusting a
 * local address, as modal GTK dialogs that block the caller until they close. run_dialog finds the
 * options, then hands over to message_dialog or file_dialog by command name. A chooser is set up
 * fully before it runs, and each path picked passes through grant_picked before it is put in the
 * answer. confirm_local_api_base stands apart: no page command leads to it, and it answers its
 * caller with a plain bool.
 */
#include "shell/dialogs.h"

#include <filesystem>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "base/glib_ref.h"
#include "lib/archive.h"
#include "lib/fs_scope.h"
#include "lib/log.h"
#include "lib/picked_folders.h"

namespace quorix::shell {

namespace fs = std::filesystem;

namespace {

// The options may be nested under "options" or be the arguments themselves; a nested value that is
// not an object is passed over. The pointer is never null but points into `args`, which must
// outlive it.
const Json* options_of(const Json& args) {
  if (auto it = args.find("options"); it != args.end() && it->is_object()) return &*it;
  return &args;
}

// A missing key and a value of another type both read as empty text, so callers test only for
// empty and a malformed option never throws.
std::string string_opt(const Json& o, const char* key) {
  auto it = o.find(key);
  return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Only a JSON true counts: 1 or "true" reads as false.
bool bool_opt(const Json& o, const char* key) {
  auto it = o.find(key);
  return it != o.end() && it->is_boolean() && it->get<bool>();
}

CommandResult message_dialog(const Json& o, GtkWindow* parent) {
  std::string message = string_opt(o, "message");
  std::string kind = string_opt(o, "kind");
  GtkMessageType type = kind == "error"     ? GTK_MESSAGE_ERROR
                        : kind == "warning" ? GTK_MESSAGE_WARNING
                                            : GTK_MESSAGE_INFO;
  // The message goes in as an argument of "%s", so a percent sign in the page's text is shown and
  // not read as a format.
  GtkWidget* d = gtk_message_dialog_new(parent, GTK_DIALOG_MODAL, type, GTK_BUTTONS_NONE, "%s",
                                        message.c_str());
  std::string ok_label = string_opt(o, "okLabel");
  gtk_dialog_add_button(GTK_DIALOG(d), ok_label.empty() ? "确定" : ok_label.c_str(),
                        GTK_RESPONSE_OK);
  std::string title = string_opt(o, "title");
  if (!title.empty()) gtk_window_set_title(GTK_WINDOW(d), title.c_str());
  gtk_dialog_run(GTK_DIALOG(d));
  // gtk_dialog_run returns with the dialog still alive, so it must be destroyed here. The response
  // is not looked at: the button and closing the window both answer null.
  gtk_widget_destroy(d);
  return CommandResult::success(nullptr);
}

// Where the chooser starts: a folder given is opened; a file is picked (open) or named (save).
void set_default_path(GtkFileChooser* fc, const std::string& c, const Json& o) {
  if (std::string def = string_opt(o, "defaultPath"); !def.empty()) {
    fs::path p(def);
    // With the error code is_directory does not throw; a path that is missing or cannot be read
    // counts as not a folder.
    std::error_code ec;
    if (fs::is_directory(p, ec)) {
      gtk_file_chooser_set_current_folder(fc, p.c_str());
    } else if (c == "save") {
      // The file to save need not exist yet, so folder and name are set apart: "/data/a.mp4" opens
      // /data with a.mp4 filled in, while a bare "a.mp4" sets only the name.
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
      // The chooser takes over the new filter's floating reference, so nothing is released here.
      gtk_file_chooser_add_filter(fc, filter);
    }
  }
}

// What the user picked is theirs to open: the page may reach it from now on. A folder that may
// never be granted (a disk root, the home folder itself, a system or application folder) is
// answered but opens nothing; the archive commands then refuse it with their own text.
void grant_picked(const fs::path& picked, bool directory, const CommandContext& ctx) {
  if (directory) {
    // The folder is judged in its normalized form; one that cannot be normalized is refused like a
    // forbidden one.
    auto norm = normalize_scope_path(picked);
    if (norm && !forbidden_folder_reason(ctx, *norm)) {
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
  // "directory" and "multiple" count only for "open"; a save always names one file.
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
    // The shape follows the option, not the number picked: with "multiple" a single file still
    // comes as an array of one. A cancelled chooser leaves null.
    if (!list.empty()) result = multiple ? list : list[0];
  }
  return CommandResult::success(result);
}

}  // namespace

std::string trust_local_base_question(const std::string& origin) {
  return fmt::format("要信任本机/局域网地址 {} 吗？", origin);
}

bool confirm_local_api_base(GtkWindow* parent, const std::string& origin) {
  GtkWidget* d =
      gtk_message_dialog_new(parent, GTK_DIALOG_MODAL, GTK_MESSAGE_QUESTION, GTK_BUTTONS_NONE, "%s",
                             trust_local_base_question(origin).c_str());
  gtk_message_dialog_format_secondary_text(
      GTK_MESSAGE_DIALOG(d), "%s",
      "云端地址保存成了这台电脑或局域网里的地址。信任后，本程序的下载和剪辑会读取这个地址上的"
      "文件；不信任时页面照常使用它，但下载和剪辑不读取本机或局域网的地址。只有它是您自己的服务时才"
      "选「信任」。");
  gtk_window_set_title(GTK_WINDOW(d), "信任本机/局域网地址");
  gtk_window_set_role(GTK_WINDOW(d), kTrustBaseRole);
  gtk_dialog_add_button(GTK_DIALOG(d), "不信任(_N)", GTK_RESPONSE_NO);
  gtk_dialog_add_button(GTK_DIALOG(d), "信任(_T)", GTK_RESPONSE_YES);
  gtk_dialog_set_default_response(GTK_DIALOG(d), GTK_RESPONSE_NO);
  const gint response = gtk_dialog_run(GTK_DIALOG(d));
  gtk_widget_destroy(d);
  // Only the trust button gives YES. Closing the window gives another response and so counts as
  // no.
  return response == GTK_RESPONSE_YES;
}

CommandResult run_dialog(const std::string& c, const Json& args, GtkWindow* parent,
                         const CommandContext& ctx) {
  const Json& o = *options_of(args);
  if (c == "message") return message_dialog(o, parent);
  // An unknown command is refused before any dialog opens, so file_dialog can take whatever is not
  // "save" as "open".
  if (c != "open" && c != "save")
    return CommandResult::failure(fmt::format("plugin dialog has no command {}", c));
  return file_dialog(c, o, parent, ctx);
}

}  // namespace quorix::shell
