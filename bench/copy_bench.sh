#!/usr/bin/env bash
# Times the plain copy of a real data directory: our copy engine with one worker and
# with one worker per logical processor, against `cp -a` of the same tree.
#
# Builds a cluster in a temporary directory (initdb, then pgbench -i at SCALE, as the
# postgres user), stops it cleanly, reads it once so every run starts from a warm page
# cache, then runs each copy RUNS times in turn and prints the medians side by side.
# Each copy goes into a fresh directory; `sync` runs between copies, outside the timing.
#
#   bench/copy_bench.sh            (SCALE=75: about 2 GiB with the WAL of the load; RUNS=5)
#   SCALE=150 RUNS=5 bench/copy_bench.sh
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/lib.sh

build_dir=${DORVANE_BUILD_DIR:-build}
scale=${SCALE:-75}
runs=${RUNS:-5}
pgbin=${PGBIN:-/usr/lib/postgresql/15/bin}
workers_all=$(nproc)

bench_build copy_bench
driver=$(realpath "$build_dir/bench/copy_bench")

bench_workdir copy

echo "building a cluster at pgbench scale $scale in $work ..." >&2
bench_initdb
bench_start
bench_pgbench "$scale"
bench_stop

bytes=$(du -sb "$work/data" | cut -f1)
files=$(find "$work/data" -type f | wc -l)
if [ "$bytes" -lt $((1 << 30)) ]; then
  echo "data directory is only $bytes bytes; raise SCALE" >&2
  exit 1
fi
bench_warm "$work/data"

time_cp() {
  rm -rf "$work/copy"; sync
  local start; start=$(now)
  cp -a "$work/data" "$work/copy"
  seconds_since "$start"
}
time_ours() {
  rm -rf "$work/copy"; sync
  "$driver" "$work/data" "$work/copy" "$1" | cut -d' ' -f1
}
median() { sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

cp_times=(); one_times=(); all_times=()
for ((r = 1; r <= runs; r++)); do
  cp_times+=("$(time_cp)")
  one_times+=("$(time_ours 1)")
  all_times+=("$(time_ours "$workers_all")")
done
rm -rf "$work/copy"
echo "all runs (s): cp -a ${cp_times[*]}; 1 worker ${one_times[*]}; $workers_all workers ${all_times[*]}" >&2

cp_s=$(printf '%s\n' "${cp_times[@]}" | median)
one_s=$(printf '%s\n' "${one_times[@]}" | median)
all_s=$(printf '%s\n' "${all_times[@]}" | median)

printf 'data directory: %.2f GiB in %d files (pgbench scale %d), %d runs each, medians\n' \
  "$(echo "$bytes / 1073741824" | bc -l)" "$files" "$scale" "$runs"
printf '%-28s %9s %12s\n' "copy" "seconds" "cp -a / this"
printf '%-28s %9.3f %12.2f\n' "cp -a" "$cp_s" 1
printf '%-28s %9.3f %12.2f\n' "dorvane, 1 worker" "$one_s" "$(echo "$cp_s / $one_s" | bc -l)"
printf '%-28s %9.3f %12.2f\n' "dorvane, $workers_all workers" "$all_s" "$(echo "$cp_s / $all_s" | bc -l)"
echo "(ratio above 1: faster than cp -a)"
