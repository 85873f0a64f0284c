#!/usr/bin/env bash
# Installs what is missing, builds, and starts the program: on the local stand-in service, on the
# base named by QUORIX_API_BASE, or (QUORIX_LOCAL_SERVICE=0) on its own base setting.
set -euo pipefail
source "$(dirname "$0")/scripts/common.sh"
source "$QUORIX_ROOT/scripts/local-service.sh"
install_debian_packages
install_npm_packages
build_program
if [ -n "${DISPLAY:-}" ] || [ -n "${WAYLAND_DISPLAY:-}" ]; then
  run_on_api_base "$QUORIX_BUILD/quorix"
else
  echo "== no display: starting under xvfb-run"
  run_on_api_base xvfb-run -a -s "-screen 0 1920x1080x24" "$QUORIX_BUILD/quorix"
fi
