#!/usr/bin/env bash
# Times the streamed `dorvane backup` (no `--direct`) of a running cluster against
# pg_basebackup in the same run:
#   plain      `dorvane backup`        vs `pg_basebackup -Fp -X stream` (which syncs its output)
#   compressed `dorvane backup -c`     vs `pg_basebackup -Ft --compress=client-lz4 -X stream`
# and reports the peak resident memory of each dorvane run (/usr/bin/time -v).
#
# The cluster (initdb with data checksums) holds pgbench's tables at SCALE and one
# table of random hexadecimal text of BIG_MB, whose first relation file is then a whole
# 1 GiB segment, so the largest file of the stream is as large as a file gets. Each
# tool runs RUNS times in turn into fresh directories, `sync` between runs outside the
# timing. Prints the median times, the ratios, the peak RSS and the output sizes.
#
#   bench/stream_backup_bench.sh              (SCALE=60, BIG_MB=1200: about 2.1 GiB; RUNS=1)
#   RUNS=3 bench/stream_backup_bench.sh
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/lib.sh

build_dir=${DORVANE_BUILD_DIR:-build-bench}
scale=${SCALE:-60}
big_mb=${BIG_MB:-1200}
runs=${RUNS:-1}
pgbin=${PGBIN:-/usr/lib/postgresql/15/bin}

bench_build dorvane
dorvane=$(realpath "$build_dir/src/dorvane")

bench_workdir stream

echo "building a cluster (pgbench scale $scale, a $big_mb MB table of random text) in $work ..." >&2
bench_backup_cluster "$scale" "$big_mb" -c max_wal_size=4GB -c wal_level=replica -c max_wal_senders=4
# The server release as NXD reports it.
psql_pg -c "CREATE FUNCTION public.version() RETURNS text LANGUAGE sql AS \$\$ SELECT 'NXD 1.5.2' \$\$;
  ALTER ROLE postgres SET search_path = public, pg_catalog;"

bytes=$(du -sb "$work/data" | cut -f1)
largest=$(find "$work/data/base" -type f -printf '%s\n' | sort -n | tail -1)
if [ "$bytes" -lt $((2 << 30)) ] || [ "$largest" -lt $((1 << 30)) ]; then
  echo "data directory is $bytes bytes, largest file $largest; raise SCALE or BIG_MB" >&2
  exit 1
fi
bench_warm "$work/data"

time_dorvane() {  # label, extra options...
  local label=$1
  shift
  local out="$work/dorvane"
  fresh "$out"
  local start; start=$(now)
  /usr/bin/time -v -o "$work/time.$label" "$dorvane" backup -f -B "$out" -h "$work" -p "$port" -u postgres "$@" \
    2>"$work/dorvane.log" || { cat "$work/dorvane.log" "$work/time.$label" >&2; exit 1; }
  seconds_since "$start"
  du -sb "$out" | cut -f1 >"$work/size.$label"
  awk -F': ' '/Maximum resident set size/ { print $2 }' "$work/time.$label" >>"$work/rss.$label"
}
time_basebackup() {  # label, options...
  local label=$1
  shift
  local out="$work/basebackup"
  fresh "$out"
  local start; start=$(now)
  "$pgbin/pg_basebackup" -h "$work" -p "$port" -U postgres -D "$out" -c fast -X stream "$@" >/dev/null
  seconds_since "$start"
  du -sb "$out" | cut -f1 >"$work/size.$label"
}

declare -A results
names=(plain basebackup_plain compressed basebackup_lz4)
for ((i = 0; i < runs; i++)); do
  results[plain]+="$(time_dorvane plain) "
  results[basebackup_plain]+="$(time_basebackup basebackup_plain -Fp) "
  results[compressed]+="$(time_dorvane compressed -c) "
  results[basebackup_lz4]+="$(time_basebackup basebackup_lz4 -Ft --compress=client-lz4) "
done

declare -A med
for name in "${names[@]}"; do
  med[$name]=$(tr ' ' '\n' <<<"${results[$name]}" | grep . | median)
done
peak() { sort -n "$work/rss.$1" | tail -1; }

echo "data directory: $bytes bytes, largest file $largest bytes; $runs run(s) each; $(nproc) logical processors"
printf '%-46s %10s %14s %12s\n' "tool" "seconds" "output bytes" "peak RSS kB"
printf '%-46s %10.2f %14s %12s\n' "dorvane backup (-X stream)" "${med[plain]}" "$(cat "$work/size.plain")" "$(peak plain)"
printf '%-46s %10.2f %14s %12s\n' "pg_basebackup -Fp -X stream" "${med[basebackup_plain]}" \
  "$(cat "$work/size.basebackup_plain")" "-"
printf '%-46s %10.2f %14s %12s\n' "dorvane backup -c (-X stream)" "${med[compressed]}" \
  "$(cat "$work/size.compressed")" "$(peak compressed)"
printf '%-46s %10.2f %14s %12s\n' "pg_basebackup -Ft --compress=client-lz4" "${med[basebackup_lz4]}" \
  "$(cat "$work/size.basebackup_lz4")" "-"
echo
printf 'plain / pg_basebackup -Fp:          %.2f (target <= 0.90)\n' "$(echo "${med[plain]} / ${med[basebackup_plain]}" | bc -l)"
printf 'compressed / pg_basebackup lz4:     %.2f (target <= 0.90)\n' \
  "$(echo "${med[compressed]} / ${med[basebackup_lz4]}" | bc -l)"
printf 'peak RSS plain / compressed:        %s / %s kB (target <= 65536)\n' "$(peak plain)" "$(peak compressed)"
