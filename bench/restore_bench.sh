#!/usr/bin/env bash
# Times `dorvane restore` of a plain and of a compressed direct backup of the same
# stopped cluster, side by side with the plain tools that do the same work: `cp -a`
# of the plain backup (also followed by `sync`, against a one-thread restore, which
# syncs before it ends) and `lz4 -dc | tar -x` of the compressed archive. When the
# pgbackrest program is installed, its restore of a backup of the same cluster is
# timed too, with process-max 1 and 8.
#
# Builds a cluster in a temporary directory (initdb, pgbench -i at SCALE and TABLES
# small tables of four files each, as the postgres user: about 21,000 files with the
# default 5000), stops it cleanly, makes the backups, then runs each restore RUNS
# times in turn and prints the medians and the ratios. Every line names the options
# it ran with: the restores of dorvane run once with --no-checksum, as the plain tools
# check nothing, and once with the backup checksum checked first (the default); the
# one-thread restore set against `cp -a` + `sync` runs with the checksum check on.
# Every restore goes into a fresh directory; `sync` runs between restores, outside
# the timing.
#
#   bench/restore_bench.sh            (SCALE=75: about 1.2 GiB of data; RUNS=3)
#   SCALE=150 RUNS=5 bench/restore_bench.sh
#   DORVANE_BIN=/path/to/dorvane bench/restore_bench.sh   (times that binary; builds nothing)
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/lib.sh

build_dir=${DORVANE_BUILD_DIR:-build}
scale=${SCALE:-75}
runs=${RUNS:-3}
tables=${TABLES:-5000}
pgbin=${PGBIN:-/usr/lib/postgresql/15/bin}

# DORVANE_BIN times a binary built elsewhere instead of building this tree's.
if [ -n "${DORVANE_BIN:-}" ]; then
  dorvane=$(realpath "$DORVANE_BIN")
else
  bench_build dorvane
  dorvane=$(realpath "$build_dir/src/dorvane")
fi

bench_workdir restore

echo "building a cluster at pgbench scale $scale in $work ..." >&2
bench_initdb
echo "1.5.2" >"$work/data/NXD_VERSION"
bench_start
bench_pgbench "$scale"
# Small tables: a heap, its primary key and a TOAST table with its index each.
psql_pg -c "DO \$\$ BEGIN FOR i IN 1..$tables LOOP
    EXECUTE format('CREATE TABLE small_%s (id int PRIMARY KEY, body text)', i);
    EXECUTE format('INSERT INTO small_%s SELECT g, md5(g::text) FROM generate_series(1, 20) g', i);
    IF i % 100 = 0 THEN COMMIT; END IF;
  END LOOP; END \$\$;"
bench_stop

echo "making the backups ..." >&2
backups="$work/backups"
bench_plain_and_compressed
archive="$backups/$packed_id/$packed_id.tar.lz4"

have_pgbackrest=0
if command -v pgbackrest >/dev/null 2>&1; then
  have_pgbackrest=1
  mkdir -p "$work/pgbr/repo" "$work/pgbr/log" "$work/pgbr/lock"
  chown -R postgres: "$work/pgbr"
  cat >"$work/pgbr/pgbackrest.conf" <<EOF
[global]
repo1-path=$work/pgbr/repo
log-path=$work/pgbr/log
lock-path=$work/pgbr/lock
compress-type=none
start-fast=y
[bench]
pg1-path=$work/data
pg1-socket-path=$work
pg1-port=$port
EOF
  chown postgres: "$work/pgbr/pgbackrest.conf"
  as_pg pgbackrest --config="$work/pgbr/pgbackrest.conf" --stanza=bench --no-online stanza-create >/dev/null
  as_pg pgbackrest --config="$work/pgbr/pgbackrest.conf" --stanza=bench --no-online --type=full \
    backup >/dev/null
fi

bytes=$(du -sb "$backups/$plain_id" | cut -f1)
files=$(find "$backups/$plain_id" -type f | wc -l)
packed_bytes=$(du -sb "$archive" | cut -f1)
# Warm page cache for every run.
bench_warm "$backups"

fresh() { rm -rf "$work/out"; sync; }
timed() {
  local start; start=$(now)
  "$@" >/dev/null 2>&1
  seconds_since "$start"
}
run_cp() { fresh; timed cp -a "$backups/$plain_id" "$work/out"; }
run_cp_sync() { fresh; timed sh -c 'cp -a "$1" "$2" && sync' sh "$backups/$plain_id" "$work/out"; }
run_lz4() {
  fresh; mkdir "$work/out"
  timed sh -c 'lz4 -dc "$1" | tar -x -C "$2"' sh "$archive" "$work/out"
}
run_ours() { fresh; timed "$dorvane" restore -B "$backups" -i "$1" -D "$work/out" "${@:2}"; }
run_pgbr() {
  fresh; mkdir "$work/out"; chown postgres: "$work/out"
  timed as_pg pgbackrest --config="$work/pgbr/pgbackrest.conf" --stanza=bench \
    --pg1-path="$work/out" --process-max="$1" restore
}
median() { sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

declare -A times
ours_plain="dorvane restore --no-checksum (plain)"
ours_packed="dorvane restore --no-checksum (compressed)"
ours_plain_sum="dorvane restore (plain, checksum checked)"
ours_packed_sum="dorvane restore (compressed, checksum checked)"
ours_one="dorvane restore --threads 1 (plain, checksum checked)"
ours_one_nosum="dorvane restore --threads 1 --no-checksum (plain)"
names=("cp -a (plain)" "$ours_plain" "lz4 -dc | tar -x" "$ours_packed" "$ours_plain_sum" "$ours_packed_sum"
       "cp -a + sync (plain)" "$ours_one" "$ours_one_nosum")
if [ "$have_pgbackrest" = 1 ]; then names+=("pgbackrest restore, process-max 1" "pgbackrest restore, process-max 8"); fi
for ((r = 1; r <= runs; r++)); do
  times["cp -a (plain)"]+="$(run_cp) "
  times["$ours_plain"]+="$(run_ours "$plain_id" --no-checksum) "
  times["lz4 -dc | tar -x"]+="$(run_lz4) "
  times["$ours_packed"]+="$(run_ours "$packed_id" --no-checksum) "
  times["$ours_plain_sum"]+="$(run_ours "$plain_id") "
  times["$ours_packed_sum"]+="$(run_ours "$packed_id") "
  times["cp -a + sync (plain)"]+="$(run_cp_sync) "
  times["$ours_one"]+="$(run_ours "$plain_id" --threads 1) "
  times["$ours_one_nosum"]+="$(run_ours "$plain_id" --no-checksum --threads 1) "
  if [ "$have_pgbackrest" = 1 ]; then
    times["pgbackrest restore, process-max 1"]+="$(run_pgbr 1) "
    times["pgbackrest restore, process-max 8"]+="$(run_pgbr 8) "
  fi
done
rm -rf "$work/out"

# System calls per file of a one-thread restore without the checksum check, counted
# by strace (every thread), when strace is installed.
calls_per_file=""
if command -v strace >/dev/null 2>&1; then
  fresh
  strace -c -f -o "$work/strace.txt" "$dorvane" restore -B "$backups" -i "$plain_id" -D "$work/out" \
    --threads 1 --no-checksum >/dev/null 2>&1
  calls=$(awk '$NF == "total" { print $4 }' "$work/strace.txt")
  calls_per_file=$(echo "$calls / $files" | bc -l)
  rm -rf "$work/out"
fi

declare -A med
for n in "${names[@]}"; do
  echo "all runs (s): $n: ${times[$n]}" >&2
  med[$n]=$(printf '%s\n' ${times[$n]} | median)
done

printf 'backup: %.2f GiB plain in %d files, %.2f GiB compressed (pgbench scale %d), %d runs each, medians;' \
  "$(echo "$bytes / 1073741824" | bc -l)" "$files" "$(echo "$packed_bytes / 1073741824" | bc -l)" "$scale" "$runs"
echo " $(nproc) logical processors; every dorvane restore: restore -B <backups> -i <id> -D <fresh dir>, plus:"
[ "$have_pgbackrest" = 1 ] || echo "pgbackrest is not installed: its restore is not timed"
printf '%-52s %9s\n' "restore" "seconds"
for n in "${names[@]}"; do printf '%-52s %9.2f\n' "$n" "${med[$n]}"; done
ratio() { echo "${med[$1]} / ${med[$2]}" | bc -l; }
printf 'ratios (reference / dorvane; above 1: dorvane is faster)\n'
printf '  cp -a / dorvane --no-checksum, plain:                 %.2f\n' "$(ratio "cp -a (plain)" "$ours_plain")"
printf '  lz4|tar / dorvane --no-checksum, compressed:          %.2f\n' "$(ratio "lz4 -dc | tar -x" "$ours_packed")"
printf 'dorvane restore --threads 1 (checksum checked) / (cp -a + sync): %.2f (target <= 1.0)\n' \
  "$(ratio "$ours_one" "cp -a + sync (plain)")"
printf 'dorvane restore --threads 1 --no-checksum / (cp -a + sync):      %.2f\n' \
  "$(ratio "$ours_one_nosum" "cp -a + sync (plain)")"
if [ -n "$calls_per_file" ]; then
  printf 'system calls per file, restore --threads 1 --no-checksum (strace -c -f): %.1f (target <= 8)\n' \
    "$calls_per_file"
fi
if [ "$have_pgbackrest" = 1 ]; then
  printf '  pgbackrest pm1 / dorvane --no-checksum, plain:        %.2f\n' \
    "$(ratio "pgbackrest restore, process-max 1" "$ours_plain")"
  printf '  pgbackrest pm8 / dorvane --no-checksum, plain:        %.2f\n' \
    "$(ratio "pgbackrest restore, process-max 8" "$ours_plain")"
fi
