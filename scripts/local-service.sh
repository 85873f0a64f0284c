# Sourced by run.sh after common.sh: which API base the program runs on, and the local service
# (service/, run by node as the build compiled it into service/dist/) when that is the base.
# shellcheck shell=bash

QUORIX_BUILTIN_API_BASE="$(sed -n "s/^export const BUILTIN_API_BASE = '\(.*\)';$/\1/p" \
  "$QUORIX_ROOT/packages/shared/src/buildSettings.ts")"

# Prints the origin the program makes of a custom base, or fails: the program's one rule (its
# cases are in tests/fixtures/api-base-cases.json). https, or http to this computer (localhost,
# 127.x.x.x); no path, query, fragment, credentials or IPv6 address; white space and trailing
# "/" ignored; an address only as four decimal numbers without leading zeros; port 0 is none; a
# name's labels at most 63 characters, the name at most 253.
accepted_api_base() {
  local t="$1" scheme host port label last first="" labels
  t="${t#"${t%%[![:space:]]*}"}"
  t="${t%"${t##*[![:space:]]}"}"
  while [[ "$t" == */ ]]; do t="${t%/}"; done
  [[ "$t" =~ ^([A-Za-z]+)://([A-Za-z0-9.-]*)(:([0-9]{0,5}))?$ ]] || return 1
  scheme="${BASH_REMATCH[1],,}"
  host="${BASH_REMATCH[2],,}"
  port="${BASH_REMATCH[4]}"
  [ "$scheme" = https ] || [ "$scheme" = http ] || return 1
  IFS=. read -r -a labels <<<"$host."
  [[ "$host" != .* && "$host" != *. && "$host" != *..* && -n "$host" ]] || return 1
  # A DNS name: labels of at most 63 characters, 253 in all.
  [ "${#host}" -le 253 ] || return 1
  for label in "${labels[@]}"; do [ "${#label}" -le 63 ] || return 1; done
  last="${labels[${#labels[@]} - 1]}"
  if [[ "$last" =~ ^([0-9]+|0x[0-9a-f]*)$ ]]; then
    [ "${#labels[@]}" -eq 4 ] || return 1
    for label in "${labels[@]}"; do
      [[ "$label" =~ ^(0|[1-9][0-9]{0,2})$ ]] && [ "$label" -le 255 ] || return 1
    done
    first="${labels[0]}"
  fi
  if [ "$scheme" = http ] && [ "$host" != localhost ] && [ "$first" != 127 ]; then
    return 1
  fi
  if [ -n "$port" ]; then
    [ "$((10#$port))" -ge 1 ] && [ "$((10#$port))" -le 65535 ] || return 1
    port="$((10#$port))"
    if { [ "$scheme" = https ] && [ "$port" = 443 ]; } || { [ "$scheme" = http ] && [ "$port" = 80 ]; }; then
      port=""
    fi
  fi
  echo "$scheme://$host${port:+:$port}"
}

# Whether an origin accepted_api_base printed names this computer or the local network (the same
# table): localhost, a name under .localhost, or an address in 0/8, 10/8, 100.64/10, 127/8,
# 169.254/16, 172.16/12, 192.168/16 or from 224 on. The program lets its downloads and ffmpeg
# reach such a base saved from its page only once the user confirmed it in the program's dialog;
# QUORIX_API_BASE, given on the command line, needs no confirmation.
api_base_is_local() {
  local host="${1#*://}" a b
  host="${host%%:*}"
  [ "$host" = localhost ] || [[ "$host" == *.localhost ]] && return 0
  [[ "$host" =~ ^([0-9]+)\.([0-9]+)\.[0-9]+\.[0-9]+$ ]] || return 1
  a="${BASH_REMATCH[1]}" b="${BASH_REMATCH[2]}"
  (( a == 0 || a == 10 || a == 127 || a >= 224 || (a == 169 && b == 254) ||
    (a == 172 && b >= 16 && b <= 31) || (a == 192 && b == 168) || (a == 100 && b >= 64 && b <= 127) ))
}

# The program's identifier (config/app_config.json): the name of its folders in the user's.
QUORIX_APP_IDENTIFIER="$(sed -n 's/^  "identifier": "\([A-Za-z0-9._-]*\)",$/\1/p' "$QUORIX_ROOT/config/app_config.json")"

# Prints the local service's state folder: QUORIX_LOCAL_SERVICE_STATE when set, else
# "local-service" in the program's own state folder ($XDG_STATE_HOME/<identifier>, with
# ~/.local/state when XDG_STATE_HOME is unset or not absolute, as the program reads it), so that
# cleaning the build keeps the service's accounts, balances and jobs.
local_service_state_dir() {
  if [ -n "${QUORIX_LOCAL_SERVICE_STATE:-}" ]; then
    echo "$QUORIX_LOCAL_SERVICE_STATE"
    return
  fi
  local state_home="${XDG_STATE_HOME:-}"
  [[ "$state_home" == /* ]] || state_home="$HOME/.local/state"
  echo "$state_home/$QUORIX_APP_IDENTIFIER/local-service"
}

# Prints what keeps $1 from being a folder of this user's own that no other user may write (a
# link, not a folder, another user's, writable by group or others); fails when nothing does.
not_own_folder() {
  local owner mode
  if [ -L "$1" ]; then
    echo "$1 is a link (to $(readlink -- "$1")), not a folder"
  elif [ ! -d "$1" ]; then
    echo "$1 is not a folder"
  else
    read -r owner mode < <(stat -c '%u %a' -- "$1")
    if [ "$owner" != "$(id -u)" ]; then
      echo "$1 belongs to another user (uid $owner)"
    elif (((8#$mode & 8#022) != 0)); then
      echo "$1 is writable by other users (mode $mode)"
    else
      return 1
    fi
  fi
}

# Prints why another user could change what the folder $1 holds (rename an entry away and put
# their own in its place): it is neither this user's nor root's, or others may write it and it is
# not sticky (as /tmp is); fails when no other user can.
others_can_change() {
  local owner mode
  read -r owner mode < <(stat -L -c '%u %a' -- "$1")
  if [ "$owner" != "$(id -u)" ] && [ "$owner" != 0 ]; then
    echo "$1 belongs to another user (uid $owner)"
  elif (((8#$mode & 8#022) != 0 && (8#$mode & 8#1000) == 0)); then
    echo "$1 is writable by other users (mode $mode)"
  else
    return 1
  fi
}

# Removes the copies "$1.part-<pid>" that a move ended before it finished left beside $1: those of
# this user's whose shell is gone (or is this one: a pid is not in use twice at once).
remove_stale_state_copies() {
  local part pid
  for part in "$1".part-*; do
    [ -e "$part" ] || [ -L "$part" ] || continue
    pid="${part##*.part-}"
    [[ "$pid" =~ ^[0-9]+$ ]] || continue
    [ "$pid" = "$$" ] || [ ! -e "/proc/$pid" ] || continue
    [ "$(stat -c %u -- "$part")" = "$(id -u)" ] || continue
    rm -rf -- "$part"
  done
}

# Moves the state folder earlier builds kept in $QUORIX_BUILD/local-service/ to $1, once: only
# while nothing is at $1 yet, so a folder in use is never replaced, and only a folder of this
# user's own (a link, another user's folder or one others may write is left where it is, with a
# line saying what was found). On one file system the move is one rename; across two the copy is
# made in a folder made anew for it beside $1 ("<name>.part-<pid>": nothing planted there is
# written through) and renamed into place before the earlier folder goes; a copy that a start
# ended before it finished left goes at the next start. Says "moved" once the state is at $1; a
# move that failed says why on standard error, leaves the earlier folder as it was, and fails.
take_earlier_local_service_state() {
  local to="$1" from="$QUORIX_BUILD/local-service" parent part found out=""
  parent="$(dirname -- "$to")"
  [ -d "$parent" ] && remove_stale_state_copies "$to"
  { [ -e "$from" ] || [ -L "$from" ]; } && ! { [ -e "$to" ] || [ -L "$to" ]; } || return 0
  if found="$(not_own_folder "$from")"; then
    echo "== the local service's earlier state is not taken: $found"
    return 0
  fi
  if ! out="$( (umask 077 && mkdir -p -- "$parent") 2>&1)"; then
    :
  elif found="$(others_can_change "$parent")"; then
    out="$found"
  elif [ "$(stat -c %d -- "$from")" = "$(stat -c %d -- "$parent")" ]; then
    out="$(mv -T -- "$from" "$to" 2>&1)" && out=""
  else
    part="$to.part-$$"
    if out="$(mkdir -m 700 -- "$part" 2>&1)"; then
      if out="$(cp -a -- "$from/." "$part/" 2>&1 && mv -T -- "$part" "$to" 2>&1)"; then
        out=""
        rm -rf -- "$from" ||
          echo "== the local service's earlier folder $from could not be removed: remove it by hand"
      else
        rm -rf -- "$part"
      fi
    fi
  fi
  if [ -n "$out" ] || [ ! -d "$to" ]; then
    # Another start beside this one may have taken it first.
    [ ! -e "$from" ] && [ -d "$to" ] && return 0
    echo "the local service's earlier state in $from was not moved to $to" \
      "(${out:-it is not there}); it is left where it was" >&2
    return 1
  fi
  echo "== the local service's state moved from $from to $to"
}

QUORIX_LOCAL_SERVICE_PID=""
QUORIX_LOCAL_SERVICE_BASE=""
QUORIX_LOCAL_SERVICE_SECRET_FILE=""

# Stops the local service started by start_local_service (and waits for it), if it still runs.
stop_local_service() {
  local pid="$QUORIX_LOCAL_SERVICE_PID"
  QUORIX_LOCAL_SERVICE_PID=""
  [ -n "$pid" ] || return 0
  kill -TERM "$pid" 2>/dev/null || return 0
  local i
  for i in $(seq 50); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}

# The local service's program, as the build compiled it (CMakeLists.txt, target quorix_service).
QUORIX_LOCAL_SERVICE_MAIN="$QUORIX_ROOT/service/dist/main.js"

# Starts the local service on a loopback port (the kept one while it is free; a run beside
# another takes another port for that run only), its output in a log of this run's own
# ($QUORIX_BUILD/local-service-<this shell's pid>.log, so a second run beside the first keeps the
# first one's log) and its state (server key, store, port) in the folder local_service_state_dir
# prints (taking the one of earlier builds once), so that a run goes on where the last one
# stopped; once it listens,
# QUORIX_LOCAL_SERVICE_PID is its process, QUORIX_LOCAL_SERVICE_BASE its base,
# QUORIX_LOCAL_SERVICE_LOG its log and QUORIX_LOCAL_SERVICE_SECRET_FILE the file (this user's only)
# with the secret its control routes ask for; the program is not given it. Not to be run in a
# subshell: the service is this shell's child.
start_local_service() {
  QUORIX_LOCAL_SERVICE_LOG="$QUORIX_BUILD/local-service-$$.log"
  local log="$QUORIX_LOCAL_SERVICE_LOG"
  local state
  state="$(local_service_state_dir)"
  mkdir -p "$QUORIX_BUILD"
  # Its log and the earlier state are there: another user must not be able to put theirs.
  local found
  if found="$(others_can_change "$QUORIX_BUILD")"; then
    echo "the local service does not start: $found" >&2
    return 1
  fi
  take_earlier_local_service_state "$state" || return 1
  # The service makes the folder (0700) and checks it: a folder or file not this user's own is
  # refused, and the service does not start on it.
  if [ ! -f "$QUORIX_LOCAL_SERVICE_MAIN" ]; then
    echo "the local service is not built ($QUORIX_LOCAL_SERVICE_MAIN is missing):" \
      "build it with: cmake --build \"$QUORIX_BUILD\" --target quorix_service" >&2
    return 1
  fi
  QUORIX_LOCAL_SERVICE_SECRET_FILE="$state/control-secret"
  node "$QUORIX_LOCAL_SERVICE_MAIN" 0 "$state" </dev/null >"$log" 2>&1 &
  QUORIX_LOCAL_SERVICE_PID=$!
  local i
  for i in $(seq 1200); do
    QUORIX_LOCAL_SERVICE_BASE="$(sed -n 's/^listening on \(http:\/\/127\.0\.0\.1:[0-9]*\)$/\1/p' "$log")"
    [ -n "$QUORIX_LOCAL_SERVICE_BASE" ] && return 0
    kill -0 "$QUORIX_LOCAL_SERVICE_PID" 2>/dev/null || break
    sleep 0.1
  done
  echo "the local service did not start (log: $log):" >&2
  tail -n 20 "$log" >&2
  stop_local_service
  return 1
}

# Runs a program (the desktop client, or what starts it) on the base chosen for this run, and
# prints that choice in one line first:
#   QUORIX_API_BASE set       that base, no local service (the program refuses one the custom-base
#                             rule does not accept and uses the built-in base; so does the line)
#   QUORIX_LOCAL_SERVICE=0    no local service and no base given: the program's own setting
#   otherwise                 the local service, stopped when the program ends (also
#                             when this script is interrupted)
# Returns the program's exit status.
run_on_api_base() {
  local given="${QUORIX_API_BASE:-}" origin status=0
  if [ -n "${given//[[:space:]]/}" ]; then
    if origin="$(accepted_api_base "$given")"; then
      if api_base_is_local "$origin"; then
        echo "== the program uses $origin (QUORIX_API_BASE; no local service; on this computer" \
          "or the local network, reached by downloads and ffmpeg for this run without asking)"
      else
        echo "== the program uses $origin (QUORIX_API_BASE; no local service)"
      fi
    else
      echo "== the program uses the built-in base $QUORIX_BUILTIN_API_BASE" \
        "(QUORIX_API_BASE is not https, or http to this computer, so the program refuses it)"
    fi
    QUORIX_API_BASE="$given" "$@" || status=$?
    return "$status"
  fi
  if [ "${QUORIX_LOCAL_SERVICE:-1}" = 0 ]; then
    echo "== the program uses its own base setting: the built-in $QUORIX_BUILTIN_API_BASE" \
      "unless another base was saved in it (QUORIX_LOCAL_SERVICE=0)"
    env -u QUORIX_API_BASE "$@" || status=$?
    return "$status"
  fi
  trap 'stop_local_service' EXIT
  trap 'stop_local_service; exit 130' INT
  trap 'stop_local_service; exit 143' TERM
  trap 'stop_local_service; exit 129' HUP
  start_local_service || return 1
  echo "== the program uses the local stand-in service $QUORIX_LOCAL_SERVICE_BASE (stand-in data," \
    "no real AI; pid $QUORIX_LOCAL_SERVICE_PID, log $QUORIX_LOCAL_SERVICE_LOG," \
    "control secret in $QUORIX_LOCAL_SERVICE_SECRET_FILE)"
  QUORIX_API_BASE="$QUORIX_LOCAL_SERVICE_BASE" "$@" || status=$?
  stop_local_service
  trap - EXIT INT TERM HUP
  return "$status"
}
