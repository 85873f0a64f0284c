// The folders of programs a login of this user gets on its PATH: the profile files of the user's
// login shell may add their own (~/bin, ~/.local/bin, a tool's folder) to what this process was
// started with, and a folder there is one programs are started from, whatever this process's PATH.
#pragma once

#include <chrono>
#include <filesystem>
#include <vector>

namespace quorix::platform {

// How long the login shell may take to give its PATH; past it, it is ended and nothing is taken.
inline constexpr std::chrono::milliseconds kLoginShellLimit{2000};

// Runs `shell` as a login shell ("-l -c" and a fixed command that prints its PATH after a marker)
// once: no terminal (a session of its own), standard input on /dev/null, its errors dropped, the
// environment a login starts with (HOME `home`, USER and LOGNAME, SHELL, a plain PATH), within
// `limit`. The absolute folders of the PATH it printed; none when it failed, printed none or took
// too long. Nothing of outside input goes into the command.
std::vector<std::filesystem::path> login_shell_path(
    const std::filesystem::path& shell, const std::filesystem::path& home,
    std::chrono::milliseconds limit = kLoginShellLimit);

// The same for this user's login shell (the password database's; none when it names none).
std::vector<std::filesystem::path> user_login_shell_path(const std::filesystem::path& home);

}  // namespace quorix::platform
