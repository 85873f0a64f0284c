// The run's settings back end: kept in memory only where no session bus is there or can start.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "shell/run.h"
#include "test_support.h"

namespace quorix::shell {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// GLib's settings go to memory only where no session bus is there to take them, nor can be
// started; a back end the environment names is kept.
TEST(SettingsBackend, MemoryOnlyWhereNoSessionBusIsThereOrCanBeStarted) {
  TempDir tmp;
  const fs::path with_socket = tmp / "run-with-bus", with_file = tmp / "run-with-file";
  fs::create_directories(with_socket);
  fs::create_directories(with_file);
  test::write_file(with_file / "bus", "");
  const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string socket_path = (with_socket / "bus").string();
  ASSERT_LT(socket_path.size(), sizeof address.sun_path);
  std::copy(socket_path.begin(), socket_path.end(), address.sun_path);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  const fs::path launcher = tmp / "bin", not_runnable = tmp / "bin-plain";
  test::write_file(launcher / "dbus-launch", "#!/bin/sh\n");
  fs::permissions(launcher / "dbus-launch", fs::perms::owner_all);
  test::write_file(not_runnable / "dbus-launch", "#!/bin/sh\n");
  fs::permissions(not_runnable / "dbus-launch", fs::perms::owner_read);
  fs::create_directories(tmp / "bin-dir" / "dbus-launch");

  using Env = std::map<std::string, std::string>;
  const std::optional<std::string> memory = "memory", kept;
  struct Case {
    Env env;
    std::optional<std::string> backend;
  } cases[] = {
      {{}, memory},
      {{{"PATH", "/nowhere:relative"}}, memory},
      {{{"GSETTINGS_BACKEND", "dconf"}}, kept},
      {{{"GSETTINGS_BACKEND", ""}}, kept},
      {{{"DBUS_SESSION_BUS_ADDRESS", "unix:path=/run/user/1000/bus"}}, kept},
      {{{"DBUS_SESSION_BUS_ADDRESS", ""}}, memory},
      {{{"XDG_RUNTIME_DIR", with_socket.string()}}, kept},
      {{{"XDG_RUNTIME_DIR", with_file.string()}}, memory},
      {{{"XDG_RUNTIME_DIR", (tmp / "gone").string()}}, memory},
      {{{"PATH", "/nowhere:" + launcher.string()}}, kept},
      {{{"PATH", not_runnable.string()}}, memory},
      {{{"PATH", (tmp / "bin-dir").string()}}, memory},
      {{{"PATH", "bin"}}, memory},
  };
  const fs::path was = fs::current_path();
  fs::current_path(tmp.path());  // so that the relative "bin" would name the launcher
  for (const auto& c : cases) {
    auto env = [&](const std::string& name) -> std::optional<std::string> {
      auto it = c.env.find(name);
      return it == c.env.end() ? std::nullopt : std::optional<std::string>(it->second);
    };
    std::string named;
    for (const auto& [k, v] : c.env) named += k + "=" + v + " ";
    EXPECT_EQ(fallback_settings_backend(env), c.backend) << named;
  }
  fs::current_path(was);
  ::close(listener);
}

}  // namespace
}  // namespace quorix::shell
