#!/usr/bin/env bash
# Runs one window test (a tests/browser/*.desktop.test.ts file) again and again, for the faults
# that show only now and then on a loaded machine, with core dumps on. Stops at the first run that
# leaves a core of the program; a failed run's log, its crash report (build/test-artifacts/crashes/)
# and the stacks the window tests take on a time-out (build/test-artifacts/hangs/) stay for reading.
#   scripts/loop-window-test.sh [RUNS] [TEST_FILE]    (defaults: 10, the main road)
# The window tests start the program in build/test-artifacts/cores/<test> with the core size limit
# raised, where the kernel's plain core pattern ("core") leaves a core; with a pattern that is an
# absolute path the cores are looked for in its folder (a pipe keeps them where it sends them).
# QUORIX_LOOP_CPUS pins the runs to those cores (taskset's list); the log of run N is
# build/test-logs/loop-N.log and the summary build/test-logs/loop-summary.
set -uo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
RUNS="${1:-10}"
FILE="${2:-tests/browser/main-road.desktop.test.ts}"
cd "$ROOT" || exit 2
[ -x build/quorix-automation ] || { echo "build the program first (./test.sh or build_all)" >&2; exit 2; }
mkdir -p build/test-logs
SUMMARY=build/test-logs/loop-summary
pattern="$(cat /proc/sys/kernel/core_pattern)"
core_dir="$ROOT/build/test-artifacts/cores"
[ "${pattern:0:1}" = "/" ] && core_dir="$(dirname "$pattern")"
[ "${pattern:0:1}" = "|" ] && echo "cores go to a program here ($pattern): none is counted" >&2
stamp="build/test-logs/loop-stamp"
# The cores written since the run began.
cores_now() { find "$core_dir" -mindepth 1 -type f -name 'core*' -newer "$stamp" 2>/dev/null | wc -l; }
# The kernel's lines about the program or WebKit's processes since the loop began (a segfault or
# a trap is logged there even when no core is written).
kernel_start="$(dmesg 2>/dev/null | wc -l)"
kernel_lines() { dmesg 2>/dev/null | tail -n +"$((kernel_start + 1))" | grep -c -E 'quorix|WebKit' || true; }
pin=()
[ -n "${QUORIX_LOOP_CPUS:-}" ] && pin=(taskset -c "$QUORIX_LOOP_CPUS")

for i in $(seq 1 "$RUNS"); do
  touch "$stamp"
  start=$(date +%s)
  QUORIX_AUTOMATION_BIN="$ROOT/build/quorix-automation" "${pin[@]}" \
    npx vitest run --project desktop "$FILE" >"build/test-logs/loop-$i.log" 2>&1
  rc=$?
  line="run $i: rc $rc, $(($(date +%s) - start)) s, load $(cut -d' ' -f1 /proc/loadavg), kernel lines $(kernel_lines)"
  echo "$line" | tee -a "$SUMMARY"
  if [ "$(cores_now)" -gt 0 ]; then
    echo "a core is in $core_dir: see build/test-artifacts/crashes/ and the run's log" | tee -a "$SUMMARY"
    exit 1
  fi
done
