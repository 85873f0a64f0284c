#!/usr/bin/env bash
# Installs what is missing, builds once, and runs every test suite and check.
set -euo pipefail
source "$(dirname "$0")/scripts/common.sh"

declare -a STAGE_TIMES=()
declare -a FAILED=()
declare -a SUMMARY=()
declare -a DETAILS=()
LOG_DIR="$QUORIX_BUILD/test-logs"

# Runs one stage with its output kept in a log, so that the end of the run can repeat each
# runner's summary line and the names of what failed: a long run is often read from its tail.
stage() {
  local name="$1"
  shift
  local start=$SECONDS
  local log="$LOG_DIR/${name// /-}.log"
  echo "== $name"
  if "$@" 2>&1 | tee "$log"; then
    STAGE_TIMES+=("ok    $name: $((SECONDS - start)) s")
  else
    STAGE_TIMES+=("FAIL  $name: $((SECONDS - start)) s")
    FAILED+=("$name")
  fi
  local line
  while IFS= read -r line; do
    line="${line#"${line%%[![:space:]]*}"}"
    [ -n "$line" ] && SUMMARY+=("$name: $line")
  done < <(summary_lines "$log")
  while IFS= read -r line; do
    DETAILS+=("$line")
  done < <(failure_lines "$log")
}

# The lines of a stage's log worth repeating at the end, colour codes stripped.
summary_lines() {
  local plain
  plain="$(sed -e 's/\x1b\[[0-9;]*[A-Za-z]//g' "$1")"
  if grep -q '^static checks failed:' <<<"$plain"; then
    # The static checks end with each check's result and the output of the failed ones.
    tail -n 15 <<<"$plain"
    return
  fi
  # CTest: the pass line and the failed test list; Vitest: the totals (its failed tests are named
  # with their messages by failure_lines).
  grep -E 'tests passed, [0-9]+ tests failed out of' <<<"$plain" || true
  sed -n '/The following tests FAILED:/,/^Errors while running CTest/p' <<<"$plain" |
    grep -E '^[[:space:]]+[0-9]+ - ' | head -n 40 || true
  grep -E '^[[:space:]]*(Test Files|Tests)[[:space:]]+[0-9]' <<<"$plain" || true
}

# The first lines of each failure's message (Vitest's failed tests and suites, GoogleTest's
# failed assertions), so that the tail of a run says why something failed, not only what.
failure_lines() {
  sed -e 's/\x1b\[[0-9;]*[A-Za-z]//g' "$1" | awk '
    /Failed (Tests|Suites) [0-9]+/ { section = 1; next }
    section && /^ *FAIL / { print; left = 4; next }
    /: Failure$/ { print; left = 4; next }
    left > 0 {
      if ($0 ~ /^[[:space:]]*$/ || $0 ~ /^ *(❯|[0-9]+\|)/) { left = 0; next }
      print "     " substr($0, 1, 240); left--
    }' | head -n 60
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
mkdir -p "$LOG_DIR"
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

echo "== summary"
if [ "${#SUMMARY[@]}" -gt 0 ]; then printf '   %s\n' "${SUMMARY[@]}"; fi
echo "== stage times"
printf '   %s\n' "${STAGE_TIMES[@]}"
if [ "${#FAILED[@]}" -gt 0 ]; then
  if [ "${#DETAILS[@]}" -gt 0 ]; then
    echo "== why"
    printf '   %s\n' "${DETAILS[@]}"
  fi
  echo "failed stages: ${FAILED[*]}"
  exit 1
fi
