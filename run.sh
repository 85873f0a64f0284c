#!/usr/bin/env bash
# Installs what is missing, builds, and starts the program.
set -euo pipefail
source "$(dirname "$0")/scripts/common.sh"
install_debian_packages
install_npm_packages
build_all
if [ -n "${DISPLAY:-}" ] || [ -n "${WAYLAND_DISPLAY:-}" ]; then
  exec "$QUORIX_BUILD/quorix"
else
  echo "== no display: starting under xvfb-run"
  exec xvfb-run -a -s "-screen 0 1920x1080x24" "$QUORIX_BUILD/quorix"
fi
