#!/usr/bin/env bash
# Peak memory and time of every kind of run at `--threads` 8 and 64, side by side with a
# baseline binary measured in the same run (BASELINE_BIN: an earlier build, say), so
# that memory is seen to follow the run's budget and not the worker count, and the
# direct backup of a cluster of many small files to keep its speed.
#
# Two clusters in a temporary directory, both with the NXD release file:
#   many  - pgbench at SCALE and TABLES small tables of four files each (about 21,000
#           files with the defaults, as bench/restore_bench.sh builds it), stopped;
#   large - LARGE tables of about 3 MiB each (a relation file apiece that is written
#           behind) spread over TABLESPACES tablespaces, and pgbench at scale 10, with
#           data checksums, in $work/data; running with archiving for the online rows,
#           then stopped.
# Rows, each at every count of THREADS ("8 64 256" by default):
#   of the running cluster: backup --direct plain and -c, the streamed backup plain and
#   -c (`backup -f -h -p -u`), and `replica` (which has no --threads: one row);
#   of the stopped clusters: backup --direct of many and of large (offline), -c of
#   large, and the restore of large's plain and compressed backups (every tablespace
#   mapped to a new place).
# Each row runs ROUNDS times, the two binaries interleaved within a round (ours first
# in odd rounds, the baseline first in even ones); every output goes into a fresh
# directory with `sync` outside the timing. The peak memory is GNU time's maximum
# resident set size. Prints per row and binary the median seconds and peak MiB with
# their ranges, and the ratios ours / baseline of the medians.
#
# The guard: a row whose highest peak of ours is above LIMIT_MIB (32 by default), or
# above the highest peak of the baseline in that row, is named at the end, and the
# script exits with status 2.
#
#   BASELINE_BIN=/work/prev/build-release/src/dorvane bench/memory_bench.sh
#   ROUNDS=5 SCALE=75 TABLES=5000 LARGE=256 BASELINE_BIN=... bench/memory_bench.sh
#   THREADS="64 256" STREAMED=0 ...      (other thread counts; without the online rows)
#   DORVANE_BIN=/path/to/dorvane ...   (times that binary; builds nothing)
# Without BASELINE_BIN the rows of this binary alone are printed.
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/lib.sh

build_dir=${DORVANE_BUILD_DIR:-build}
scale=${SCALE:-75}
tables=${TABLES:-5000}
large=${LARGE:-256}
rounds=${ROUNDS:-3}
streamed=${STREAMED:-1}
threads=${THREADS:-8 64 256}
tablespaces=${TABLESPACES:-16}
limit_mib=${LIMIT_MIB:-32}
pgbin=${PGBIN:-/usr/lib/postgresql/15/bin}

bench_dorvane
bench_binaries

bench_workdir memory
results="$work/results"
mkdir -p "$results"
backups="$work/backups"
out="$work/out"

# --- clusters -------------------------------------------------------------------

new_cluster() {  # dir, initdb options...
  local dir=$1
  shift
  as_pg "$pgbin/initdb" "$@" -D "$dir" -A trust >/dev/null
  echo "1.5.2" >"$dir/NXD_VERSION"
  chown postgres: "$dir/NXD_VERSION"
}
start_cluster() {  # dir
  port=$((20000 + RANDOM % 20000))
  as_pg "$pgbin/pg_ctl" -D "$1" -l "$1.log" \
    -o "-p $port -k $work -c listen_addresses='' -c max_wal_size=4GB -c wal_level=replica -c max_wal_senders=6 -c archive_mode=on -c archive_command=true" \
    -w start >/dev/null
}
stop_cluster() { as_pg "$pgbin/pg_ctl" -D "$1" -m fast -w stop >/dev/null; }
psql_at() { as_pg "$pgbin/psql" -X -q -h "$work" -p "$port" -d postgres -v ON_ERROR_STOP=1 "$@"; }

echo "building the cluster of many files (pgbench scale $scale, $tables small tables) ..." >&2
new_cluster "$work/many"
start_cluster "$work/many"
as_pg "$pgbin/pgbench" -h "$work" -p "$port" -i -q -s "$scale" postgres >/dev/null 2>&1
psql_at -c "DO \$\$ BEGIN FOR i IN 1..$tables LOOP
    EXECUTE format('CREATE TABLE small_%s (id int PRIMARY KEY, body text)', i);
    EXECUTE format('INSERT INTO small_%s SELECT g, md5(g::text) FROM generate_series(1, 20) g', i);
    IF i % 100 = 0 THEN COMMIT; END IF;
  END LOOP; END \$\$;"
stop_cluster "$work/many"

echo "building the cluster of large files ($large tables of about 3 MiB, $tablespaces tablespaces) ..." >&2
new_cluster "$work/data" -k
start_cluster "$work/data"
as_pg "$pgbin/pgbench" -h "$work" -p "$port" -i -q -s 10 postgres >/dev/null 2>&1
maps=()
for ((t = 1; t <= tablespaces; t++)); do
  mkdir -p "$work/spaces/$t"
  chown postgres: "$work/spaces" "$work/spaces/$t"
  psql_at -c "CREATE TABLESPACE space_$t LOCATION '$work/spaces/$t'"
  maps+=(-T "$work/spaces/$t=$work/out/spaces/$t")
done
psql_at -c "DO \$\$ BEGIN FOR i IN 1..$large LOOP
    EXECUTE format('CREATE TABLE large_%s %s AS SELECT g AS id, md5(g::text) || md5((g + %s)::text) AS body
      FROM generate_series(1, 30000) g', i,
      CASE WHEN $tablespaces > 0 THEN format('TABLESPACE space_%s', 1 + i % greatest($tablespaces, 1)) ELSE '' END, i);
    IF i % 16 = 0 THEN COMMIT; END IF;
  END LOOP; END \$\$;"
psql_at -c "VACUUM (FREEZE, ANALYZE);"
psql_at -c "CHECKPOINT;"
psql_at -f scripts/nxd-standin.sql >/dev/null
# The server release as NXD reports it, for the online backups and the new standby.
psql_at -c "CREATE FUNCTION public.version() RETURNS text LANGUAGE sql AS \$\$ SELECT 'NXD 1.5.2' \$\$;
  ALTER ROLE postgres SET search_path = public, pg_catalog;"
large_port=$port

many_files=$(find "$work/many" -type f | wc -l)
many_bytes=$(du -sb "$work/many" | cut -f1)
large_files=$(find "$work/data" "$work/spaces" -type f -size +2047k | wc -l)
large_bytes=$(du -sbL "$work/data" | cut -f1)

# --- timing ---------------------------------------------------------------------

# Runs a command under GNU time; appends "seconds peak-KiB" to $results/<row>|<binary>.
measure() {  # row, binary, command...
  local row=$1 which=$2
  shift 2
  if ! /usr/bin/time -f "%e %M" -o "$work/time.out" "$@" >"$work/last.log" 2>&1; then
    echo "$row ($which) failed:" >&2
    cat "$work/last.log" >&2
    exit 1
  fi
  tail -1 "$work/time.out" >>"$results/$row|$which"
}
fresh_backups() { rm -rf "$backups" "$out"; sync; }
# The binaries of a round, ours first in odd rounds.
round_order() {  # round
  if (($1 % 2)) || ((${#binaries[@]} == 1)); then echo "${binaries[@]}"; else echo baseline ours; fi
}
rows=()
add_row() { [[ " ${rows[*]} " == *" $1 "* ]] || rows+=("$1"); }

echo "online backups and replicas of the running cluster ..." >&2
bench_warm "$work/data"
bench_warm "$work/spaces"
online=(-f -h "$work" -p "$large_port" -u postgres)
for ((round = 1; round <= rounds && streamed; round++)); do
  echo "online round $round of $rounds ..." >&2
  for which in $(round_order "$round"); do
    for j in $threads; do
      row="backup --direct, running, -j $j"; add_row "$row"
      fresh_backups; measure "$row" "$which" "${bin[$which]}" backup --direct -D "$work/data" -B "$backups" "${online[@]}" --threads "$j"
      row="backup --direct -c, running, -j $j"; add_row "$row"
      fresh_backups; measure "$row" "$which" "${bin[$which]}" backup --direct -c -D "$work/data" -B "$backups" "${online[@]}" --threads "$j"
      for mode in plain compressed; do
        row="stream backup $mode, $tablespaces spaces, -j $j"
        add_row "$row"
        opts=(); [ "$mode" = compressed ] && opts=(-c)
        fresh_backups
        measure "$row" "$which" "${bin[$which]}" backup -B "$backups" "${online[@]}" --threads "$j" "${opts[@]}"
      done
    done
    row="replica, $tablespaces spaces"; add_row "$row"
    fresh_backups; measure "$row" "$which" "${bin[$which]}" replica -f -D "$out/data" -h "$work" -p "$large_port" -u postgres "${maps[@]}"
  done
done
stop_cluster "$work/data"

echo "offline backups and restores of the stopped clusters ..." >&2
bench_warm "$work/many"
bench_warm "$work/data"
bench_warm "$work/spaces"
# Backups to restore, made once by this binary (both binaries read them).
kept="$work/kept"
backups=$kept bench_plain_and_compressed
bench_warm "$kept"

for ((round = 1; round <= rounds; round++)); do
  echo "round $round of $rounds ..." >&2
  for which in $(round_order "$round"); do
    for j in $threads; do
      row="backup --direct, $many_files files, -j $j"; add_row "$row"
      fresh_backups; measure "$row" "$which" "${bin[$which]}" backup --direct -D "$work/many" -B "$backups" --threads "$j"
      row="backup --direct, large, -j $j"; add_row "$row"
      fresh_backups; measure "$row" "$which" "${bin[$which]}" backup --direct -D "$work/data" -B "$backups" --threads "$j"
      row="backup --direct -c, large, -j $j"; add_row "$row"
      fresh_backups; measure "$row" "$which" "${bin[$which]}" backup --direct -c -D "$work/data" -B "$backups" --threads "$j"
      row="restore plain, large, -j $j"; add_row "$row"
      fresh_backups; measure "$row" "$which" "${bin[$which]}" restore -B "$kept" -i "$plain_id" -D "$out/data" --threads "$j" "${maps[@]}"
      row="restore compressed, large, -j $j"; add_row "$row"
      fresh_backups; measure "$row" "$which" "${bin[$which]}" restore -B "$kept" -i "$packed_id" -D "$out/data" --threads "$j" "${maps[@]}"
    done
  done
done

# --- the table ------------------------------------------------------------------

column() { awk -v c="$2" '{ print $c }' "$1"; }
# "median [min-max]" of a column, scaled by `div`.
spread() {  # file, column, divisor
  local values; values=$(column "$1" "$2" | awk -v d="$3" '{ printf "%.2f\n", $1 / d }')
  printf '%s [%s-%s]' "$(median <<<"$values")" "$(sort -g <<<"$values" | head -1)" "$(sort -g <<<"$values" | tail -1)"
}
med() { column "$1" "$2" | awk -v d="$3" '{ print $1 / d }' | median; }

printf '\nmany: %d files, %.2f GB (pgbench scale %d, %d small tables); large: %d files of 2 MiB or more, %.2f GB;\n' \
  "$many_files" "$(echo "$many_bytes / 1000000000" | bc -l)" "$scale" "$tables" "$large_files" \
  "$(echo "$large_bytes / 1000000000" | bc -l)"
printf '%d rounds, binaries interleaved; median [min-max]; %d logical processors\n' "$rounds" "$(nproc)"
echo "ours: $dorvane"
[ -n "${bin[baseline]:-}" ] && echo "baseline: ${bin[baseline]}"
printf '%-40s %-9s %22s %22s' row binary seconds "peak MiB"
((${#binaries[@]} > 1)) && printf ' %8s %8s' "s ratio" "MiB ratio"
echo
for row in "${rows[@]}"; do
  for which in "${binaries[@]}"; do
    f="$results/$row|$which"
    printf '%-40s %-9s %22s %22s' "$row" "$which" "$(spread "$f" 1 1)" "$(spread "$f" 2 1024)"
    if [ "$which" = baseline ]; then
      o="$results/$row|ours"
      printf ' %8.2f %8.2f' "$(echo "$(med "$o" 1 1) / $(med "$f" 1 1)" | bc -l)" \
        "$(echo "$(med "$o" 2 1) / $(med "$f" 2 1)" | bc -l)"
    fi
    echo
  done
done

# --- the guard ------------------------------------------------------------------

highest() { column "$1" 2 | sort -g | tail -1; }
over=()
for row in "${rows[@]}"; do
  ours_peak=$(highest "$results/$row|ours")
  if ((ours_peak > limit_mib * 1024)); then
    over+=("$row: $((ours_peak / 1024)) MiB, above $limit_mib MiB")
  fi
  if [ -n "${bin[baseline]:-}" ]; then
    base_peak=$(highest "$results/$row|baseline")
    if ((ours_peak > base_peak)); then
      over+=("$row: $((ours_peak / 1024)) MiB, above the baseline's $((base_peak / 1024)) MiB")
    fi
  fi
done
if ((${#over[@]})); then
  printf '\npeak memory over the bound:\n' >&2
  printf '  %s\n' "${over[@]}" >&2
  exit 2
fi
echo
echo "every peak at most $limit_mib MiB, and at most the baseline's where there is one"
