#!/usr/bin/env bash
# The compressed direct backup with eight workers (`backup --direct -c --threads 8`) of a
# running cluster on a machine kept busy by other work, this binary and a baseline
# binary (BASELINE_BIN, an earlier build) interleaved, and how often the threads of
# each wake one another: `futex` calls per 64 KiB block of data, for that backup and
# for the compressed restore of its backup.
#
# Builds the cluster of bench/backup_bench.sh (data checksums, pgbench at SCALE, a table
# of random text of RANDOM_MB MB) in a temporary directory and starts it with archiving
# (`archive_command = true`). The load: LOAD processes that each spin on the CPU
# (2 per logical processor by default, a load average of about 16 on 8 of them),
# started before the first round and kept until the last. In each of ROUNDS rounds both
# binaries run, ours first in odd rounds and the baseline first in even ones, each into
# a fresh directory with `sync` outside the timing. Prints per binary the median
# seconds with their range, the median user and system seconds, the ratio ours /
# baseline of the medians and in how many rounds ours was the slower, and the load
# average seen.
#
# Then, without the load, each binary's backup and restore once more, their futex
# calls counted by `perf stat` at the system-call tracepoint (when perf can count
# them here) and divided by the 64 KiB blocks of the archives' contents.
#
#   BASELINE_BIN=/work/prev/build/src/dorvane bench/loaded_bench.sh
#   ROUNDS=20 LOAD=24 SCALE=50 RANDOM_MB=400 BASELINE_BIN=... bench/loaded_bench.sh
#   DORVANE_BIN=/path/to/dorvane ...   (times that binary; builds nothing)
# Without BASELINE_BIN this binary alone is timed.
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/lib.sh

build_dir=${DORVANE_BUILD_DIR:-build}
scale=${SCALE:-50}
random_mb=${RANDOM_MB:-400}
rounds=${ROUNDS:-10}
load=${LOAD:-$((2 * $(nproc)))}
threads=${THREADS:-8}
pgbin=${PGBIN:-/usr/lib/postgresql/15/bin}

bench_dorvane
bench_binaries

bench_workdir loaded
spinners=()
stop_load() {
  ((${#spinners[@]})) && kill "${spinners[@]}" 2>/dev/null
  spinners=()
  return 0
}
trap 'stop_load; bench_cleanup' EXIT

echo "building a cluster (pgbench scale $scale, a $random_mb MB table of random text) in $work ..." >&2
bench_backup_cluster "$scale" "$random_mb" -c max_wal_size=4GB -c wal_level=replica -c max_wal_senders=4 \
  -c archive_mode=on -c archive_command=true
psql_pg -f scripts/nxd-standin.sql >/dev/null
# The server release as NXD reports it.
psql_pg -c "CREATE FUNCTION public.version() RETURNS text LANGUAGE sql AS \$\$ SELECT 'NXD 1.5.2' \$\$;
  ALTER ROLE postgres SET search_path = public, pg_catalog;"
bench_warm "$work/data"
backups="$work/backups"
results="$work/results"
mkdir -p "$results"

# The timed backup's arguments, into $backups.
backup_c=(backup --direct -c -f -D "$work/data" -B "$backups" -h "$work" -p "$port" -u postgres --threads "$threads")

echo "starting $load spinning processes ..." >&2
for ((i = 0; i < load; i++)); do
  bash -c 'while :; do :; done' &
  spinners+=($!)
done
sleep 5
for ((round = 1; round <= rounds; round++)); do
  order=("${binaries[@]}")
  if ((round % 2 == 0 && ${#binaries[@]} > 1)); then order=(baseline ours); fi
  echo "round $round of $rounds ..." >&2
  for which in "${order[@]}"; do
    fresh "$backups"
    if ! /usr/bin/time -f "%e %U %S" -o "$work/time.out" "${bin[$which]}" "${backup_c[@]}" >"$work/last.log" 2>&1; then
      echo "the backup ($which) failed:" >&2
      cat "$work/last.log" >&2
      exit 1
    fi
    echo "$round $(tail -1 "$work/time.out") $(cut -d' ' -f1 /proc/loadavg)" >>"$results/$which"
  done
done
stop_load

# --- the table ------------------------------------------------------------------

col() { awk -v c="$2" '{ print $c }' "$1"; }
spread() {  # file, column
  printf '%.2f [%.2f-%.2f]' "$(col "$1" "$2" | median)" "$(col "$1" "$2" | sort -g | head -1)" \
    "$(col "$1" "$2" | sort -g | tail -1)"
}
printf '\nbackup --direct -c --threads %s of %s bytes beside %d spinning processes; %d rounds, interleaved; %d logical processors\n' \
  "$threads" "$(du -sb "$work/data" | cut -f1)" "$load" "$rounds" "$(nproc)"
echo "ours: $dorvane"
[ -n "${bin[baseline]:-}" ] && echo "baseline: ${bin[baseline]}"
printf '%-9s %24s %10s %10s %22s\n' binary "seconds" "user" "system" "load average"
for which in "${binaries[@]}"; do
  printf '%-9s %24s %10.2f %10.2f %22s\n' "$which" "$(spread "$results/$which" 2)" \
    "$(col "$results/$which" 3 | median)" "$(col "$results/$which" 4 | median)" "$(spread "$results/$which" 5)"
done
if [ -n "${bin[baseline]:-}" ]; then
  slower=$(paste "$results/ours" "$results/baseline" | awk '$2 > $7 { n++ } END { print n + 0 }')
  printf 'ours / baseline: %.2f (medians); ours slower in %d of %d rounds\n' \
    "$(echo "$(col "$results/ours" 2 | median) / $(col "$results/baseline" 2 | median)" | bc -l)" "$slower" "$rounds"
fi

# --- wake-ups per block -----------------------------------------------------------

# Counted at the system-call tracepoint (`perf stat`), which leaves the threads' timing
# as it is; under `strace -f` every call stops the process, and the threads then meet
# at their locks in another way.
if ! perf stat -x, -e syscalls:sys_enter_futex true >/dev/null 2>&1; then
  echo "perf cannot count system calls here: no futex counts" >&2
  exit 0
fi
# Blocks of 64 KiB in the contents of the archives below a directory.
blocks() { find "$1" -name '*.tar.lz4' -exec lz4 -dc {} \; | wc -c | awk '{ printf "%.0f", $1 / 65536 }'; }
futex_calls() {  # command...
  perf stat -x, -e syscalls:sys_enter_futex -o "$work/futex.out" -- "$@" >/dev/null 2>&1
  awk -F, '/sys_enter_futex/ { print $1 }' "$work/futex.out"
}
echo
printf '%-9s %14s %14s %14s\n' binary "blocks" "backup -c" "restore -c"
for which in "${binaries[@]}"; do
  fresh "$backups"
  calls_backup=$(futex_calls "${bin[$which]}" "${backup_c[@]}")
  id=$(python3 -c 'import json,sys; c=json.load(open(sys.argv[1])); print(sorted(c["backups"])[-1])' "$backups/catalog.json")
  n=$(blocks "$backups/$id")
  fresh "$work/out"
  calls_restore=$(futex_calls "${bin[$which]}" restore -B "$backups" -i "$id" -D "$work/out/data" --threads "$threads")
  printf '%-9s %14d %14.3f %14.3f   (futex calls per block)\n' "$which" "$n" \
    "$(echo "$calls_backup / $n" | bc -l)" "$(echo "$calls_restore / $n" | bc -l)"
done
