// The workspace commands: stored works, the archive folder, the case-library and edit-project
// files, opening files, folders and links, and focusing the window. Each body reads its
// arguments first, in the order of the command table. (get_app_info joins the table with the
// application commands.)
#include "lib/archive.h"
#include "lib/case_library.h"
#include "lib/command.h"
#include "lib/open_commands.h"
#include "lib/works.h"

namespace quorix {

// Each entry pairs a command name with a run kind and a handler that captures nothing, so a
// handler works only from the Args and the context it is given. It checks no id or path itself and
// returns the result of one called function unchanged.
void register_workspace_commands(CommandRegistry& r) {
  r.add("open_url", RunKind::InCall, [](const Args& a, CommandContext& ctx) {
    auto url = a.text("url");
    return open_url(ctx, url);
  });
  r.add("save_work", RunKind::InCall, [](const Args& a, CommandContext& ctx) {
    // The document stays a Json value and is not looked into here, unlike the text arguments of
    // the other commands.
    const Json& data = a.any("data");
    return save_work(ctx, data);
  });
  r.add("load_work", RunKind::InCall, [](const Args& a, CommandContext& ctx) {
    auto id = a.text("id");
    // The limits are left to their defaults, so a load stops past 512 levels or 10,000,000
    // elements.
    return load_work(ctx, id);
  });
  // Arguments sent with this command are ignored. The default WorkReadLimits apply here as well,
  // so listing and loading share the same bounds.
  r.add("list_works", RunKind::InCall,
        [](const Args&, CommandContext& ctx) { return list_works(ctx); });
  r.add("delete_work", RunKind::InCall, [](const Args& a, CommandContext& ctx) {
    auto id = a.text("id");
    return delete_work(ctx, id);
  });
  // This command and open_file are registered as Task; the others in this table are InCall.
  r.add("flash_window", RunKind::Task,
        [](const Args&, CommandContext& ctx) { return flash_window(ctx); });
  r.add("open_file", RunKind::Task, [](const Args& a, CommandContext& ctx) {
    auto path = a.text("path");
    return open_file(ctx, path);
  });
  r.add("reveal_dir", RunKind::InCall, [](const Args& a, CommandContext& ctx) {
    auto path = a.text("path");
    return reveal_dir(ctx, path);
  });
  r.add("reveal_workspace", RunKind::InCall,
        [](const Args&, CommandContext& ctx) { return reveal_workspace(ctx); });
  r.add("grant_archive_dir", RunKind::InCall, [](const Args& a, CommandContext& ctx) {
    auto path = a.text("path");
    return grant_archive_dir(ctx, path);
  });
  r.add("detect_archive_root", RunKind::InCall,
        [](const Args&, CommandContext& ctx) { return detect_archive_root(ctx); });
  r.add("ensure_archive_root", RunKind::InCall, [](const Args& a, CommandContext& ctx) {
    // The one argument read with optional_text: ensure_archive_root gets its result as it is and
    // decides what an absent folder means.
    auto current = a.optional_text("current");
    return ensure_archive_root(ctx, current);
  });
  r.add("read_case_library", RunKind::InCall, [](const Args& a, CommandContext& ctx) {
    auto root = a.text("root");
    return read_case_library(ctx, root);
  });
  r.add("write_case_library", RunKind::InCall, [](const Args& a, CommandContext& ctx) {
    auto root = a.text("root");
    auto content = a.text("content");
    return write_case_library(ctx, root, content);
  });
  r.add("save_edit_project", RunKind::InCall, [](const Args& a, CommandContext& ctx) {
    // Separate statements fix the order of the reads: root, name, content. Written as arguments of
    // a single call, their order of evaluation would be unspecified in C++.
    auto root = a.text("root");
    auto name = a.text("name");
    auto content = a.text("content");
    return save_edit_project(ctx, root, name, content);
  });
  r.add("load_edit_project", RunKind::InCall, [](const Args& a, CommandContext& ctx) {
    auto root = a.text("root");
    auto name = a.text("name");
    return load_edit_project(ctx, root, name);
  });
  r.add("list_edit_projects", RunKind::InCall, [](const Args& a, CommandContext& ctx) {
    auto root = a.text("root");
    return list_edit_projects(ctx, root);
  });
  r.add("delete_edit_project", RunKind::InCall, [](const Args& a, CommandContext& ctx) {
    auto root = a.text("root");
    auto name = a.text("name");
    return delete_edit_project(ctx, root, name);
  });
}

}  // namespace quorix
