#!/usr/bin/env bash
# What checking every page's checksum costs a direct backup: the same stopped cluster
# (initdb with data checksums, pgbench at SCALE plus RANDOM_MB of random text; a stopped
# cluster has every page checked, none passed over as written since the start) backed
# up plain and compressed (`-c`) from two data directories with the same bytes: one
# whose control file says data checksums are on (every page checked as it is copied)
# and a copy of it with checksums switched off by `pg_checksums --disable`, which only
# rewrites the control file (nothing checked). With PREV_BIN (an earlier build, named
# PREV_LABEL in the table) the checked directory is also backed up by that build, which
# checks nothing.
#
# Every backup runs ROUNDS times, the variants interleaved and taking turns at going
# first, into a fresh directory synced away outside the timing, from a warm page cache.
# Prints the median seconds of each variant with their range, the processor seconds
# (user + system) it used, and the ratio checked / unchecked of every round (median and
# range) of both: on a busy machine the processor seconds show the cost of the check
# more steadily than the elapsed ones.
#
#   bench/page_check_bench.sh                              (SCALE=50 RANDOM_MB=400 ROUNDS=5)
#   PREV_BIN=/tmp/prev/build/src/dorvane PREV_LABEL=ede91c9 bench/page_check_bench.sh
#   DORVANE_BIN=/path/to/dorvane bench/page_check_bench.sh   (times that binary; builds nothing)
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/lib.sh

build_dir=${DORVANE_BUILD_DIR:-build}
scale=${SCALE:-50}
random_mb=${RANDOM_MB:-400}
rounds=${ROUNDS:-5}
pgbin=${PGBIN:-/usr/lib/postgresql/15/bin}
prev=""
prev_label=${PREV_LABEL:-previous}
[ -n "${PREV_BIN:-}" ] && prev=$(realpath "$PREV_BIN")

bench_dorvane
bench_workdir page-check

echo "building a cluster (pgbench scale $scale, $random_mb MB of random text) in $work ..." >&2
bench_backup_cluster "$scale" "$random_mb" -c max_wal_size=4GB
bench_stop
as_pg cp -a "$work/data" "$work/unchecked"
as_pg "$pgbin/pg_checksums" --disable -D "$work/unchecked" >/dev/null
bytes=$(du -sb "$work/data" | cut -f1)
bench_warm "$work/data"
bench_warm "$work/unchecked"

backups="$work/backups"
run() {  # name, binary, data dir, options...
  local name=$1 binary=$2 data=$3
  shift 3
  fresh "$backups"
  local start; start=$(now)
  /usr/bin/time -f "%U %S" -o "$work/time.out" \
    "$binary" backup --direct -f -D "$data" -B "$backups" "$@" 2>"$work/last.log" ||
    { cat "$work/last.log" >&2; exit 1; }
  seconds_since "$start" >>"$work/times.$name"
  awk '{ print $1 + $2 }' "$work/time.out" >>"$work/cpu.$name"
}

variants=(checked unchecked)
[ -n "$prev" ] && variants+=(previous)
for mode in plain compressed; do
  options=()
  [ "$mode" = compressed ] && options=(-c)
  for ((round = 1; round <= rounds; round++)); do
    echo "$mode, round $round of $rounds ..." >&2
    order=("${variants[@]}")
    ((round % 2 == 0)) && order=($(printf '%s\n' "${variants[@]}" | tac))
    for variant in "${order[@]}"; do
      case $variant in
        checked) run "$mode.checked" "$dorvane" "$work/data" "${options[@]}" ;;
        unchecked) run "$mode.unchecked" "$dorvane" "$work/unchecked" "${options[@]}" ;;
        previous) run "$mode.previous" "$prev" "$work/data" "${options[@]}" ;;
      esac
    done
  done
  paste "$work/times.$mode.checked" "$work/times.$mode.unchecked" | awk '{ print $1 / $2 }' >"$work/ratios.$mode"
  paste "$work/cpu.$mode.checked" "$work/cpu.$mode.unchecked" | awk '{ print $1 / $2 }' >"$work/cpu_ratios.$mode"
  [ -n "$prev" ] &&
    paste "$work/times.$mode.checked" "$work/times.$mode.previous" | awk '{ print $1 / $2 }' >"$work/prev_ratios.$mode"
done

spread() {  # file of numbers, one a line: "min median max"
  printf '%.2f %.2f %.2f' "$(sort -g "$1" | head -1)" "$(median <"$1")" "$(sort -g "$1" | tail -1)"
}

echo "data directory: $bytes bytes, stopped; $(nproc) logical processors; $rounds rounds"
echo "dorvane backup --direct -f -D <data> -B <fresh dir> plus the options shown"
printf '%-58s %22s %22s\n' "variant" "seconds min/med/max" "cpu s min/med/max"
for mode in plain compressed; do
  flag=""
  [ "$mode" = compressed ] && flag=" -c"
  printf '%-58s %22s %22s\n' "$mode$flag, checksums on (every page checked)" "$(spread "$work/times.$mode.checked")" \
    "$(spread "$work/cpu.$mode.checked")"
  printf '%-58s %22s %22s\n' "$mode$flag, checksums switched off (nothing checked)" \
    "$(spread "$work/times.$mode.unchecked")" "$(spread "$work/cpu.$mode.unchecked")"
  [ -n "$prev" ] &&
    printf '%-58s %22s %22s\n' "$mode$flag, checksums on, $prev_label (nothing checked)" \
      "$(spread "$work/times.$mode.previous")" "$(spread "$work/cpu.$mode.previous")"
done
for mode in plain compressed; do
  printf '%s: checked / unchecked per round min/med/max: %s (cpu: %s)\n' "$mode" "$(spread "$work/ratios.$mode")" \
    "$(spread "$work/cpu_ratios.$mode")"
  [ -n "$prev" ] && printf '%s: checked / %s per round min/med/max: %s\n' "$mode" "$prev_label" \
    "$(spread "$work/prev_ratios.$mode")"
done
exit 0
