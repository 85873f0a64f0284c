# Paired runs of a measured command and its baseline, sourced by the benches that time ffmpeg
# work against a plain encode. A pair runs the two right after each other, so both see about the
# same load; the figure is the median of the pairs' ratios, and the best of each side is shown
# beside it.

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

# aims_from FILE: holds each line "WHAT<TAB>FIGURE<TAB>AIM[<TAB>UNIT]" of FILE (written by a bench's
# page or script) to its aim.
aims_from() {
  local what figure limit unit
  [ -s "$1" ] || { echo "no figures in '$1'" >&2; exit 2; }
  while IFS=$'\t' read -r what figure limit unit; do
    aim "$what" "$figure" "$limit" "$unit"
  done <"$1"
}
