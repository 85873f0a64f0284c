#!/usr/bin/env bash
# Installs what is missing, builds once, and runs every test suite.
set -euo pipefail
source "$(dirname "$0")/scripts/common.sh"

declare -a STAGE_TIMES=()
stage() {
  local name="$1"
  shift
  local start=$SECONDS
  echo "== $name"
  "$@"
  STAGE_TIMES+=("$name: $((SECONDS - start)) s")
}

stage "install" bash -c 'source scripts/common.sh && install_debian_packages && install_npm_packages'
stage "build" build_all

cd "$QUORIX_ROOT"
# Native tests (GoogleTest through CTest); desktop tests need a display, so the suite runs
# under a virtual X server.
stage "native tests" xvfb-run -a -s "-screen 0 1920x1080x24" \
  ctest --test-dir "$QUORIX_BUILD" -j"$(nproc)" --output-on-failure --timeout 600
stage "front-end unit tests" npx vitest run --passWithNoTests

echo "== stage times"
printf '   %s\n' "${STAGE_TIMES[@]}"
