// Handing things to the desktop: links, folders, finished videos; focusing the window.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "lib/command.h"

namespace quorix {

// How long a started player must keep running to count as having taken the video.
inline constexpr std::chrono::nanoseconds kPlayerGrace =
    std::chrono::seconds(1) + std::chrono::nanoseconds(200'000'000);

// Opens a link, folder or file with the desktop's default handler; the handler's error text on
// failure.
Outcome<void> shell_open(CommandContext& ctx, const std::string& target);

// Whether a regular file is a video: a video file name and the start of a video container.
bool is_video_file(const std::filesystem::path& p);

CommandResult open_url(CommandContext& ctx, const std::string& url);
CommandResult open_file(CommandContext& ctx, const std::string& path);
CommandResult reveal_directory(CommandContext& ctx, const std::string& path);
// "reveal_dir": reveal_directory of a folder the page's file access reaches (the folder a file is
// in, links followed); any other folder ("/", "/etc", "~/.ssh") is refused with
// "只能打开程序可访问的文件夹: {}".
CommandResult reveal_dir(CommandContext& ctx, const std::string& path);
CommandResult reveal_workspace(CommandContext& ctx);
CommandResult flash_window(CommandContext& ctx);

}  // namespace quorix
