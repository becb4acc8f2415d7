#!/usr/bin/env bash
# Every speed comparison of dorvane in one run, printed as one table: operation,
# dorvane's median seconds, each peer's median seconds, the ratio dorvane / peer (below
# 1: dorvane is faster), and the peak resident memory and processor use of each.
#
# Builds two clusters in a temporary directory:
#   big   - pgbench at SCALE plus a table of RANDOM_MB of random text (about 3 GB with
#           the defaults), running, data checksums on;
#   small - FILES tables of one row each (one small relation file apiece), stopped.
# With FILES_100K=1 a copy of the small cluster padded to 100,000 relation files is
# backed up once more, to show that memory stays bounded whatever the number of files.
#
# Every operation runs ROUNDS times, the tools interleaved within a round; every
# output goes into a fresh directory, with `sync` and a dropped-nothing warm page cache
# between runs outside the timing. Backups are timed as each tool makes them durable
# (pg_basebackup syncs, `cp -a` is followed by `sync`); every restore is followed by
# `sync` inside the timing, so that each tool's figure is a durable restore.
#
# Peers: pg_basebackup -Fp and -Ft --compress=client-lz4, pgBackRest (lz4 level 1,
# process-max 1 and 8, configured only below the temporary directory; left out when
# not installed), cp -a + sync, lz4 -dc | tar -x + sync, cp + sync per WAL segment.
#
# PREV_BIN names an earlier build of dorvane (PREV_LABEL its name in the table, "previous"
# by default): every dorvane row then runs it too, in the same round, the two binaries
# taking turns at going first, and a last table gives for each row both medians with
# their ranges and the ratio ours / previous of every round (median and range), so a
# change is judged against figures measured together. Without it the rows of this
# binary alone are timed.
#
#   bench/all.sh                                   (SCALE=100 RANDOM_MB=1400 FILES=20000 ROUNDS=3)
#   DORVANE_BIN=/path/to/dorvane bench/all.sh      (times that binary; builds nothing)
#   SCALE=20 RANDOM_MB=200 FILES=2000 ROUNDS=1 bench/all.sh      (a quick look)
#   PREV_BIN=/tmp/prev/build/src/dorvane PREV_LABEL=b7e9f83 ROUNDS=5 bench/all.sh
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/lib.sh

build_dir=${DORVANE_BUILD_DIR:-build}
scale=${SCALE:-100}
random_mb=${RANDOM_MB:-1400}
files=${FILES:-20000}
rounds=${ROUNDS:-3}
segments=${SEGMENTS:-16}
pgbin=${PGBIN:-/usr/lib/postgresql/15/bin}

# DORVANE_BIN times a binary built elsewhere instead of building this tree's.
if [ -n "${DORVANE_BIN:-}" ]; then
  dorvane=$(realpath "$DORVANE_BIN")
else
  bench_build dorvane
  dorvane=$(realpath "$build_dir/src/dorvane")
fi
prev=""
prev_label=${PREV_LABEL:-previous}
[ -n "${PREV_BIN:-}" ] && prev=$(realpath "$PREV_BIN")
have_pgbackrest=0
command -v pgbackrest >/dev/null 2>&1 && have_pgbackrest=1

bench_workdir all
big="$work/big"
small="$work/small"
out="$work/out"
results="$work/results"
mkdir -p "$results"
# The raw figures outlive the scratch directory, also when a run stops early.
kept=$(mktemp -d "${TMPDIR:-/var/tmp}/dorvane-all-results-XXXXXX")
trap 'cp -a "$results/." "$kept/" 2>/dev/null; echo "raw figures: $kept" >&2; bench_cleanup' EXIT

psql_on() {  # port, psql arguments...
  local p=$1
  shift
  as_pg "$pgbin/psql" -X -q -h "$work" -p "$p" -d postgres -v ON_ERROR_STOP=1 "$@"
}

# --- clusters -------------------------------------------------------------------

echo "building the big cluster (pgbench scale $scale, $random_mb MB of random text) ..." >&2
as_pg "$pgbin/initdb" -k -D "$big" -A trust >/dev/null
echo "1.5.2" >"$big/NXD_VERSION"
chown postgres: "$big/NXD_VERSION"
big_port=$((20000 + RANDOM % 20000))
as_pg "$pgbin/pg_ctl" -D "$big" -l "$work/big.log" \
  -o "-p $big_port -k $work -c listen_addresses='' -c max_wal_size=8GB -c wal_level=replica -c archive_mode=on -c archive_command=true" \
  -w start >/dev/null
as_pg "$pgbin/pgbench" -h "$work" -p "$big_port" -i -q -s "$scale" postgres >/dev/null 2>&1
# 256 bytes of hexadecimal text per row, each row its own random draws.
rows=$((random_mb * 1024 * 1024 / 300))
psql_on "$big_port" -c "CREATE TABLE random_text AS
  SELECT g AS id, x.s AS body
  FROM generate_series(1, $rows) g,
       LATERAL (SELECT string_agg(md5(random()::text || g || i), '') AS s FROM generate_series(1, 8) i) x;"
psql_on "$big_port" -f scripts/nxd-standin.sql >/dev/null
# The server release as NXD reports it, for the streamed backups and the new standby.
psql_on "$big_port" -c "CREATE FUNCTION public.version() RETURNS text LANGUAGE sql AS \$\$ SELECT 'NXD 1.5.2' \$\$;
  ALTER ROLE postgres SET search_path = public, pg_catalog;"
psql_on "$big_port" -c "CHECKPOINT"

echo "building the small cluster ($files relation files) ..." >&2
as_pg "$pgbin/initdb" -D "$small" -A trust >/dev/null
echo "1.5.2" >"$small/NXD_VERSION"
chown postgres: "$small/NXD_VERSION"
small_port=$((20000 + RANDOM % 20000))
as_pg "$pgbin/pg_ctl" -D "$small" -l "$work/small.log" -o "-p $small_port -k $work -c listen_addresses=''" \
  -w start >/dev/null
for ((first = 0; first < files; first += 1000)); do
  psql_on "$small_port" -c "DO \$\$ BEGIN
    FOR i IN $first..$((first + 999 < files - 1 ? first + 999 : files - 1)) LOOP
      EXECUTE format('CREATE TABLE t%s (id int); INSERT INTO t%s VALUES (1)', i, i);
    END LOOP; END \$\$;"
done
psql_on "$small_port" -c "CHECKPOINT"
as_pg "$pgbin/pg_ctl" -D "$small" -m fast -w stop >/dev/null

big_bytes=$(du -sb "$big" | cut -f1)
small_count=$(find "$small" -type f | wc -l)
bench_warm "$big"
bench_warm "$small"

((have_pgbackrest)) && bench_pgbackrest "$work/pgbr" "$big" "$big_port"

# --- timing ---------------------------------------------------------------------

fresh() { rm -rf "$out"; sync; }

# Runs a command under GNU time and appends "seconds peak-KiB cpu-percent" to
# $results/<name>; the command's output goes to $work/last.log.
measure() {  # name, command...
  local name=$1
  shift
  if ! /usr/bin/time -f "%e %M %P" -o "$work/time.out" "$@" >"$work/last.log" 2>&1; then
    echo "$name failed:" >&2
    cat "$work/last.log" >&2
    exit 1
  fi
  tr -d '%' <"$work/time.out" | tail -1 >>"$results/$name"
}

backups="$work/backups"
newest_backup() {
  python3 -c 'import json,sys; c=json.load(open(sys.argv[1])); print(sorted(c["backups"])[-1])' "$backups/catalog.json"
}

# The binary of the run being timed is $dv: dorvane's, or the previous version's.
dorvane_backup() {  # data dir, port, extra options...
  local data=$1 p=$2
  shift 2
  if [ "$p" = stopped ]; then
    "$dv" backup --direct -f -D "$data" -B "$backups" "$@"
  else
    "$dv" backup --direct -f -D "$data" -B "$backups" -h "$work" -p "$p" -u postgres "$@"
  fi
}
# The streamed backup and the new standby, over replication connections.
dorvane_stream() {  # port, extra options...
  local p=$1
  shift
  "$dv" backup -f -B "$backups" -h "$work" -p "$p" -u postgres "$@"
}
dorvane_replica() {  # port, target
  "$dv" replica -f -D "$2" -h "$work" -p "$1" -u postgres
}
pgbr() { as_pg pgbackrest --config="$work/pgbr/pgbackrest.conf" --stanza=bench "$@"; }
pgbr_backup() {  # process-max
  pgbr --type=full --process-max="$1" backup
}
# Outside the timing: no earlier backup to be found or written through.
fresh_backups() {
  rm -rf "$out" "$backups"
  sync
}
fresh_pgbr() {
  rm -rf "$work/pgbr/repo/backup/bench/"2*
  sync
}
export -f dorvane_backup dorvane_stream dorvane_replica pgbr pgbr_backup as_pg
export dorvane backups work pgbin big out
dv=$dorvane
export dv

# Times a dorvane row with this binary and, when given, with the previous version,
# each run after `prepare` (outside the timing); the two take turns at going first.
ours_and_prev() {  # prepare, name, command...
  local prepare=$1 name=$2 first second
  shift 2
  first=$dorvane second=$prev
  if [ -n "$prev" ] && ((round % 2 == 0)); then first=$prev second=$dorvane; fi
  for dv in "$first" "$second"; do
    [ -n "$dv" ] || continue
    export dv
    $prepare
    if [ "$dv" = "$dorvane" ]; then measure "$name|dorvane" "$@"; else measure "$name|dorvane $prev_label" "$@"; fi
  done
  dv=$dorvane
  export dv
}

for ((round = 1; round <= rounds; round++)); do
  echo "round $round of $rounds ..." >&2
  # Plain backups of the big cluster.
  ours_and_prev fresh_backups "backup plain" bash -c 'dorvane_backup "$big" '"$big_port"
  fresh; measure "backup plain|pg_basebackup -Fp" "$pgbin/pg_basebackup" -h "$work" -p "$big_port" -U postgres \
    -D "$out" -Fp -c fast
  fresh; measure "backup plain|cp -a + sync" sh -c 'cp -a "$1" "$2" && sync' sh "$big" "$out"
  # Compressed backups of the big cluster.
  ours_and_prev fresh_backups "backup compressed" bash -c 'dorvane_backup "$big" '"$big_port"' -c'
  # One compressing worker, against which the row above shows what the workers bring.
  ours_and_prev fresh_backups "backup compressed -j 1" bash -c 'dorvane_backup "$big" '"$big_port"' -c -j 1'
  fresh; mkdir -p "$out"
  measure "backup compressed|pg_basebackup -Ft client-lz4" "$pgbin/pg_basebackup" -h "$work" -p "$big_port" \
    -U postgres -D "$out" -Ft --compress=client-lz4 -c fast
  if ((have_pgbackrest)); then
    fresh_pgbr; measure "backup compressed|pgBackRest lz4 pm1" bash -c 'pgbr_backup 1'
    fresh_pgbr; measure "backup compressed|pgBackRest lz4 pm8" bash -c 'pgbr_backup 8'
  fi
  # Streamed backups and a new standby of the big cluster.
  ours_and_prev fresh_backups "backup streamed" bash -c 'dorvane_stream '"$big_port"
  fresh; measure "backup streamed|pg_basebackup -Fp -X stream" "$pgbin/pg_basebackup" -h "$work" -p "$big_port" \
    -U postgres -D "$out" -Fp -X stream -c fast
  ours_and_prev fresh_backups "backup streamed -c" bash -c 'dorvane_stream '"$big_port"' -c'
  fresh; mkdir -p "$out"
  measure "backup streamed -c|pg_basebackup -Ft client-lz4 -X stream" "$pgbin/pg_basebackup" -h "$work" \
    -p "$big_port" -U postgres -D "$out" -Ft --compress=client-lz4 -X stream -c fast
  ours_and_prev fresh_backups "replica" bash -c 'dorvane_replica '"$big_port"' "$out"'
  fresh; measure "replica|pg_basebackup -Fp -X stream -R" "$pgbin/pg_basebackup" -h "$work" -p "$big_port" \
    -U postgres -D "$out" -Fp -X stream -R -c fast
  # Plain backups of the cluster of many small files.
  ours_and_prev fresh_backups "backup plain, $files files" bash -c 'dorvane_backup "$1" stopped' sh "$small"
  fresh; measure "backup plain, $files files|cp -a + sync" sh -c 'cp -a "$1" "$2" && sync' sh "$small" "$out"
done

# Restores: of the last backups of the big cluster, each followed by sync.
echo "restores ..." >&2
fresh_backups
dorvane_backup "$big" "$big_port" >/dev/null 2>&1
plain_id=$(newest_backup)
sleep 1
"$dorvane" backup --direct -f -c -D "$big" -B "$backups" -h "$work" -p "$big_port" -u postgres >/dev/null 2>&1
packed_id=$(newest_backup)
archive="$backups/$packed_id/$packed_id.tar.lz4"
bench_warm "$backups"
for ((round = 1; round <= rounds; round++)); do
  echo "restore round $round of $rounds ..." >&2
  ours_and_prev fresh "restore plain" sh -c '"$dv" restore -B "$1" -i "$2" -D "$3" && sync' sh \
    "$backups" "$plain_id" "$out"
  fresh; measure "restore plain|cp -a + sync" sh -c 'cp -a "$1" "$2" && sync' sh "$backups/$plain_id" "$out"
  ours_and_prev fresh "restore compressed" sh -c '"$dv" restore -B "$1" -i "$2" -D "$3" && sync' sh \
    "$backups" "$packed_id" "$out"
  fresh; mkdir -p "$out"
  measure "restore compressed|lz4 -dc | tar -x + sync" sh -c 'lz4 -dc "$1" | tar -x -C "$2" && sync' sh \
    "$archive" "$out"
  if ((have_pgbackrest)); then
    for pm in 1 8; do
      fresh; mkdir -p "$out"; chown postgres: "$out"
      measure "restore plain|pgBackRest lz4 pm$pm" sh -c \
        'runuser -u postgres -- pgbackrest --config="$1" --stanza=bench --pg1-path="$2" --process-max="$3" restore && sync' \
        sh "$work/pgbr/pgbackrest.conf" "$out" "$pm"
      tail -1 "$results/restore plain|pgBackRest lz4 pm$pm" >>"$results/restore compressed|pgBackRest lz4 pm$pm"
    done
  fi
done

# WAL segments, one process per segment as the server's archive command runs them.
echo "WAL segments ..." >&2
mkdir -p "$work/segments"
# The long page header that begins segment $1 of timeline 1 (16 MiB segments, one made-up
# system), which `backup-wal` checks before it stores a segment.
segment_header() {
  printf '\x10\xd1\x02\x00\x01\x00\x00\x00\x00\x00\x00'
  printf "\\x$(printf '%02x' "$1")"
  printf '\x00\x00\x00\x00'
  printf '\x00\x00\x00\x00\x00\x00\x00\x00\x01\x02\x03\x04\x05\x06\x07\x08'
  printf '\x00\x00\x00\x01\x00\x20\x00\x00'
}
for ((i = 1; i <= segments; i++)); do
  # 12 MiB of noise is 16 MiB of base64 text: compressible as WAL is, never cut short.
  { segment_header "$i"; head -c $((12 << 20)) /dev/urandom | base64 -w 0 | head -c $(((16 << 20) - 40)); } \
    >"$work/segments/$(printf '0000000100000000000000%02X' "$i")"
done
bench_warm "$work/segments"
wal_loop() {  # mode
  local seg name
  for seg in "$work"/segments/*; do
    name=$(basename "$seg")
    case $1 in
      plain) "$dv" backup-wal -p "$seg" -f "$name" -B "$backups" ;;
      compressed) "$dv" backup-wal -c -p "$seg" -f "$name" -B "$backups" ;;
      cp) cp "$seg" "$work/cpwal/$name" && sync "$work/cpwal/$name" ;;
    esac
  done
}
export -f wal_loop
fresh_wal() {
  rm -rf "$backups/wal"
  sync
}
for ((round = 1; round <= rounds; round++)); do
  rm -rf "$work/cpwal"; mkdir -p "$work/cpwal"
  ours_and_prev fresh_wal "backup-wal, per segment" bash -c 'wal_loop plain'
  ours_and_prev fresh_wal "backup-wal -c, per segment" bash -c 'wal_loop compressed'
  measure "backup-wal, per segment|cp + sync" bash -c 'wal_loop cp'
  tail -1 "$results/backup-wal, per segment|cp + sync" >>"$results/backup-wal -c, per segment|cp + sync"
done

if [ "${FILES_100K:-0}" = 1 ]; then
  echo "padding a copy of the small cluster to 100,000 files ..." >&2
  cp -a "$small" "$work/many"
  db=$(ls -d "$work"/many/base/* | sort | tail -1)
  have=$(find "$work/many" -type f | wc -l)
  for ((i = have; i < 100000; i++)); do : >"$db/$((900000 + i))"; done
  chown -R postgres: "$work/many"
  fresh_backups; measure "backup plain, 100000 files|dorvane" bash -c 'dorvane_backup "$1" stopped' sh "$work/many"
fi

# --- the table ------------------------------------------------------------------

median_of() {  # file, column
  awk -v c="$2" '{ print $c }' "$1" | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}
per() {  # operation: seconds of one unit
  case $1 in *"per segment"*) echo "$segments" ;; *) echo 1 ;; esac
}

printf '\nbig cluster: %.2f GB (pgbench scale %d, %d MB random text); small cluster: %d files; %d rounds, medians; %d logical processors\n' \
  "$(echo "$big_bytes / 1000000000" | bc -l)" "$scale" "$random_mb" "$small_count" "$rounds" "$(nproc)"
cat <<EOF
options of each operation (every output a fresh directory; default threads unless named):
  backup plain:        dorvane backup --direct -f -D <big> -B <dir> -h -p -u (running, archiving on);
                       pg_basebackup -Fp -c fast; cp -a + sync
  backup compressed:   dorvane backup --direct -f -c (the same); pg_basebackup -Ft --compress=client-lz4 -c fast;
                       pgBackRest --type=full, lz4 level 1, --process-max 1 / 8
  backup plain, N files: dorvane backup --direct -f -D <small, stopped> -B <dir>; cp -a + sync
  restore plain / compressed: dorvane restore -B <dir> -i <id> -D <dir> (checksum checked) && sync;
                       cp -a + sync; lz4 -dc | tar -x + sync; pgBackRest restore --process-max 1 / 8 + sync
  backup-wal [-c]:     dorvane backup-wal [-c] -p <segment> -f <name> -B <dir>, one process a segment; cp + sync
  backup compressed -j 1: as backup compressed, one compressing worker
  backup streamed [-c]: dorvane backup -f [-c] -B <dir> -h -p -u; pg_basebackup -Fp / -Ft client-lz4 -X stream -c fast
  replica:             dorvane replica -f -D <dir> -h -p -u; pg_basebackup -Fp -X stream -R -c fast
EOF
printf '%-34s %9s %8s %6s   %-30s %9s %8s %6s %7s\n' operation dorvane "RSS MiB" cores peer seconds "RSS MiB" cores ratio
mapfile -t operations < <(ls "$results" | cut -d'|' -f1 | awk '!seen[$0]++')
for op in "${operations[@]}"; do
  ours="$results/$op|dorvane"
  [ -f "$ours" ] || continue
  n=$(per "$op")
  t=$(echo "$(median_of "$ours" 1) / $n" | bc -l)
  m=$(echo "$(median_of "$ours" 2) / 1024" | bc -l)
  c=$(echo "$(median_of "$ours" 3) / 100" | bc -l)
  peers=0
  for peer_file in "$results/$op|"*; do
    peer=${peer_file#"$results/$op|"}
    [ "$peer" = dorvane ] && continue
    peers=1
    pt=$(echo "$(median_of "$peer_file" 1) / $n" | bc -l)
    pm=$(echo "$(median_of "$peer_file" 2) / 1024" | bc -l)
    pc=$(echo "$(median_of "$peer_file" 3) / 100" | bc -l)
    printf '%-34s %9.3f %8.1f %6.2f   %-30s %9.3f %8.1f %6.2f %7.2f\n' "$op" "$t" "$m" "$c" "$peer" "$pt" "$pm" "$pc" \
      "$(echo "$t / $pt" | bc -l)"
  done
  ((peers)) || printf '%-34s %9.3f %8.1f %6.2f\n' "$op" "$t" "$m" "$c"
done
((have_pgbackrest)) || echo "pgbackrest is not installed: its backups and restores are not timed"

# Against the previous version: medians with their ranges, and the ratio ours / previous
# of each round (the two ran in the same round), its median and range.
if [ -n "$prev" ]; then
  printf '\nagainst dorvane %s (%s), %d rounds, the two binaries taking turns at going first:\n' \
    "$prev_label" "$prev" "$rounds"
  printf '%-34s %22s %22s %24s\n' operation "dorvane s [range]" "$prev_label s [range]" "ratio median [range]"
  range_of() { sort -g | awk 'NR == 1 { lo = $1 } { hi = $1 } END { printf "%.2f-%.2f", lo, hi }'; }
  for op in "${operations[@]}"; do
    ours="$results/$op|dorvane"
    theirs="$results/$op|dorvane $prev_label"
    [ -f "$ours" ] && [ -f "$theirs" ] || continue
    n=$(per "$op")
    ratios=$(paste -d' ' "$ours" "$theirs" | awk '{ printf "%.4f\n", $1 / $4 }')
    printf '%-34s %9.3f [%s] %9.3f [%s] %9.2f [%s]\n' "$op" \
      "$(echo "$(median_of "$ours" 1) / $n" | bc -l)" "$(awk -v n="$n" '{ print $1 / n }' "$ours" | range_of)" \
      "$(echo "$(median_of "$theirs" 1) / $n" | bc -l)" "$(awk -v n="$n" '{ print $1 / n }' "$theirs" | range_of)" \
      "$(echo "$ratios" | median)" "$(echo "$ratios" | range_of)"
  done
  j1="$results/backup compressed -j 1|dorvane"
  if [ -f "$j1" ]; then
    printf 'backup compressed, default workers over one worker: dorvane %.2f, %s %.2f\n' \
      "$(echo "$(median_of "$results/backup compressed|dorvane" 1) / $(median_of "$j1" 1)" | bc -l)" "$prev_label" \
      "$(echo "$(median_of "$results/backup compressed|dorvane $prev_label" 1) / $(median_of "$results/backup compressed -j 1|dorvane $prev_label" 1)" | bc -l)"
  fi
fi
