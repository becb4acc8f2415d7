#!/usr/bin/env bash
# Times `dorvane backup --direct` of a running cluster, plain (one worker per logical
# processor) and compressed (`-c`), against `pg_basebackup -Fp` (which syncs its
# output) and, when the pgbackrest package is installed, against a pgBackRest full
# backup with lz4 level 1 and 1 and 8 processes.
#
# Builds a cluster in a temporary directory (initdb with data checksums, pgbench -i at
# SCALE, plus a table of random hexadecimal text so that the data does not compress to
# nothing), starts it, reads it once so that every run starts from a warm page cache,
# then runs each tool RUNS times in turn into fresh directories, with `sync` between
# runs outside the timing. Prints the median times, the ratios to pg_basebackup and to
# pgBackRest with 8 processes, and the output sizes. Then it stops the cluster and, in
# STOPPED_RUNS rounds in a row, times the compressed direct backup of the stopped
# cluster with one worker and with eight (`--threads 1` / `--threads 8`) and the plain
# direct backup with all workers, interleaved, output synced away before each run. It
# prints each round's 8-to-1 ratio, their spread and how many rounds kept it at most
# 0.5, the cores each kept busy, and the spread of the plain backup's system time, in
# which a backup that writes unsteadily shows. Every line names the options it ran with.
#
#   bench/backup_bench.sh                 (SCALE=50, RANDOM_MB=400: about 1.3 GiB; RUNS=1, STOPPED_RUNS=10)
#   SCALE=100 RUNS=3 bench/backup_bench.sh
#   ONLY_STOPPED=1 bench/backup_bench.sh  (the stopped cluster's rounds alone)
#   DORVANE_BIN=/path/to/dorvane bench/backup_bench.sh   (times that binary; builds nothing)
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/lib.sh

build_dir=${DORVANE_BUILD_DIR:-build}
scale=${SCALE:-50}
random_mb=${RANDOM_MB:-400}
runs=${RUNS:-1}
stopped_runs=${STOPPED_RUNS:-10}
only_stopped=${ONLY_STOPPED:-0}
pgbin=${PGBIN:-/usr/lib/postgresql/15/bin}

# DORVANE_BIN times a binary built elsewhere instead of building this tree's.
if [ -n "${DORVANE_BIN:-}" ]; then
  dorvane=$(realpath "$DORVANE_BIN")
else
  bench_build dorvane
  dorvane=$(realpath "$build_dir/src/dorvane")
fi

bench_workdir backup

echo "building a cluster (pgbench scale $scale, $random_mb MB of random text) in $work ..." >&2
bench_backup_cluster "$scale" "$random_mb" -c max_wal_size=4GB -c wal_level=replica
# The server's backup functions as the NXD server names them.
psql_pg -f scripts/nxd-standin.sql >/dev/null

bytes=$(du -sb "$work/data" | cut -f1)
if [ "$bytes" -lt $((1 << 30)) ]; then
  echo "data directory is only $bytes bytes; raise SCALE or RANDOM_MB" >&2
  exit 1
fi
bench_warm "$work/data"

have_pgbackrest=0
if ((!only_stopped)) && command -v pgbackrest >/dev/null 2>&1; then
  have_pgbackrest=1
  bench_pgbackrest "$work/pgbackrest" "$work/data" "$port"
fi

time_dorvane() {  # label, extra options...
  local label=$1
  shift
  local out="$work/dorvane"
  fresh "$out"
  local start; start=$(now)
  "$dorvane" backup --direct -f -D "$work/data" -B "$out" -h "$work" -p "$port" -u postgres "$@" 2>"$work/dorvane.log" ||
    { cat "$work/dorvane.log" >&2; exit 1; }
  seconds_since "$start"
  du -sb "$out" | cut -f1 >"$work/size.$label"
}
time_basebackup() {
  local out="$work/basebackup"
  fresh "$out"
  local start; start=$(now)
  "$pgbin/pg_basebackup" -h "$work" -p "$port" -U postgres -D "$out" -Fp -c fast >/dev/null
  seconds_since "$start"
  du -sb "$out" | cut -f1 >"$work/size.basebackup"
}
time_pgbackrest() {  # process-max
  as_pg pgbackrest --config="$work/pgbackrest/pgbackrest.conf" --stanza=bench expire --set=dummy >/dev/null 2>&1 || true
  rm -rf "$work/pgbackrest/repo/backup/bench/"2* ; sync
  local start; start=$(now)
  as_pg pgbackrest --config="$work/pgbackrest/pgbackrest.conf" --stanza=bench --type=full --process-max="$1" \
    backup >/dev/null
  seconds_since "$start"
  du -sb "$work/pgbackrest/repo/backup/bench" | cut -f1 >"$work/size.pgbackrest$1"
}

declare -A results
names=()
((only_stopped)) || names+=(plain compressed basebackup)
((have_pgbackrest)) && names+=(pgbackrest1 pgbackrest8)
for ((i = 0; i < runs && !only_stopped; i++)); do
  results[plain]+="$(time_dorvane plain) "
  results[compressed]+="$(time_dorvane compressed -c) "
  results[basebackup]+="$(time_basebackup) "
  if ((have_pgbackrest)); then
    results[pgbackrest1]+="$(time_pgbackrest 1) "
    results[pgbackrest8]+="$(time_pgbackrest 8) "
  fi
done

# The direct backups of the stopped cluster: compressed with one worker and with eight,
# and plain with all workers, round after round.
bench_stop
time_stopped() {  # label, options...
  local label=$1
  shift
  local out="$work/dorvane"
  fresh "$out"
  local start; start=$(now)
  /usr/bin/time -f "%e %U %S" -o "$work/time.$label" \
    "$dorvane" backup --direct "$@" -D "$work/data" -B "$out" 2>"$work/dorvane.log" ||
    { cat "$work/dorvane.log" >&2; exit 1; }
  seconds_since "$start"
  awk '{ printf "%.2f\n", ($2 + $3) / $1 }' "$work/time.$label" >>"$work/cores.$label"
  awk '{ print $3 }' "$work/time.$label" >>"$work/system.$label"
}
names+=(stopped1 stopped8 stoppedplain)
for ((i = 0; i < stopped_runs; i++)); do
  one=$(time_stopped stopped1 -c --threads 1)
  eight=$(time_stopped stopped8 -c --threads 8)
  results[stopped1]+="$one "
  results[stopped8]+="$eight "
  results[stoppedplain]+="$(time_stopped stoppedplain) "
  echo "$eight / $one" | bc -l >>"$work/ratios"
done

declare -A med
for name in "${names[@]}"; do
  med[$name]=$(tr ' ' '\n' <<<"${results[$name]}" | grep . | median)
done

spread() {  # file of numbers, one a line: "min median max"
  printf '%.2f %.2f %.2f' "$(sort -g "$1" | head -1)" "$(median <"$1")" "$(sort -g "$1" | tail -1)"
}

echo "data directory: $bytes bytes; $(nproc) logical processors"
if ((!only_stopped)); then
  echo
  echo "running cluster, $runs run(s) each: dorvane backup --direct -f -D <data> -B <fresh dir> -h -p -u plus the options shown"
  printf '%-44s %10s %14s\n' "tool" "seconds" "output bytes"
  printf '%-44s %10.2f %14s\n' "dorvane backup --direct -f (all workers)" "${med[plain]}" "$(cat "$work/size.plain")"
  printf '%-44s %10.2f %14s\n' "dorvane backup --direct -f -c (all workers)" "${med[compressed]}" "$(cat "$work/size.compressed")"
  printf '%-44s %10.2f %14s\n' "pg_basebackup -Fp -c fast" "${med[basebackup]}" "$(cat "$work/size.basebackup")"
  if ((have_pgbackrest)); then
    printf '%-44s %10.2f %14s\n' "pgBackRest full lz4:1 process-max 1" "${med[pgbackrest1]}" "$(cat "$work/size.pgbackrest1")"
    printf '%-44s %10.2f %14s\n' "pgBackRest full lz4:1 process-max 8" "${med[pgbackrest8]}" "$(cat "$work/size.pgbackrest8")"
  fi
  echo
  printf 'plain / pg_basebackup:        %.2f (target <= 0.50)\n' "$(echo "${med[plain]} / ${med[basebackup]}" | bc -l)"
  if ((have_pgbackrest)); then
    printf 'compressed / pgBackRest 8:    %.2f (target <= 0.60)\n' "$(echo "${med[compressed]} / ${med[pgbackrest8]}" | bc -l)"
    printf 'compressed / pgBackRest 1:    %.2f\n' "$(echo "${med[compressed]} / ${med[pgbackrest1]}" | bc -l)"
  fi
fi
echo
echo "stopped cluster, $stopped_runs rounds in a row: dorvane backup --direct -D <data> -B <fresh dir> plus the options shown"
printf '%-44s %10s %8s %22s\n' "tool" "seconds" "cores" "system s min/med/max"
for row in "stopped1:-c --threads 1" "stopped8:-c --threads 8" "stoppedplain:(plain, all workers)"; do
  label=${row%%:*}
  printf '%-44s %10.2f %8.2f %22s\n' "dorvane backup --direct ${row#*:}" "${med[$label]}" \
    "$(median <"$work/cores.$label")" "$(spread "$work/system.$label")"
done
printf 'seconds of each round, --threads 1: %s\n' "$(xargs printf '%.2f ' <<<"${results[stopped1]}")"
printf 'seconds of each round, --threads 8: %s\n' "$(xargs printf '%.2f ' <<<"${results[stopped8]}")"
printf 'compressed, stopped: --threads 8 / --threads 1 per round: %s\n' "$(xargs printf '%.2f ' <"$work/ratios")"
printf 'compressed, stopped: --threads 8 / --threads 1 min/med/max: %s; %d of %d rounds <= 0.50 (target: all)\n' \
  "$(spread "$work/ratios")" "$(awk '$1 <= 0.5' "$work/ratios" | wc -l)" "$stopped_runs"
printf 'plain, stopped: system seconds of each round: %s\n' "$(xargs <"$work/system.stoppedplain")"
