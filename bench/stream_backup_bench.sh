#!/usr/bin/env bash
# Times the streamed `dorvane backup` (no `--direct`) of a running cluster against
# pg_basebackup in the same run:
#   plain      `dorvane backup`        vs `pg_basebackup -Fp -X stream` (which syncs its output)
#   compressed `dorvane backup -c`     vs `pg_basebackup -Ft --compress=client-lz4 -X stream`
# and reports the peak resident memory of each dorvane run and the processor cores each
# tool kept busy on average (user and system time over elapsed time, /usr/bin/time -v).
#
# The cluster (initdb with data checksums) holds pgbench's tables at SCALE and one
# table of random hexadecimal text of BIG_MB, whose first relation file is then a whole
# 1 GiB segment, so the largest file of the stream is as large as a file gets. The
# tools run RUNS times, interleaved, into fresh directories, `sync` between runs outside
# the timing. Prints the median times, the ratios against the targets, the cores used,
# the peak RSS, the output sizes and each round's time. As a floor it also times the
# server sending the same base backup with nothing kept (`pg_basebackup -Ft -D -
# -X none` into /dev/null): one server process sends the stream, so no client gets
# through it faster, and a client that compresses in parallel uses fewer cores the
# closer it comes to that floor.
#
# OUT_ROOT puts the outputs elsewhere than the scratch directory (a tmpfs such as
# /dev/shm takes the disk out of the comparison when other work keeps it busy).
#
#   bench/stream_backup_bench.sh              (SCALE=60, BIG_MB=1200: about 2.1 GiB; RUNS=3)
#   RUNS=5 bench/stream_backup_bench.sh
#   SCALE=30 BIG_MB=600 OUT_ROOT=/dev/shm bench/stream_backup_bench.sh
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/lib.sh

build_dir=${DORVANE_BUILD_DIR:-build-bench}
scale=${SCALE:-60}
big_mb=${BIG_MB:-1200}
runs=${RUNS:-3}
pgbin=${PGBIN:-/usr/lib/postgresql/15/bin}

# DORVANE_BIN times a binary built elsewhere instead of building this tree's.
if [ -n "${DORVANE_BIN:-}" ]; then
  dorvane=$(realpath "$DORVANE_BIN")
else
  bench_build dorvane
  dorvane=$(realpath "$build_dir/src/dorvane")
fi

bench_workdir stream

echo "building a cluster (pgbench scale $scale, a $big_mb MB table of random text) in $work ..." >&2
bench_backup_cluster "$scale" "$big_mb" -c max_wal_size=4GB -c wal_level=replica -c max_wal_senders=4
# The server release as NXD reports it.
psql_pg -c "CREATE FUNCTION public.version() RETURNS text LANGUAGE sql AS \$\$ SELECT 'NXD 1.5.2' \$\$;
  ALTER ROLE postgres SET search_path = public, pg_catalog;"

bytes=$(du -sb "$work/data" | cut -f1)
largest=$(find "$work/data/base" -type f -printf '%s\n' | sort -n | tail -1)
if [ "$bytes" -lt $((2 << 30)) ] || [ "$largest" -lt $((1 << 30)) ]; then
  echo "note: data directory is $bytes bytes, largest file $largest; raise SCALE or BIG_MB for the full case" >&2
fi
out_root=${OUT_ROOT:-$work}
out_dir=$(mktemp -d "$out_root/dorvane-stream-out-XXXXXX")
chown postgres: "$out_dir"
trap 'rm -rf "$out_dir"; bench_cleanup' EXIT
bench_warm "$work/data"

# Records the peak RSS and the cores used (user + system seconds over elapsed) of a
# run timed by /usr/bin/time -v into $work/time.<label>.
record_usage() {  # label
  awk -F': ' '/Maximum resident set size/ { print $2 }' "$work/time.$1" >>"$work/rss.$1"
  awk -F': ' '/User time/ { u = $2 } /System time/ { s = $2 }
    /Elapsed \(wall clock\)/ { n = split($2, p, ":"); e = 0; for (i = 1; i <= n; i++) e = e * 60 + p[i] }
    END { printf "%.2f\n", (u + s) / e }' "$work/time.$1" >>"$work/cores.$1"
}
time_dorvane() {  # label, extra options...
  local label=$1
  shift
  local out="$out_dir/dorvane"
  fresh "$out"
  local start; start=$(now)
  /usr/bin/time -v -o "$work/time.$label" "$dorvane" backup -f -B "$out" -h "$work" -p "$port" -u postgres "$@" \
    2>"$work/dorvane.log" || { cat "$work/dorvane.log" "$work/time.$label" >&2; exit 1; }
  seconds_since "$start"
  du -sb "$out" | cut -f1 >"$work/size.$label"
  record_usage "$label"
}
time_basebackup() {  # label, options...
  local label=$1
  shift
  local out="$out_dir/basebackup"
  fresh "$out"
  local start; start=$(now)
  /usr/bin/time -v -o "$work/time.$label" \
    "$pgbin/pg_basebackup" -h "$work" -p "$port" -U postgres -D "$out" -c fast -X stream "$@" >/dev/null
  seconds_since "$start"
  du -sb "$out" | cut -f1 >"$work/size.$label"
  record_usage "$label"
}

time_send_floor() {
  local start; start=$(now)
  "$pgbin/pg_basebackup" -h "$work" -p "$port" -U postgres -D - -Ft -X none -c fast >/dev/null 2>&1
  seconds_since "$start"
}

load_before=$(cut -d' ' -f1-3 /proc/loadavg)
declare -A results
names=(plain basebackup_plain compressed basebackup_lz4)
for ((i = 0; i < runs; i++)); do
  results[plain]+="$(time_dorvane plain) "
  results[basebackup_plain]+="$(time_basebackup basebackup_plain -Fp) "
  results[compressed]+="$(time_dorvane compressed -c) "
  results[basebackup_lz4]+="$(time_basebackup basebackup_lz4 -Ft --compress=client-lz4) "
  results[send_floor]+="$(time_send_floor) "
done

declare -A med
for name in "${names[@]}" send_floor; do
  med[$name]=$(tr ' ' '\n' <<<"${results[$name]}" | grep . | median)
done
peak() { sort -n "$work/rss.$1" | tail -1; }
cores() { median <"$work/cores.$1"; }
row() {  # label, text
  printf '%-46s %10.2f %8.2f %14s %12s\n' "$2" "${med[$1]}" "$(cores "$1")" "$(cat "$work/size.$1")" "$(peak "$1")"
}

echo "data directory: $bytes bytes, largest file $largest bytes; $runs interleaved run(s) each, medians;" \
  "$(nproc) logical processors, load average before: $load_before"
echo "dorvane: backup -f -B <fresh dir> -h -p -u plus the options shown (WAL streamed, default threads);" \
  "pg_basebackup: -c fast -X stream plus the options shown; floor: pg_basebackup -Ft -D - -X none -c fast"
printf '%-46s %10s %8s %14s %12s\n' "tool" "seconds" "cores" "output bytes" "peak RSS kB"
row plain "dorvane backup -f"
row basebackup_plain "pg_basebackup -Fp -X stream"
row compressed "dorvane backup -f -c"
row basebackup_lz4 "pg_basebackup -Ft --compress=client-lz4 -X stream"
printf '%-46s %10.2f\n' "server's send, nothing kept (the floor)" "${med[send_floor]}"
echo
for name in "${names[@]}" send_floor; do
  printf 'rounds %-18s %s\n' "$name:" "$(for t in ${results[$name]}; do printf '%.2f ' "$t"; done)"
done
echo
printf 'plain / pg_basebackup -Fp:          %.2f (target <= 0.70)\n' "$(echo "${med[plain]} / ${med[basebackup_plain]}" | bc -l)"
printf 'compressed / pg_basebackup lz4:     %.2f (target <= 0.80, with >= 2 cores: %s)\n' \
  "$(echo "${med[compressed]} / ${med[basebackup_lz4]}" | bc -l)" "$(cores compressed)"
printf 'compressed / server send floor:     %.2f\n' "$(echo "${med[compressed]} / ${med[send_floor]}" | bc -l)"
printf 'peak RSS plain / compressed:        %s / %s kB (target < 65536)\n' "$(peak plain)" "$(peak compressed)"
