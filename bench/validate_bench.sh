#!/usr/bin/env bash
# Times `dorvane validate` of a plain full backup from a warm page cache, side by side
# with the server's own checker: `pg_checksums --check` of the data directory the
# backup was taken from (the same pages), which runs one process.
#
#   - `validate -t nxd-checksum` (page checksums) with one worker and with all workers,
#     against `pg_checksums --check`;
#   - `validate -t checksum` (the backup checksum) with one worker and with all workers,
#     against `cat` of the backup's files into /dev/null (reading alone).
#
# Builds a cluster with data checksums in a temporary directory (initdb, then pgbench -i
# at SCALE, as the postgres user), stops it cleanly, makes the backup, reads both trees
# once, then runs each command RUNS times in turn and prints the medians and the ratios.
#
#   bench/validate_bench.sh            (SCALE=90: about 2 GiB of backup; RUNS=5)
#   SCALE=30 RUNS=3 bench/validate_bench.sh
#   DORVANE_BIN=/path/to/dorvane bench/validate_bench.sh   (times that binary; builds nothing)
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/lib.sh

build_dir=${DORVANE_BUILD_DIR:-build}
scale=${SCALE:-90}
runs=${RUNS:-5}
pgbin=${PGBIN:-/usr/lib/postgresql/15/bin}

# DORVANE_BIN times a binary built elsewhere instead of building this tree's.
if [ -n "${DORVANE_BIN:-}" ]; then
  dorvane=$(realpath "$DORVANE_BIN")
else
  bench_build dorvane
  dorvane=$(realpath "$build_dir/src/dorvane")
fi

bench_workdir validate

echo "building a cluster with data checksums at pgbench scale $scale in $work ..." >&2
bench_initdb --data-checksums
echo "1.5.2" >"$work/data/NXD_VERSION"
bench_start
bench_pgbench "$scale"
bench_stop

echo "making the backup ..." >&2
backups="$work/backups"
"$dorvane" backup --direct -D "$work/data" -B "$backups" >/dev/null 2>&1
id=$(python3 -c 'import json,sys; print(sorted(json.load(open(sys.argv[1]))["backups"])[-1])' "$backups/catalog.json")
bytes=$(du -sb "$backups/$id" | cut -f1)
bench_warm "$work/data"
bench_warm "$backups"

timed() {
  local start; start=$(now)
  "$@" >/dev/null 2>&1 || { echo "failed: $*" >&2; exit 1; }
  seconds_since "$start"
}
median() { sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

names=("pg_checksums --check" "validate -t nxd-checksum -j 1" "validate -t nxd-checksum (all workers)"
       "cat (read only)" "validate -t checksum -j 1" "validate -t checksum (all workers)")
declare -A times
for ((r = 1; r <= runs; r++)); do
  times["pg_checksums --check"]+="$(timed as_pg "$pgbin/pg_checksums" --check -D "$work/data") "
  times["validate -t nxd-checksum -j 1"]+="$(timed "$dorvane" validate -B "$backups" -i "$id" -t nxd-checksum -j 1) "
  times["validate -t nxd-checksum (all workers)"]+="$(timed "$dorvane" validate -B "$backups" -i "$id" -t nxd-checksum) "
  times["cat (read only)"]+="$(timed sh -c 'find "$1" -type f -exec cat {} + >/dev/null' sh "$backups/$id") "
  times["validate -t checksum -j 1"]+="$(timed "$dorvane" validate -B "$backups" -i "$id" -t checksum -j 1) "
  times["validate -t checksum (all workers)"]+="$(timed "$dorvane" validate -B "$backups" -i "$id" -t checksum) "
done

declare -A med
for n in "${names[@]}"; do
  echo "all runs (s): $n: ${times[$n]}" >&2
  med[$n]=$(printf '%s\n' ${times[$n]} | median)
done

printf 'backup: %.2f GiB (pgbench scale %d), %d logical processors, %d runs each, medians\n' \
  "$(echo "$bytes / 1073741824" | bc -l)" "$scale" "$(nproc)" "$runs"
echo "every validate: validate -B <backups> -i <id> plus the options shown (all workers: no -j)"
echo "pg_checksums: pg_checksums --check -D <the data directory backed up>; cat: find <backup> -type f -exec cat {} +"
printf '%-42s %9s\n' "command" "seconds"
for n in "${names[@]}"; do printf '%-42s %9.2f\n' "$n" "${med[$n]}"; done
ratio() { echo "${med[$1]} / ${med[$2]}" | bc -l; }
printf 'ratios (reference / dorvane; above 1: dorvane is faster)\n'
printf '  pg_checksums --check / validate -t nxd-checksum -j 1:                 %.2f\n' \
  "$(ratio "pg_checksums --check" "validate -t nxd-checksum -j 1")"
printf '  pg_checksums --check / validate -t nxd-checksum (all workers):        %.2f\n' \
  "$(ratio "pg_checksums --check" "validate -t nxd-checksum (all workers)")"
printf '  cat / validate -t checksum -j 1:                                      %.2f\n' \
  "$(ratio "cat (read only)" "validate -t checksum -j 1")"
printf '  cat / validate -t checksum (all workers):                             %.2f\n' \
  "$(ratio "cat (read only)" "validate -t checksum (all workers)")"
printf 'validate -t nxd-checksum (all workers) / pg_checksums --check: %.2f (target <= 0.25)\n' \
  "$(ratio "validate -t nxd-checksum (all workers)" "pg_checksums --check")"
