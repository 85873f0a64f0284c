#!/usr/bin/env bash
# Installs what is missing, builds once, and runs every test suite and check.
set -euo pipefail
source "$(dirname "$0")/scripts/common.sh"

declare -a STAGE_TIMES=()
declare -a FAILED=()
stage() {
  local name="$1"
  shift
  local start=$SECONDS
  echo "== $name"
  if "$@"; then
    STAGE_TIMES+=("ok    $name: $((SECONDS - start)) s")
  else
    STAGE_TIMES+=("FAIL  $name: $((SECONDS - start)) s")
    FAILED+=("$name")
  fi
}

# Installing and building must work before anything else can run.
start=$SECONDS
install_debian_packages
install_npm_packages
STAGE_TIMES+=("ok    install: $((SECONDS - start)) s")
start=$SECONDS
build_all
STAGE_TIMES+=("ok    build: $((SECONDS - start)) s")

cd "$QUORIX_ROOT"
XVFB=(xvfb-run -a -s "-screen 0 1920x1080x24")

stage "static checks" "$QUORIX_ROOT/scripts/static-checks.sh"
# Native tests (GoogleTest through CTest, the desktop program checks); desktop tests need a
# display, so the suite runs under a virtual X server.
stage "native tests" "${XVFB[@]}" ctest --test-dir "$QUORIX_BUILD" -j"$(nproc)" --output-on-failure --timeout 600
# Front-end unit tests, the stand-in service scenarios, browser tests in Chromium and the page
# checks in the real window (Vitest).
stage "front-end tests" env QUORIX_AUTOMATION_BIN="$QUORIX_BUILD/quorix-automation" \
  "${XVFB[@]}" npx vitest run
stage "sanitizer build" build_sanitized
stage "sanitizer tests" ctest --test-dir "$QUORIX_SANITIZE_BUILD" -j"$(nproc)" --output-on-failure \
  --timeout 600 -E '_NOT_BUILT$'

echo "== stage times"
printf '   %s\n' "${STAGE_TIMES[@]}"
if [ "${#FAILED[@]}" -gt 0 ]; then
  echo "failed stages: ${FAILED[*]}"
  exit 1
fi
