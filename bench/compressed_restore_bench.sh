#!/usr/bin/env bash
# Times `dorvane restore` of the same stopped cluster backed up twice, plain and
# compressed (tar-in-LZ4), side by side in one run, each restore reading its backup
# cold, and prints both times, their ratio (compressed / plain), the processor cores
# each used ((user + system) / wall) and each one's peak resident memory.
#
# Builds a cluster in a temporary directory (initdb with data checksums, pgbench at
# SCALE, a table of RANDOM_MB of random text: about 3 GB with the defaults), stops it
# cleanly and makes a plain and a compressed direct backup of it. Then, ROUNDS times,
# restores each backup into a fresh directory, the two interleaved and their order
# swapped every round, once with the default options (the backup checksum checked
# first) and once with --no-checksum (the unpacking alone). Every restore runs at the
# default --threads (THREADS sets one) and syncs what it wrote before it ends.
#
# Cold: before each restore the backup's files are dropped from the page cache
# (POSIX_FADV_DONTNEED on each file, after a sync): nothing else on the machine is
# disturbed. COLD=drop drops the whole page cache instead (echo 1 >
# /proc/sys/vm/drop_caches, root only), COLD=warm reads the backup first instead.
#
#   bench/compressed_restore_bench.sh                      (SCALE=100 RANDOM_MB=1400 ROUNDS=5)
#   QUICK=1 bench/compressed_restore_bench.sh              (SCALE=10 RANDOM_MB=150 ROUNDS=3: a quick look)
#   DORVANE_BIN=/path/to/dorvane bench/compressed_restore_bench.sh   (times that binary; builds nothing)
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/lib.sh

build_dir=${DORVANE_BUILD_DIR:-build}
if [ -n "${QUICK:-}" ]; then
  scale=${SCALE:-10}
  random_mb=${RANDOM_MB:-150}
  rounds=${ROUNDS:-3}
else
  scale=${SCALE:-100}
  random_mb=${RANDOM_MB:-1400}
  rounds=${ROUNDS:-5}
fi
cold=${COLD:-file}
pgbin=${PGBIN:-/usr/lib/postgresql/15/bin}
threads=()
[ -n "${THREADS:-}" ] && threads=(--threads "$THREADS")

case "$cold" in
  file | warm) ;;
  drop) [ -w /proc/sys/vm/drop_caches ] || { echo "COLD=drop needs a writable /proc/sys/vm/drop_caches" >&2; exit 1; } ;;
  *) echo "COLD is file, drop or warm" >&2; exit 1 ;;
esac

if [ -n "${DORVANE_BIN:-}" ]; then
  dorvane=$(realpath "$DORVANE_BIN")
else
  bench_build dorvane
  dorvane=$(realpath "$build_dir/src/dorvane")
fi

bench_workdir compressed-restore
echo "building a cluster (pgbench scale $scale, $random_mb MB of random text) in $work ..." >&2
bench_backup_cluster "$scale" "$random_mb"
bench_stop

echo "making the backups ..." >&2
backups="$work/backups"
bench_plain_and_compressed
plain_bytes=$(du -sb "$backups/$plain_id" | cut -f1)
packed_bytes=$(du -sb "$backups/$packed_id" | cut -f1)
files=$(find "$backups/$plain_id" -type f | wc -l)
sync

# Leaves the backup's files out of (or, warm, in) the page cache.
make_cold() {  # backup id
  case "$cold" in
    file)
      sync
      find "$backups/$1" -type f -print0 | python3 -c '
import os, sys
for name in sys.stdin.buffer.read().split(b"\0"):
    if name:
        fd = os.open(name, os.O_RDONLY)
        os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
        os.close(fd)'
      ;;
    drop) sync; echo 1 >/proc/sys/vm/drop_caches ;;
    warm) bench_warm "$backups/$1" ;;
  esac
}

out="$work/out"
results="$work/results"
mkdir -p "$results"
# Restores one backup cold into a fresh directory under GNU time and appends
# "wall user system peak-KiB" to $results/<name>.
timed_restore() {  # name, backup id, options...
  local name=$1 id=$2
  shift 2
  fresh "$out"
  make_cold "$id"
  if ! /usr/bin/time -f "%e %U %S %M" -o "$work/time.out" \
    "$dorvane" restore -B "$backups" -i "$id" -D "$out" "${threads[@]}" "$@" >"$work/last.log" 2>&1; then
    echo "restore of $id $* failed:" >&2
    cat "$work/last.log" >&2
    exit 1
  fi
  tail -1 "$work/time.out" >>"$results/$name"
}

names=("plain" "compressed" "plain --no-checksum" "compressed --no-checksum")
for ((round = 1; round <= rounds; round++)); do
  echo "round $round of $rounds ..." >&2
  if ((round % 2)); then
    timed_restore "plain" "$plain_id"
    timed_restore "compressed" "$packed_id"
    timed_restore "plain --no-checksum" "$plain_id" --no-checksum
    timed_restore "compressed --no-checksum" "$packed_id" --no-checksum
  else
    timed_restore "compressed" "$packed_id"
    timed_restore "plain" "$plain_id"
    timed_restore "compressed --no-checksum" "$packed_id" --no-checksum
    timed_restore "plain --no-checksum" "$plain_id" --no-checksum
  fi
done
rm -rf "$out"

column_median() {  # name, awk expression over $1 wall, $2 user, $3 system, $4 peak KiB
  awk "{ print $2 }" "$results/$1" | median
}
declare -A wall cores peak
for n in "${names[@]}"; do
  echo "all runs (wall user system peak-KiB): $n: $(tr '\n' ';' <"$results/$n")" >&2
  wall[$n]=$(column_median "$n" '$1')
  cores[$n]=$(column_median "$n" '($2 + $3) / ($1 > 0 ? $1 : 1)')
  peak[$n]=$(awk 'BEGIN { m = 0 } $4 > m { m = $4 } END { print m / 1024 }' "$results/$n")
done

printf 'backup: %.2f GiB plain in %d files, %.2f GiB compressed; %d rounds, medians; %d logical processors;' \
  "$(echo "$plain_bytes / 1073741824" | bc -l)" "$files" "$(echo "$packed_bytes / 1073741824" | bc -l)" \
  "$rounds" "$(nproc)"
echo " cold: $cold; threads: ${THREADS:-default}"
echo "each: dorvane restore -B <backups> -i <id> -D <fresh dir> ${threads[*]} [--no-checksum]"
printf '%-28s %9s %7s %14s\n' "restore" "seconds" "cores" "peak MiB (max)"
for n in "${names[@]}"; do
  printf '%-28s %9.2f %7.2f %14.1f\n' "$n" "${wall[$n]}" "${cores[$n]}" "${peak[$n]}"
done
ratio() { echo "${wall[$1]} / ${wall[$2]}" | bc -l; }
printf 'compressed / plain (checksum checked): %.2f (target <= 1.25)\n' "$(ratio compressed plain)"
printf 'compressed / plain (--no-checksum):    %.2f\n' "$(ratio "compressed --no-checksum" "plain --no-checksum")"
printf 'peak memory of a compressed restore:   %.1f MiB (target < 64)\n' \
  "$(printf '%s\n' "${peak[compressed]}" "${peak[compressed --no-checksum]}" | sort -g | tail -1)"
