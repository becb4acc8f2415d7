# Shared by the benchmark scripts: the program built from this tree, a scratch
# directory holding a throw-away cluster of the real server, and timing.
#
# Sourced by a script that has run `set -euo pipefail` and changed to the top of the
# tree; it reads `build_dir` (the build tree) and `pgbin` (the server's programs).

# Builds one target, configuring a RelWithDebInfo tree first when there is none.
bench_build() {  # target
  [ -f "$build_dir/build.ninja" ] || cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "$build_dir" --target "$1" -j 3 >/dev/null
}

# Sets `dorvane` to the binary timed: DORVANE_BIN, a binary built elsewhere (nothing
# is built then), or this tree's, built first.
bench_dorvane() {
  if [ -n "${DORVANE_BIN:-}" ]; then
    dorvane=$(realpath "$DORVANE_BIN")
  else
    bench_build dorvane
    dorvane=$(realpath "$build_dir/src/dorvane")
  fi
}

# The binaries a comparison times: `binaries` (ours, and baseline when BASELINE_BIN
# names an earlier build) and `bin`, each one's path. After bench_dorvane.
bench_binaries() {
  binaries=(ours)
  declare -gA bin=([ours]=$dorvane)
  if [ -n "${BASELINE_BIN:-}" ]; then
    bin[baseline]=$(realpath "$BASELINE_BIN")
    binaries+=(baseline)
  fi
}

# Makes the scratch directory `work`, owned by postgres; on exit a server still running
# on $work/data is stopped and the directory removed.
bench_workdir() {  # name
  work=$(mktemp -d "${TMPDIR:-/var/tmp}/dorvane-$1-bench-XXXXXX")
  chmod 0755 "$work"
  chown postgres: "$work"
  trap bench_cleanup EXIT
}
bench_cleanup() {
  if [ -f "$work/data/postmaster.pid" ]; then
    runuser -u postgres -- "$pgbin/pg_ctl" -D "$work/data" -m immediate -w stop >/dev/null 2>&1 || true
  fi
  rm -rf "$work"
}

as_pg() { runuser -u postgres -- "$@"; }

# A new cluster in $work/data, trust authentication; more initdb options may follow.
bench_initdb() { as_pg "$pgbin/initdb" "$@" -D "$work/data" -A trust >/dev/null; }

# Starts the cluster on a random `port`, its socket in $work and no TCP listener; more
# server options ("-c name=value") may follow.
bench_start() {
  port=$((20000 + RANDOM % 20000))
  as_pg "$pgbin/pg_ctl" -D "$work/data" -l "$work/server.log" \
    -o "-p $port -k $work -c listen_addresses='' $*" -w start >/dev/null
}
bench_stop() { as_pg "$pgbin/pg_ctl" -D "$work/data" -m fast -w stop >/dev/null; }

# Fills the running cluster with pgbench's tables at `scale`.
bench_pgbench() {  # scale
  as_pg "$pgbin/pgbench" -h "$work" -p "$port" -i -q -s "$1" postgres >/dev/null 2>&1
}

# Reads every file below `dir` once, so that every timed run starts from a warm page cache.
bench_warm() { find "$1" -type f -exec cat {} + >/dev/null; }

now() { date +%s.%N; }
# Seconds since `start`, a value of `now`.
seconds_since() { echo "$(now) - $1" | bc -l; }

# Writes $1/pgbackrest.conf for the stanza "bench" of the running cluster in $2 (its
# socket in $work, port $3), with the repository, log and lock directories below $1,
# then creates the stanza. pgBackRest is configured nowhere else. The lz4 level-1
# settings of a full online backup follow; more "name=value" lines for [global] may.
bench_pgbackrest() {  # dir, data dir, port, settings...
  local dir=$1 data=$2 p=$3
  shift 3
  mkdir -p "$dir/repo" "$dir/log" "$dir/lock"
  {
    printf '[global]\nrepo1-path=%s\nlog-path=%s\nlock-path=%s\n' "$dir/repo" "$dir/log" "$dir/lock"
    printf 'log-level-console=warn\nlog-level-file=off\ncompress-type=lz4\ncompress-level=1\nstart-fast=y\n'
    printf 'archive-check=n\narchive-copy=n\nrepo1-retention-full=100\n'
    printf '%s\n' "$@"
    printf '\n[bench]\npg1-path=%s\npg1-socket-path=%s\npg1-port=%s\n' "$data" "$work" "$p"
  } >"$dir/pgbackrest.conf"
  chown -R postgres: "$dir"
  as_pg pgbackrest --config="$dir/pgbackrest.conf" --stanza=bench stanza-create >/dev/null
}

# psql as postgres on the running cluster, stopping at the first error.
psql_pg() { as_pg "$pgbin/psql" -X -q -h "$work" -p "$port" -d postgres -v ON_ERROR_STOP=1 "$@"; }

# The cluster the backup benchmarks time: initdb with data checksums, the NXD release
# file, started with the given server options ("-c name=value"), pgbench's tables at
# `scale`, and a table `random_text` of about `random_mb` MB of hexadecimal text, each
# row its own random draws, so that the data does not compress to nothing.
bench_backup_cluster() {  # scale, random_mb, server options...
  local scale=$1 random_mb=$2
  shift 2
  bench_initdb -k
  echo "1.5.2" >"$work/data/NXD_VERSION"
  chown postgres: "$work/data/NXD_VERSION"
  bench_start "$@"
  bench_pgbench "$scale"
  local rows=$((random_mb * 1024 * 1024 / 300))
  psql_pg -c "CREATE TABLE random_text AS
    SELECT g AS id, x.s AS body
    FROM generate_series(1, $rows) g,
         LATERAL (SELECT string_agg(md5(random()::text || g || i), '') AS s FROM generate_series(1, 8) i) x;"
  # Settled before anything is timed: the rows' hint bits set and the tables vacuumed
  # now, not by autovacuum in the middle of a timed run, and everything written out.
  psql_pg -c "VACUUM (FREEZE, ANALYZE);"
  psql_pg -c "CHECKPOINT;"
  sync
}

# Removes an output directory and flushes the page cache's dirty data, outside timing.
fresh() { rm -rf "$1"; sync; }

# The median of the numbers on standard input, one a line.
median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# Makes a plain and then a compressed direct backup of the stopped cluster in
# $work/data into `backups` and sets `plain_id` and `packed_id` to their identifiers.
bench_plain_and_compressed() {
  newest_backup() {
    python3 -c 'import json,sys; c=json.load(open(sys.argv[1])); print(sorted(c["backups"])[-1])' "$backups/catalog.json"
  }
  "$dorvane" backup --direct -D "$work/data" -B "$backups" >/dev/null 2>&1
  plain_id=$(newest_backup)
  sleep 1
  "$dorvane" backup --direct -c -D "$work/data" -B "$backups" >/dev/null 2>&1
  packed_id=$(newest_backup)
  [ "$plain_id" != "$packed_id" ] || { echo "the compressed backup was not made" >&2; exit 1; }
}
