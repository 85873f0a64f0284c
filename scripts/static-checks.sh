#!/usr/bin/env bash
# Static checks: type check, lint, formatting and clang-tidy. Each prints one line saying what
# failed; the script fails when any of them did.
set -uo pipefail
source "$(dirname "$0")/common.sh"
cd "$QUORIX_ROOT"

failed=()
# Runs one check; its line gives its time and the processor seconds of what it ran (cpu_seconds).
check() {
  local name="$1"
  shift
  local start=$SECONDS
  local log="/tmp/quorix-check-$$.log"
  local status cpu
  if (
    "$@" >"$log" 2>&1
    rc=$?
    times >"$log.times"
    exit "$rc"
  ); then status=ok; else status=FAIL; fi
  cpu="$(cpu_seconds <"$log.times" 2>/dev/null)"
  printf '   %-5s %s (%d s, CPU %s s)\n' "$status" "$name" "$((SECONDS - start))" "${cpu:-?}"
  if [ "$status" = FAIL ]; then
    sed 's/^/         /' "$log" | tail -40
    failed+=("$name")
  fi
  rm -f "$log" "$log.times"
}

native_sources() {
  git ls-files --cached --others --exclude-standard -- 'src/*.cpp' 'src/*.h' 'tests/*.cpp' 'tests/*.h' 'bench/*.cpp'
}

# One clang-format call for every file; its complaints name the files ("file:line:col: error:").
clang_format_check() {
  local files=()
  local f
  while IFS= read -r f; do
    [ -f "$f" ] && files+=("$f")
  done < <(native_sources)
  [ "${#files[@]}" -gt 0 ] || return 0
  local out
  if out="$(clang-format --dry-run --Werror "${files[@]}" 2>&1)"; then return 0; fi
  local bad
  bad="$(grep -oE '^[^:]+:[0-9]+:[0-9]+: (error|warning):' <<<"$out" | cut -d: -f1 | sort -u)"
  if [ -n "$bad" ]; then
    echo "not formatted (clang-format -i):"
    sed 's/^/  /' <<<"$bad"
  else
    head -n 20 <<<"$out"  # no file named: what clang-format said (an unreadable file, say)
  fi
  return 1
}

# clang-tidy 22 (QUORIX_DEBIAN_PACKAGES) leaves the declarations of system headers (the standard
# library, nlohmann-json, fmt) out of its checks' matching, which took three quarters of clang-tidy
# 14's time over each source while none of their findings was shown; .clang-tidy names each check,
# so both run the same set. Without clang-tidy-22 the machine's own clang-tidy runs.
CLANG_TIDY="${QUORIX_CLANG_TIDY:-$(command -v clang-tidy-22 || command -v clang-tidy || echo clang-tidy)}"

# clang-tidy reads the build's compile commands without the precompiled header (GCC's, which
# clang cannot load), so every source is checked as it stands.
clang_tidy_check() {
  local db="$QUORIX_BUILD/tidy"
  mkdir -p "$db"
  sed -E 's# -Winvalid-pch##g; s# -include [^ ]*/cmake_pch\.hxx##g' \
    "$QUORIX_BUILD/compile_commands.json" >"$db/compile_commands.json"
  git ls-files --cached --others --exclude-standard -- 'src/base/*.cpp' 'src/lib/*.cpp' \
    'src/platform/*.cpp' 'src/video_compose/*.cpp' 'src/trim_diag/*.cpp' 'src/shell/*.cpp' |
    xargs -r -P "$(nproc)" -n 4 "$CLANG_TIDY" -p "$db" --quiet 2>&1 |
    grep -E '(warning|error):' && return 1
  return 0
}

check "TypeScript type check (vue-tsc)" npx vue-tsc --noEmit -p tsconfig.json
check "ESLint" npx eslint --max-warnings 0 .
check "Prettier formatting" npx prettier --check --log-level warn .
check "clang-format formatting" clang_format_check
check "clang-tidy ($(basename "$CLANG_TIDY"))" clang_tidy_check
check "web font covers the front end's characters" /usr/bin/python3 scripts/web-font.py --check

if [ "${#failed[@]}" -gt 0 ]; then
  echo "static checks failed: ${failed[*]}"
  exit 1
fi
