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

// The shell's own question whether to trust a saved base on this computer or the local network
// (the window role of its dialog), before downloads and ffmpeg may reach it. Nothing of the page
// shows or answers it; closing it or pressing Enter answers no.
inline constexpr const char* kTrustBaseRole = "quorix-trust-api-base";
std::string trust_local_base_question(const std::string& origin);
// Asks it, modal on the window, and answers whether the user chose to trust. GTK thread only.
bool confirm_local_api_base(GtkWindow* parent, const std::string& origin);

}  // namespace quorix::shell
