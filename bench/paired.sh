# Paired runs of a measured command and its baseline, sourced by the benches that time ffmpeg
# work against a plain encode. A pair runs the two right after each other, so both see about the
# same load; the figure is the median of the pairs' ratios, and the best of each side is shown
# beside it.

# QUORIX_BENCH_SMOKE=1: the test run's one pass of a bench at its smallest size, which shows that
# the bench still measures (its figures are not judged there: past an aim it exits 1 as ever, and
# only a bench that could not measure, exit 2 or no last line, fails the test).
smoke() { [ "${QUORIX_BENCH_SMOKE:-}" = 1 ]; }
# sized SMALL DEFAULT: SMALL in a smoke pass, else DEFAULT.
sized() { if smoke; then echo "$1"; else echo "$2"; fi; }

# The one-minute load average.
load_now() { cut -d' ' -f1 /proc/loadavg; }

# paired RUNS MEASURED BASELINE: runs "MEASURED" then "BASELINE" (commands printing wall seconds)
# RUNS times and prints one line: "median best_measured best_baseline best_ratio load_min load_max
# ratios", the ratios of the pairs joined by commas.
paired() {
  local runs="$1" measured="$2" baseline="$3" i a b l out=""
  for ((i = 0; i < runs; i++)); do
    l=$(load_now)
    a=$($measured) || return 1
    b=$($baseline) || return 1
    out+="$a $b $l"$'\n'
  done
  printf '%s' "$out" | awk '
    { a[NR] = $1; b[NR] = $2; r[NR] = $1 / $2; l[NR] = $3 }
    END {
      n = NR; ba = a[1]; bb = b[1]; lmin = l[1]; lmax = l[1]; list = ""
      for (i = 1; i <= n; i++) {
        if (a[i] < ba) ba = a[i]
        if (b[i] < bb) bb = b[i]
        if (l[i] < lmin) lmin = l[i]
        if (l[i] > lmax) lmax = l[i]
        list = list (i > 1 ? "," : "") sprintf("%.2f", r[i])
        s[i] = r[i]
      }
      for (i = 2; i <= n; i++) for (j = i; j > 1 && s[j - 1] > s[j]; j--) { t = s[j]; s[j] = s[j - 1]; s[j - 1] = t }
      m = n % 2 ? s[(n + 1) / 2] : (s[n / 2] + s[n / 2 + 1]) / 2
      printf "%.3f %.3f %.3f %.3f %s %s %s\n", m, ba, bb, ba / bb, lmin, lmax, list
    }'
}

# paired_row LABEL RUNS MEASURED BASELINE [BASELINE_NAME]: one paired measurement as a table row
# (the baseline named "plain" unless told); sets LAST_RATIO to its median.
paired_row() {
  local label="$1" name="${5:-plain}" m ba bb br lmin lmax list
  read -r m ba bb br lmin lmax list < <(paired "$2" "$3" "$4") || return 1
  [ -n "${m:-}" ] || return 1
  printf '%-34s %7.2f s  %s %6.2f s  median %.2f of %s (best %.2f)  load %s-%s\n' \
    "$label" "$ba" "$name" "$bb" "$m" "$list" "$br" "$lmin" "$lmax"
  LAST_RATIO="$m"
}

# Aims. A bench names each figure it holds to an aim with `aim`, and ends with `aims_end`: its last
# line says whether every figure was within its aim, and it exits 1 when one was past it.
AIMS_PAST=0
# aim WHAT FIGURE AIM [UNIT]: one figure held to "at most AIM", as a line.
aim() {
  local what="$1" figure="$2" limit="$3" unit="${4:-}"
  [ -n "$figure" ] || { echo "$what: no figure" >&2; AIMS_PAST=$((AIMS_PAST + 1)); return 0; }
  if awk -v f="$figure" -v a="$limit" 'BEGIN { exit !(f <= a) }'; then
    echo "$what: $figure$unit (aim: at most $limit$unit), within"
  else
    echo "$what: $figure$unit (aim: at most $limit$unit), past"
    AIMS_PAST=$((AIMS_PAST + 1))
  fi
}
# aims_end BENCH: the last line, "BENCH: within the aim" or "BENCH: past the aim (N of the
# figures)", and the bench's exit status.
aims_end() {
  if [ "$AIMS_PAST" -eq 0 ]; then
    echo "$1: within the aim"
    exit 0
  fi
  echo "$1: past the aim ($AIMS_PAST of the figures)"
  exit 1
}

# not_measured BENCH WHY: the bench could not measure (a run failed, or its work was not done):
# says why and exits 2.
not_measured() {
  echo "$1: not measured: $2" >&2
  exit 2
}

# aims_from FILE: holds each line "WHAT<TAB>FIGURE<TAB>AIM[<TAB>UNIT]" of FILE (written by a bench's
# page or script) to its aim.
aims_from() {
  local what figure limit unit
  [ -s "$1" ] || { echo "no figures in '$1'" >&2; exit 2; }
  while IFS=$'\t' read -r what figure limit unit; do
    aim "$what" "$figure" "$limit" "$unit"
  done <"$1"
}

# Runs the bench, and everything it starts, on the processors QUORIX_BENCH_CPUS lists (a taskset
# list, "4-7" for four of them), when it is set; prints the processors it runs on.
bench_cpus() {
  if [ -n "${QUORIX_BENCH_CPUS:-}" ]; then
    taskset -c -p "$QUORIX_BENCH_CPUS" $$ >/dev/null ||
      { echo "QUORIX_BENCH_CPUS='$QUORIX_BENCH_CPUS' is not a processor list of this machine" >&2; return 1; }
  fi
  echo "processors: $(nproc) ($(taskset -c -p $$ | sed 's/.*: //'))"
}

# timed CMD...: runs CMD (its output dropped) and prints "WALL CPU": its wall seconds and the CPU
# seconds (user and system) of it and of every process it waited for, its ffmpeg children
# included. Fails when CMD fails.
timed() {
  local out
  out=$(
    t0=$(date +%s.%N)
    "$@" >/dev/null || exit 1
    t1=$(date +%s.%N)
    echo "$t0 $t1"
    times
  ) || return 1
  printf '%s\n' "$out" | awk '
    function sec(x, p) { sub(/s$/, "", x); split(x, p, "m"); return p[1] * 60 + p[2] }
    NR == 1 { wall = $2 - $1; next }
    { cpu += sec($1) + sec($2) }
    END { printf "%.3f %.3f\n", wall, cpu }'
}

# check_media FILE SECONDS [FPS]: fails, saying why on stderr, unless FILE holds one picture of
# FPS x SECONDS frames (FPS 30 unless told) and one sound as long as the picture to within a frame.
# A result made fast but wrong fails its bench this way.
check_media() {
  local file="$1" seconds="$2" fps="${3:-30}" probe verdict
  probe=$("${QUORIX_FFPROBE:-ffprobe}" -v error -count_packets \
    -show_entries stream=codec_type,nb_read_packets,duration -of flat "$file") ||
    { echo "$file: ffprobe cannot read it" >&2; return 1; }
  verdict=$(printf '%s\n' "$probe" | awk -F= -v want="$(awk -v s="$seconds" -v f="$fps" 'BEGIN { printf "%d", s * f + 0.5 }')" -v fps="$fps" '
    { split($1, k, "."); i = k[3]; gsub(/"/, "", $2); v[i, k[4]] = $2; if (i + 1 > n) n = i + 1 }
    END {
      for (i = 0; i < n; i++) {
        if (v[i, "codec_type"] == "video") { pictures++; frames = v[i, "nb_read_packets"] }
        if (v[i, "codec_type"] == "audio") { sounds++; sound = v[i, "duration"] }
      }
      if (pictures != 1 || sounds != 1) { printf "%d picture and %d sound streams, not one of each", pictures, sounds; exit }
      if (frames != want) { printf "%s frames of picture, not %d", frames, want; exit }
      d = sound - frames / fps
      if (sound == "N/A" || d > 1 / fps || d < -1 / fps) { printf "sound of %s s beside %.3f s of picture", sound, frames / fps; exit }
    }')
  [ -z "$verdict" ] && return 0
  echo "$file: $verdict" >&2
  return 1
}

# The picture and the sound themselves: a file of the right length can still be black or silent.
# psnr_at A TA FA B TB FB: the PSNR in dB (all planes) between A's frame at TA seconds, put through
# the ffmpeg filter chain FA, and B's frame at TB put through FB ("null" for none); both chains must
# end at the same size. 100 for the same picture. Fails when ffmpeg cannot read either frame.
psnr_at() {
  local out db
  out=$("${QUORIX_FFMPEG:-ffmpeg}" -hide_banner -nostats -ss "$2" -i "$1" -ss "$5" -i "$4" \
    -filter_complex "[0:v]$3,format=yuv420p,setsar=1[a];[1:v]$6,format=yuv420p,setsar=1[b];[a][b]psnr" \
    -frames:v 1 -f null - 2>&1) || { printf '%s\n' "$out" | tail -n 3 >&2; return 1; }
  db=$(printf '%s\n' "$out" | sed -n 's/.*PSNR .* average:\([^ ]*\).*/\1/p' | tail -n 1)
  [ -n "$db" ] || { echo "no frame to compare" >&2; return 1; }
  [ "$db" = inf ] && db=100
  echo "$db"
}

# same_picture WHAT A TA FA B TB FB [MIN_DB]: fails, saying why on stderr, unless A's frame at TA
# shows what B's does at TB (see psnr_at) to within MIN_DB (default 25 dB: a frame of the same
# picture re-encoded, or one frame away in a moving picture, is 28 dB or more; another picture,
# black or a wrong clip, 15 dB or less).
same_picture() {
  local what="$1" min="${8:-25}" db
  db=$(psnr_at "$2" "$3" "$4" "$5" "$6" "$7") || { echo "$what: the frames could not be compared" >&2; return 1; }
  if awk -v d="$db" -v m="$min" 'BEGIN { exit !(d < m) }'; then
    echo "$what: $db dB from the baseline's frame, under $min dB" >&2
    return 1
  fi
}

# loudness_at FILE START SECONDS: the mean volume in dB of FILE's sound over that window (fails
# when it holds no sound to read).
loudness_at() {
  local out db
  out=$("${QUORIX_FFMPEG:-ffmpeg}" -hide_banner -nostats -ss "$2" -t "$3" -i "$1" -vn -af volumedetect \
    -f null - 2>&1) || return 1
  db=$(printf '%s\n' "$out" | sed -n 's/.*mean_volume: \(-\{0,1\}[0-9.]*\) dB.*/\1/p' | tail -n 1)
  [ -n "$db" ] && echo "$db"
}

# sounds_at WHAT FILE START SECONDS [MIN_DB]: fails, saying why on stderr, unless FILE sounds over
# that window (a mean volume of MIN_DB or more, default -35 dB; silence reads -91 dB).
sounds_at() {
  local db
  db=$(loudness_at "$2" "$3" "$4") || { echo "$1: no sound to read at $3 s" >&2; return 1; }
  if awk -v d="$db" -v m="${5:--35}" 'BEGIN { exit !(d < m) }'; then
    echo "$1: $db dB from $3 s for $4 s, under ${5:--35} dB" >&2
    return 1
  fi
}

# paired_sides ROWS RUNS MEASURED NAME BASELINE [NAME BASELINE...]: runs MEASURED and then each
# BASELINE (commands printing "WALL CPU", as `timed` does) right after each other, RUNS times, and
# prints the measured side and then one line per baseline: its best wall and median CPU seconds,
# and the median of the pairs' ratios (measured wall over baseline wall) with each pair's ratio
# and the ratio of the best of each side; the load over all of them on the first line. Sets
# RATIOS to the medians, one per baseline.
paired_sides() {
  local label="$1" runs="$2" measured="$3" i j l out="" figures
  shift 3
  local -a names=() commands=()
  while [ $# -ge 2 ]; do names+=("$1"); commands+=("$2"); shift 2; done
  for ((i = 0; i < runs; i++)); do
    l=$(load_now)
    figures=$($measured) || return 1
    out+="$l $figures"
    for ((j = 0; j < ${#commands[@]}; j++)); do
      figures=$(${commands[$j]}) || return 1
      out+=" $figures"
    done
    out+=$'\n'
  done
  local report
  report=$(printf '%s' "$out" | awk -v label="$label" -v names="$(IFS='|'; echo "${names[*]}")" '
    function sort(a, n,   i, j, t) { for (i = 2; i <= n; i++) for (j = i; j > 1 && a[j - 1] > a[j]; j--) { t = a[j]; a[j] = a[j - 1]; a[j - 1] = t } }
    function median(a, n) { sort(a, n); return n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2 }
    function side(s, title,   i, w, c, best) {
      for (i = 1; i <= NR; i++) { w[i] = wall[i, s]; c[i] = cpu[i, s] }
      best = w[1]; for (i = 2; i <= NR; i++) if (w[i] < best) best = w[i]
      bestw[s] = best
      return sprintf("%-34s %7.2f s  cpu %7.2f s", title, best, median(c, NR))
    }
    {
      l[NR] = $1; sides = (NF - 1) / 2
      for (s = 0; s < sides; s++) { wall[NR, s] = $(2 + 2 * s); cpu[NR, s] = $(3 + 2 * s) }
    }
    END {
      split(names, name, "|")
      lmin = l[1]; lmax = l[1]
      for (i = 2; i <= NR; i++) { if (l[i] < lmin) lmin = l[i]; if (l[i] > lmax) lmax = l[i] }
      printf "%s  load %s-%s\n", side(0, label), lmin, lmax
      medians = ""
      for (s = 1; s < sides; s++) {
        list = ""
        for (i = 1; i <= NR; i++) { r[i] = wall[i, 0] / wall[i, s]; list = list (i > 1 ? "," : "") sprintf("%.2f", r[i]) }
        line = side(s, "  " name[s])
        m = median(r, NR)
        printf "%s  ratio %.2f of %s (best %.2f)\n", line, m, list, bestw[0] / bestw[s]
        medians = medians sprintf(" %.3f", m)
      }
      print "RATIOS" medians
    }') || return 1
  printf '%s\n' "$report" | grep -v '^RATIOS'
  read -r -a RATIOS <<<"$(printf '%s\n' "$report" | sed -n 's/^RATIOS //p')"
}

# above AIM RATIO: true when RATIO is above AIM.
above() { awk -v a="$1" -v r="$2" 'BEGIN { exit !(r > a) }'; }
