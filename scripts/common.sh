# Shared by run.sh and test.sh: installs what is missing and builds once.
# shellcheck shell=bash

QUORIX_ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
QUORIX_BUILD="${QUORIX_BUILD:-$QUORIX_ROOT/build}"
# ON builds the core's tests in batches of sources (CMakeLists.txt; test.sh on few cores).
QUORIX_UNITY="${QUORIX_UNITY:-OFF}"

# Debian packages the build, the program and the tests need.
QUORIX_DEBIAN_PACKAGES=(
  build-essential cmake pkg-config git
  libgtk-3-dev libwebkit2gtk-4.1-dev nlohmann-json3-dev libfmt-dev libbrotli-dev
  libgtest-dev googletest
  ffmpeg fonts-noto-cjk fontconfig fonttools python3-brotli
  gstreamer1.0-plugins-good gstreamer1.0-plugins-bad gstreamer1.0-libav
  xvfb xauth x11-utils chromium webkit2gtk-driver gdb
  clang-format clang-tidy-22
)

# Reads the output of bash's `times` (kept in a file: in a pipe, `times` would run in a child shell
# that has waited for nothing) and prints the processor seconds (user and system) of the
# children it names, in whole seconds (test.sh's stages, the static checks).
cpu_seconds() {
  awk 'function sec(x, p) { sub(/s$/, "", x); split(x, p, "m"); return p[1] * 60 + p[2] }
    NR == 2 { printf "%d\n", sec($1) + sec($2) + 0.5 }'
}

as_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

install_debian_packages() {
  local missing=()
  local p
  for p in "${QUORIX_DEBIAN_PACKAGES[@]}" "$@"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
      missing+=("$p")
    fi
  done
  # Node.js 20 or newer, with npm; only installed when the machine has none.
  if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
    missing+=(nodejs npm)
  fi
  if [ "${#missing[@]}" -gt 0 ]; then
    echo "== installing Debian packages: ${missing[*]}"
    as_root apt-get update -qq
    DEBIAN_FRONTEND=noninteractive as_root apt-get install -y -qq --no-install-recommends "${missing[@]}"
  fi
  local major
  major="$(node -p 'process.versions.node.split(".")[0]')"
  if [ "$major" -lt 20 ]; then
    echo "Node.js 20 or newer is needed (found $(node --version))" >&2
    exit 1
  fi
}

install_npm_packages() {
  cd "$QUORIX_ROOT"
  # The local service's store (better-sqlite3) builds its native part at install time against this
  # machine's Node.js headers, which Debian's nodejs ships under /usr/include/node: neither a
  # prebuilt binary nor headers are fetched from outside the npm registry.
  export npm_config_build_from_source=better-sqlite3
  if [ -z "${npm_config_nodedir:-}" ] && [ "$(command -v node)" = /usr/bin/node ] &&
    [ -f /usr/include/node/node_version.h ]; then
    export npm_config_nodedir=/usr
  fi
  if [ ! -f node_modules/.package-lock.json ] || [ package-lock.json -nt node_modules/.package-lock.json ]; then
    echo "== installing front-end packages (npm ci)"
    npm ci --no-audit --no-fund --loglevel=error
  fi
}

# The core's tests built a second time with AddressSanitizer and UndefinedBehaviorSanitizer, without
# the test files whose every test is an ffmpeg run (their run leaves those out).
QUORIX_SANITIZE_BUILD="${QUORIX_SANITIZE_BUILD:-$QUORIX_ROOT/build-sanitize}"
build_sanitized() {
  cd "$QUORIX_ROOT"
  local flags="-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined"
  # Unoptimised, with the line tables the sanitizers' reports name files and lines by (-g1: no
  # descriptions of variables and types, which only a debugger reads; they took a sixth of the
  # compiler's time).
  cmake -S . -B "$QUORIX_SANITIZE_BUILD" -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG=-g1 \
    -DQUORIX_WEB=OFF -DQUORIX_SHELL=OFF \
    -DQUORIX_DIST_DIR="$QUORIX_BUILD/sanitize-dist" -DQUORIX_UNITY="$QUORIX_UNITY" \
    -DQUORIX_FFMPEG_TEST_FILES=OFF \
    "-DCMAKE_CXX_FLAGS=$flags" "-DCMAKE_EXE_LINKER_FLAGS=-fsanitize=address,undefined" >/dev/null
  cmake --build "$QUORIX_SANITIZE_BUILD" -j"$(nproc)" --target quorix_core_tests quorix-invoke
}

# The program and its tests are built optimised with line tables (-g1): the backtraces of a crash
# report or a hung window name each frame's function, file and line. The descriptions of variables
# and types (-g) are only read by a debugger, and they took a third of the compiler's time (on a
# batch of the core's tests 54 against 31 processor seconds); QUORIX_DEBUG_FLAGS=-g builds them.
QUORIX_DEBUG_FLAGS="${QUORIX_DEBUG_FLAGS:--g1}"

configure_build() {
  cd "$QUORIX_ROOT"
  cmake -S . -B "$QUORIX_BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUORIX_UNITY="$QUORIX_UNITY" \
    "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 $QUORIX_DEBUG_FLAGS -DNDEBUG" \
    "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O2 $QUORIX_DEBUG_FLAGS -DNDEBUG" >/dev/null
}

# What the program needs and nothing more (run.sh): the executable, the front end it embeds, the
# core and the local service it runs on; the test binaries and quorix-invoke are left to build_all.
build_program() {
  configure_build
  cmake --build "$QUORIX_BUILD" -j"$(nproc)" --target quorix quorix_service
}

# Everything: the program, the test binaries and quorix-invoke (test.sh).
build_all() {
  configure_build
  cmake --build "$QUORIX_BUILD" -j"$(nproc)"
}
