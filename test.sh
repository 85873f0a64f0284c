#!/usr/bin/env bash
# Installs what is missing, builds once, and runs every test suite and check.
set -euo pipefail
source "$(dirname "$0")/scripts/common.sh"

declare -a STAGE_TIMES=()
declare -a FAILED=()
declare -a SUMMARY=()
declare -a DETAILS=()
LOG_DIR="$QUORIX_BUILD/test-logs"

# Each stage's output is kept in its own log, so that the end of the run can repeat each runner's
# summary line and the names of what failed: a long run is often read from its tail.
stage_log() { echo "$LOG_DIR/${1// /-}.log"; }

# Runs one stage: its output goes to its log, its result and time to "<log>.status", and the
# whole log is printed when the stage ends (one stage at a time, so that stages running side by
# side do not mix their lines on the terminal).
stage() {
  local name="$1"
  shift
  local start=$SECONDS
  local log status cpu
  log="$(stage_log "$name")"
  # The stage runs in a subshell of its own, whose `times` then tells the processor seconds of
  # everything it waited for (the compilers, browsers, windows and ffmpeg runs of the stage). The
  # command runs under reaper.py, which reaps what the stage's processes left when they ended (the
  # web engine's processes of a window test's program): `times` counts those too.
  if (
    python3 "$QUORIX_ROOT/scripts/reaper.py" "$@" >"$log" 2>&1 </dev/null
    rc=$?
    times >"$log.times"
    cpu_seconds <"$log.times" >"$log.cpu"
    exit "$rc"
  ); then status=ok; else status=FAIL; fi
  cpu="$(cat "$log.cpu" 2>/dev/null || echo '?')"
  echo "$status $((SECONDS - start)) $cpu" >"$log.status"
  flock "$LOG_DIR/.print" sh -c 'echo "== $1 ($2, $3 s, CPU $4 s)"; cat "$5"' - "$name" "$status" \
    "$((SECONDS - start))" "$cpu" "$log"
}

# Runs each named function (a lane of one or more stages) in the background and waits for all.
side_by_side() {
  local lane
  local pids=()
  for lane in "$@"; do
    "$lane" &
    pids+=("$!")
  done
  for lane in "${pids[@]}"; do wait "$lane" || true; done
}

# Takes a finished stage's result into the end-of-run summary, stage times and "why" block.
record_stage() {
  local name="$1"
  local log status secs cpu line
  log="$(stage_log "$name")"
  if [ -f "$log.status" ]; then read -r status secs cpu <"$log.status"; else status=FAIL secs='?' cpu='?'; fi
  if [ "$status" = ok ]; then
    STAGE_TIMES+=("ok    $name: $secs s (CPU $cpu s)")
  else
    STAGE_TIMES+=("FAIL  $name: $secs s (CPU $cpu s)")
    FAILED+=("$name")
  fi
  [ -f "$log" ] || return 0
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
  plain="$(tr -d '\000' <"$1" | sed -e 's/\x1b\[[0-9;]*[A-Za-z]//g')"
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
# failed assertions, the desktop checks' failed tests in node's TAP), so that the tail of a run says
# why something failed, not only what.
failure_lines() {
  sed -e 's/\x1b\[[0-9;]*[A-Za-z]//g' "$1" | awk '
    /Failed (Tests|Suites) [0-9]+/ { section = 1; next }
    section && /^ *FAIL / { print; left = 4; next }
    /: Failure$/ { print; left = 4; next }
    /^not ok [0-9]+ - / { print; tap = 1; next }
    tap && /^  error: / { print "     " substr($0, 3, 240); tap = 0; terr = 20; next }
    tap && /^[^ ]/ { tap = 0 }
    terr > 0 {
      if ($0 ~ /^  [a-zA-Z]+:/ || $0 ~ /^  \.\.\.$/) { terr = 0; next }
      if ($0 !~ /^[[:space:]]*$/) { print "     " substr($0, 1, 240); terr-- }
      next
    }
    left > 0 {
      if ($0 ~ /^[[:space:]]*$/ || $0 ~ /^ *(❯|[0-9]+\|)/) { left = 0; next }
      print "     " substr($0, 1, 240); left--
    }' | head -n 60
}

# The run follows the cores it may use (nproc honours taskset): the batches of the builds, ctest
# jobs, Vitest workers (one fewer than the cores, as vite.config.ts counts them) and the number of
# lanes.
CORES="$(nproc)"
# Below four cores the two builds from scratch are much of the run's CPU time: there both builds
# compile the core's tests in batches of sources (CMakeLists.txt, QUORIX_UNITY).
if [ "$CORES" -lt 4 ]; then QUORIX_UNITY=ON; else QUORIX_UNITY=OFF; fi
export QUORIX_UNITY

# Installing and building must work before anything else can run. The front-end packages install
# (mostly waiting on the disk, and compiling their one native part on one core) beside the build
# of the core and its tests, which need none of them; the rest of the build waits for them.
start=$SECONDS
install_debian_packages
debian_secs=$((SECONDS - start))
start=$SECONDS
configure_build
npm_secs_file="$QUORIX_BUILD/.npm-install-secs"
(
  install_npm_packages
  echo "$((SECONDS - start))" >"$npm_secs_file"
) &
npm_pid=$!
cmake --build "$QUORIX_BUILD" -j"$CORES" --target quorix_core_tests quorix-invoke
wait "$npm_pid"
STAGE_TIMES+=("ok    install: $((debian_secs + $(cat "$npm_secs_file"))) s (the front-end packages beside the build)")
build_all
STAGE_TIMES+=("ok    build: $((SECONDS - start)) s")

cd "$QUORIX_ROOT"
mkdir -p "$LOG_DIR"
# Test workers: one fewer than the cores; below four cores, one more than the cores. Most of a
# page or window test is spent waiting on the page, the window or the service, so on two cores a
# single worker left a core idle for half of the run while the front-end stage ran its files one
# after the other; the compilers of the other lane run under nice and yield to the tests.
if [ "$CORES" -lt 4 ]; then default_workers=$((CORES + 1)); else default_workers=$((CORES - 1)); fi
export QUORIX_TEST_WORKERS="${QUORIX_TEST_WORKERS:-$default_workers}"
if [ "$CORES" -lt 4 ]; then LANES=2; else LANES=4; fi
rm -f "$LOG_DIR"/*.log "$LOG_DIR"/*.status "$LOG_DIR"/*.cpu "$LOG_DIR"/*.times

# After the build every stage is independent of the others, so they run side by side; the
# compilers of the batch stages (static checks, sanitizer build) yield to the tests (nice).
# Native tests (GoogleTest through CTest, the desktop program checks); desktop tests need a
# display, so the suite runs under a virtual X server, one that never resets (by default it
# resets when its last client leaves, and refuses a client that connects meanwhile).
lane_native() {
  stage "native tests" xvfb-run -a -s "-noreset -screen 0 1920x1080x24" \
    ctest --test-dir "$QUORIX_BUILD" -j"$CORES" --output-on-failure --timeout 600
}
lane_static() { stage "static checks" nice -n 10 "$QUORIX_ROOT/scripts/static-checks.sh"; }
# Front-end tests (Vitest): one run of its three projects (unit tests with the stand-in service
# scenarios; pages in Chromium; the page checks in the real window and the cross tests through
# the built backend), whose files share one pool of workers, so the slow kinds run side by side
# without three pools crowding the machine (their set-up hooks build pages and start browsers
# within a time limit). The Chromium tests serve the front end the build embeds
# (QUORIX_BUILT_FRONT_END) instead of building it once more.
lane_frontend() {
  local dist
  dist="$(sed -n 's/^QUORIX_DIST_DIR:[A-Z]*=//p' "$QUORIX_BUILD/CMakeCache.txt")"
  stage "front-end tests" env QUORIX_AUTOMATION_BIN="$QUORIX_BUILD/quorix-automation" \
    QUORIX_BUILT_FRONT_END="$dist" npx vitest run
}
# The core's tests once more with the sanitizers, without the tests whose work is ffmpeg's (a
# child process the sanitizers do not see).
lane_sanitizer() {
  stage "sanitizer build" nice -n 10 bash -c "source scripts/common.sh && build_sanitized"
  stage "sanitizer tests" ctest --test-dir "$QUORIX_SANITIZE_BUILD" -j"$CORES" --output-on-failure \
    --timeout 600 -E '_NOT_BUILT$' -LE ffmpeg
}
# On fewer than four cores the stages run in two lanes (four lanes on two cores left each stage a
# fraction of a core, and the waits of the window tests ran out): the front-end tests, then the
# static checks; beside them the native tests, then the sanitizer build and its tests. On two
# cores of a fresh clone the first lane took 1,006 s (front-end tests 739 s, static checks 267 s)
# and the second 954 s (native tests 226 s, sanitizer build 635 s, its tests 93 s). From four
# cores on, every lane runs side by side.
lane_frontend_static() {
  lane_frontend
  lane_static
}
lane_native_sanitizer() {
  lane_native
  lane_sanitizer
}
start=$SECONDS
if [ "$CORES" -lt 4 ]; then
  side_by_side lane_frontend_static lane_native_sanitizer
else
  side_by_side lane_static lane_native lane_frontend lane_sanitizer
fi
side_by_side_secs=$((SECONDS - start))
for name in "static checks" "native tests" "front-end tests" "sanitizer build" "sanitizer tests"; do
  record_stage "$name"
done
STAGE_TIMES+=("      (the stages after the build ran in $LANES lanes side by side: $side_by_side_secs s)")
STAGE_TIMES+=("      cores: $CORES (nproc), test workers: $QUORIX_TEST_WORKERS, ctest jobs: $CORES, core tests in batches: $QUORIX_UNITY")
times >"$LOG_DIR/.run-times"  # not in a pipe: a child shell's `times` would count nothing
STAGE_TIMES+=("      total: $SECONDS s (CPU $(cpu_seconds <"$LOG_DIR/.run-times") s)")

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
