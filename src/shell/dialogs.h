// The "dialog" plug-in: a message box and the open/save file choosers, modal on the window.
// What the user picks in a chooser is granted to the page from then on.
#pragma once

#include <string>

#include <gtk/gtk.h>

#include "lib/command.h"

namespace quorix::shell {

// Runs the dialog's own loop and answers when it closed: null for a message or a cancelled
// chooser, else the picked path (an array of them with "multiple"). GTK thread only.
CommandResult run_dialog(const std::string& command, const Json& args, GtkWindow* parent,
                         const CommandContext& ctx);

}  // namespace quorix::shell
