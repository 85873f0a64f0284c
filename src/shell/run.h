#pragma once

#include <functional>
#include <optional>
#include <string>

#include "shell/window/run_options.h"

namespace quorix::shell {

// The settings back end GLib is to be told to use, when the one it would pick cannot work here:
// its dconf back end writes through the session bus, and with no bus (no address in the
// environment, no socket "bus" in the runtime folder, no dbus-launch on PATH to start one) each
// write fails with a warning on the terminal. Then the settings are kept in memory for the run.
// A back end the environment names, or a bus that is there, is left alone. `env` reads a
// variable of the environment (nullopt when unset).
std::optional<std::string> fallback_settings_backend(
    const std::function<std::optional<std::string>(const std::string&)>& env);

// Builds the application and runs the window event loop; returns the process exit code.
int run(const RunOptions& options = {});

}  // namespace quorix::shell
