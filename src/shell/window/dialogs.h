// The "dialog" plug-in: a message box and the open/save file choosers, modal on the window.
// What the user picks in a chooser is granted to the page from then on.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <gtk/gtk.h>

#include "lib/command.h"

namespace quorix::shell {

// Runs the dialog's own loop and answers when it closed: null for a message or a cancelled
// chooser, else the picked path (an array of them with "multiple"). While the shell's own question
// is open, the page's dialog waits until it closed. A message is the page's, and says so: its
// window title starts with kPageDialogTitle, and it may not carry the shell question's title or a
// button that says 信任 (refused with kImitatingDialogText). GTK thread only.
CommandResult run_dialog(const std::string& command, const Json& args, GtkWindow* parent,
                         const CommandContext& ctx);
inline constexpr const char* kPageDialogRole = "quorix-page-dialog";
inline constexpr std::string_view kPageDialogTitle = "网页消息";
inline constexpr std::string_view kImitatingDialogText =
    "页面的对话框不能使用程序信任询问的标题或「信任」按钮";
// A second page dialog while one waits behind the shell's question is refused with this.
inline constexpr std::string_view kPageDialogWaitingText = "页面已有一个对话框在等程序的询问答完";

// The shell's own question whether to trust a saved base on this computer or the local network
// (the window role and title of its dialog, which no page dialog carries), before downloads and
// ffmpeg may reach it. Nothing of the page shows or answers it: its buttons take no key or click
// for a second after it shows and after it comes back to the front (see AnswerGuard), none has a
// mnemonic, and the default (Enter, Escape, closing it) is no.
inline constexpr const char* kTrustBaseRole = "quorix-trust-api-base";
inline constexpr std::string_view kTrustBaseTitle = "信任本机/局域网地址";
std::string trust_local_base_question(const std::string& origin);
// Shows it, modal on the window, and calls `answered` once with whether the user chose to trust
// (no answer when it went with the program's window, or another question was open). It does not
// wait: the main loop runs on, the page's dialogs wait behind it. GTK thread only.
void ask_local_api_base(GtkWindow* parent, const std::string& origin,
                        std::function<void(std::optional<bool> trusted)> answered);
// Whether the shell's question is open now. GTK thread only.
bool shell_question_open();

}  // namespace quorix::shell
