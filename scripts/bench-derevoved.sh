#!/usr/bin/env bash
# The program's download path beside the tools a user would pick instead, on test update
# networks served by nginx on 127.0.0.1:
#   full    5,000 files of 2-128 KiB (one in a hundred a ".lzma" file, kept packed; one in fifty
#           the same content as another file): curl -K fetching the URLs the program itself
#           asked for, then kstderevoved's full download and its re-run with nothing changed;
#   packed  the same with one file in ten served LZMA-packed (".z0"), which the program unpacks
#           and curl only fetches: the LZMA path;
#   big     one 1 GiB file: curl -K and one core's MD5 of the served file (openssl md5, from the
#           page cache) beside kstderevoved, wall and CPU time; and the program's peak memory
#           with a 1 MiB file in its place;
#   unzip   an archive of 10,000 entries: unzip_all (kstportable-codecs-file-bench --unzip)
#           beside `unzip -q`;
#   scale   500 / 5,000 / 20,000 / 100,000 files of 2-16 KiB (as in full): kstderevoved's full
#           download and re-run, with the time per file and the peak memory of each step.
#
#   scripts/bench-derevoved.sh [full|packed|big|unzip|scale]...   (default: full packed big unzip)
#
# full, packed, big and unzip run $KST_BENCH_PAIRS (default 5) interleaved pairs, the two sides
# taking turns to go first, each side on the same cores (taskset -c $KST_BENCH_CPUS, default
# 2,3) and nginx on others ($KST_BENCH_SERVER_CPUS, default 4,5). Each run's output is checked:
# every file the program kept against the digests of the product's signed listing, every file
# curl wrote against the file it was served from, every file unpacked against the other side's.
# A table row gives each side's median wall time and peak resident memory and the median of
# the pairs' ratios (ours / theirs) with their spread (lowest-highest); big adds each side's
# CPU time (user and system) and the ratios against the slower of curl and the MD5 (wall) and
# against their sum (CPU), taken from the runs of one pair. scale runs each step
# $KST_BENCH_SCALE_RUNS times (default 1) and takes the median; $KST_BENCH_SCALE_STEPS overrides
# the file counts.
#
# The URL list that curl fetches is the program's own requests, read from nginx's access log
# of a first, untimed run of the program; that run also checks the network.
#
# The networks are generated once under $KST_BENCH_DIR (default /tmp/kst-derevoved-bench;
# about 2 GiB for full, packed and big, 3 GiB more for scale). Uses the build in ./build
# (scripts/setup.sh), or $KST_BUILD_DIR; $KST_PROGRAM and $KST_CODECS_BENCH name other
# binaries of kstderevoved and of the codecs benchmark (an installed build, say).
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${KST_BUILD_DIR:-$here/build}
tool=$build/server/repository/kstrepository-testnet
program=${KST_PROGRAM:-$build/utils/shared/derevoved/kstderevoved}
codecs_bench=${KST_CODECS_BENCH:-$build/libs/runtime/kstportable-codecs-file-bench}
bench=${KST_BENCH_DIR:-/tmp/kst-derevoved-bench}
pairs=${KST_BENCH_PAIRS:-5}
cpus=${KST_BENCH_CPUS:-2,3}
server_cpus=${KST_BENCH_SERVER_CPUS:-4,5}
scale_runs=${KST_BENCH_SCALE_RUNS:-1}
scale_steps=${KST_BENCH_SCALE_STEPS:-500 5000 20000 100000}
revision=12020240101000000
for binary in "$tool" "$program" /usr/bin/time curl taskset xz md5sum openssl; do
  command -v "$binary" >/dev/null || { echo "missing $binary (scripts/setup.sh)" >&2; exit 1; }
done
mkdir -p "$bench"
bench=$(cd "$bench" && pwd)  # nginx needs the network's full path
# One benchmark at a time in a directory: the runs share its trees.
exec 9>"$bench/lock"
flock -n 9 || { echo "another benchmark runs in $bench" >&2; exit 1; }

# --- networks ---------------------------------------------------------------------------------

# generate NAME DESCRIPTION-WRITER [ARGS...]: the network NAME, made once, with the digests of
# the files of 10-kstbases as its signed listing gives them (expected.md5, for md5sum -c).
generate() {
  local name=$1 writer=$2
  shift 2
  [[ -f $bench/$name/ready ]] && return
  echo "generating the network $name" >&2
  rm -rf "${bench:?}/$name"
  mkdir -p "$bench/$name"
  "$writer" "$@" >"$bench/$name/network.txt"
  "$tool" generate "$bench/$name/network.txt" "$bench/$name/net" >/dev/null
  # Listing lines are "MD5 SIZE NAME", directories "0 0 NAME"; a file served packed keeps its
  # name without ".z0".
  xz --format=lzma -dc "$bench/$name/net/www/update/12.00/kstbases/$revision/state.z0" |
    awk 'length($1) == 32 && $1 ~ /^[0-9a-fA-F]+$/ && NF == 3 { n = $3; sub(/\.z0$/, "", n); print tolower($1) "  " n }' \
      >"$bench/$name/expected.md5"
  touch "$bench/$name/ready"
}

# The products that every run takes besides the one measured.
common_products() {
  printf 'product 05-kstmeta\nrevision %s\nfile meta.xml text=<meta/>\n' "$revision"
  printf 'product 15-kstappcntrl\nrevision %s\nfile app.dat size=1000\n' "$revision"
}

# files_network COUNT MIN MAX [PACKED]: 10-kstbases with COUNT files of MIN to MAX bytes in 50
# directories (sizes the same on every run); one in a hundred a ".lzma" file, one in fifty the
# content of the file before it, and with PACKED one in ten served packed.
files_network() {
  local count=$1 min=$2 max=$3 packed=${4:-}
  common_products
  printf 'product 10-kstbases\nrevision %s\n' "$revision"
  for d in $(seq -w 0 49); do printf 'dir d%s\n' "$d"; done
  awk -v n="$count" -v lo="$min" -v hi="$max" -v packed="${packed:+1}" 'BEGIN {
    s = 7
    for (i = 0; i < n; i++) {
      s = (s * 1103515245 + 12345) % 2147483648
      size = lo + s % (hi - lo + 1); seed = i + 1
      if (i % 50 == 49) { size = last_size; seed = last_seed }
      name = sprintf("d%02d/f%06d", i % 50, i)
      if (i % 100 == 17) printf "file %s.lzma size=%d seed=%d\n", name, size, seed
      else printf "file %s.bin size=%d seed=%d%s\n", name, size, seed, packed && i % 10 == 3 ? " z0" : ""
      last_size = size; last_seed = seed
    } }'
}

# one_file_network SIZE: 10-kstbases with one file of SIZE bytes and a small one.
one_file_network() {
  common_products
  printf 'product 10-kstbases\nrevision %s\nfile big.bin size=%d seed=1\nfile small.bin size=1000\n' "$revision" "$1"
}

server=""
stop_server() { [[ -n $server ]] && { kill "$server" 2>/dev/null; wait "$server" 2>/dev/null || true; }; server=""; }
trap stop_server EXIT
# serve NAME: nginx for the network NAME; sets address and access_log.
serve() {
  stop_server
  taskset -c "$server_cpus" "$tool" serve "$bench/$1/net" >"$bench/$1/server.txt" 9>&- &
  server=$!
  for _ in $(seq 600); do
    [[ $(wc -l <"$bench/$1/server.txt") -ge 2 ]] && break
    kill -0 "$server" 2>/dev/null || break
    sleep 0.1
  done
  address=$(sed -n 1p "$bench/$1/server.txt")
  access_log=$(sed -n 2p "$bench/$1/server.txt")
  [[ -n $address && -n $access_log ]] || { echo "the test network $1 did not start" >&2; exit 1; }
}

# --- runs -------------------------------------------------------------------------------------

# run LOG COMMAND...: one run on the benchmark's cores; sets seconds (wall), cpu (user and
# system seconds) and rss_kib (peak resident memory). A failed run stops the benchmark with its
# output.
run() {
  local log=$1
  shift
  local start=$EPOCHREALTIME
  if ! taskset -c "$cpus" /usr/bin/time -f '%M %U %S' -o "$bench/rss.txt" "$@" >"$log" 2>&1; then
    echo "failed: $*" >&2
    tail -n 20 "$log" >&2
    exit 1
  fi
  seconds=$(awk -v a="$start" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.4f", b - a }')
  read -r rss_kib user system < <(tail -n1 "$bench/rss.txt")
  cpu=$(awk -v u="$user" -v s="$system" 'BEGIN { printf "%.2f", u + s }')
}

# expect LOG LINE: the run's output holds LINE.
expect() {
  grep -qxF "$2" "$1" || { echo "expected \"$2\" in the output:" >&2; tail -n 20 "$1" >&2; exit 1; }
}

# check_md5 DIR LIST: every file of LIST under DIR has its digest.
check_md5() {
  (cd "$1" && md5sum -c --quiet --strict "$2") >"$bench/md5.log" 2>&1 ||
    { echo "files under $1 differ from $2:" >&2; head -n 20 "$bench/md5.log" >&2; exit 1; }
}

updated="Product '10-kstbases': updated successfully [rc:2]"
unchanged="Product '10-kstbases': up-to-date, no changes [rc:1]"

# ours NAME: the program's switches for the network NAME into $bench/NAME/repo.
ours() {
  args=("$program" --path="$bench/$1/repo" --update-key="$bench/$1/net/keys/update.upub" --proto=http
    --server="$address" --product=10-kstbases --ipc)
}

# ours_full NAME: a full download into an empty destination, checked.
ours_full() {
  rm -rf "${bench:?}/$1/repo"
  ours "$1"
  run "$bench/$1/ours.log" "${args[@]}"
  expect "$bench/$1/ours.log" "$updated"
  check_md5 "$bench/$1/repo/10-kstbases/$revision" "$bench/$1/expected.md5"
}

# ours_rerun NAME: the same run again, nothing changed.
ours_rerun() {
  ours "$1"
  run "$bench/$1/rerun.log" "${args[@]}"
  expect "$bench/$1/rerun.log" "$unchanged"
}

# urls NAME: curl's configuration for what the program asks of the network NAME (taken from
# nginx's log of an untimed run), and the digests of what curl must write (curl.md5).
urls() {
  local from
  from=$(stat -c %s "$access_log")
  ours_full "$1"
  sleep 1  # nginx logs a request once its answer has left
  tail -c +"$((from + 1))" "$access_log" | awk '$1 == "GET" && $4 == 200 { print substr($2, 2) }' |
    sort -u >"$bench/$1/urls.txt"
  grep -q "kstbases/$revision/state.z0" "$bench/$1/urls.txt" || { echo "no requests of the program logged" >&2; exit 1; }
  awk -v a="$address" -v o="$bench/$1/curl" \
    '{ printf "url = \"http://%s/%s\"\noutput = \"%s/%s\"\n", a, $0, o, $0 }' "$bench/$1/urls.txt" >"$bench/$1/curl.conf"
  (cd "$bench/$1/net/www" && xargs -d '\n' md5sum <"$bench/$1/urls.txt") >"$bench/$1/curl.md5"
}

# theirs NAME: curl fetching the program's URLs, one after another over one connection, checked.
theirs() {
  rm -rf "${bench:?}/$1/curl"
  run "$bench/$1/curl.log" curl -sS --fail --create-dirs -K "$bench/$1/curl.conf"
  check_md5 "$bench/$1/curl" "$bench/$1/curl.md5"
}

# --- statistics -------------------------------------------------------------------------------

# Per measure, one value per pair: files $bench/values/<measure>.
values() { cat "$bench/values/$1"; }
record() { echo "$2" >>"$bench/values/$1"; }
reset_values() { rm -rf "$bench/values" && mkdir -p "$bench/values"; }
median() { sort -g | awk '{ v[NR] = $1 } END { print NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
spread() { sort -g | awk 'NR == 1 { lo = $1 } { hi = $1 } END { printf "%.2f-%.2f", lo, hi }'; }
# ratios A B: the pairs' ratios A / B, one a line.
ratios() { paste "$bench/values/$1" "$bench/values/$2" | awk '{ print $1 / $2 }'; }

# row LABEL OURS THEIRS GOAL: the medians of both sides and of the ratio ours / theirs.
row() {
  local label=$1 a=$2 b=$3 goal=$4
  printf '%-44s %8.3f s %7.1f MiB | %8.3f s %7.1f MiB | %6.3f (%s)  %s\n' "$label" \
    "$(values "$a.s" | median)" "$(values "$a.rss" | median | awk '{ print $1 / 1024 }')" \
    "$(values "$b.s" | median)" "$(values "$b.rss" | median | awk '{ print $1 / 1024 }')" \
    "$(ratios "$a.s" "$b.s" | median)" "$(ratios "$a.s" "$b.s" | spread)" "$goal"
}

header() {
  printf '%s, %d pairs, cores %s (nginx on %s), load average %s:\n' "$1" "$pairs" "$cpus" "$server_cpus" \
    "$(cut -d' ' -f1-3 /proc/loadavg)"
  printf '%-44s %-25s | %-25s | %s\n' "" "ours (median)" "theirs (median)" "ours/theirs median (spread)"
}

# --- the benchmarks ---------------------------------------------------------------------------

# files NAME LABEL: the pairs of a network of 5,000 files, made by files_network with the rest.
files() {
  local name=$1 label=$2
  shift 2
  generate "$name" files_network 5000 2048 131072 "$@"
  serve "$name"
  urls "$name"
  local bytes
  bytes=$(du -sb --apparent-size "$bench/$name/net/www/update/12.00/kstbases/$revision" | cut -f1)
  reset_values
  curl_pair() {
    theirs "$name"
    record curl.s "$seconds" && record curl.rss "$rss_kib"
  }
  for i in $(seq "$pairs"); do
    if ((i % 2)); then curl_pair; fi
    ours_full "$name"
    record full.s "$seconds" && record full.rss "$rss_kib"
    ours_rerun "$name"
    record rerun.s "$seconds" && record rerun.rss "$rss_kib"
    if ((i % 2 == 0)); then curl_pair; fi
  done
  header "5,000 files of 2-128 KiB$label ($((bytes / 1024 / 1024)) MiB served, $(wc -l <"$bench/$name/urls.txt") requests) from nginx on $address"
  row "full download vs curl -K" full curl "goal: at most 1.0"
  printf '  files per second: ours %.0f, curl %.0f\n' \
    "$(values full.s | median | awk '{ print 5000 / $1 }')" "$(values curl.s | median | awk '{ print 5000 / $1 }')"
  row "re-run, nothing changed, vs full download" rerun full "goal: under 0.05"
}

bench_full() { files full ""; }
bench_packed() { files packed ", one in ten packed" packed; }

bench_big() {
  generate big one_file_network $((1024 * 1024 * 1024))
  generate mib one_file_network $((1024 * 1024))
  serve big
  urls big
  rm -rf "${bench:?}/big/repo"
  local bytes=$((1024 * 1024 * 1024 + 1000))
  local served=$bench/big/net/www/update/12.00/kstbases/$revision/big.bin
  local digest
  digest=$(awk '$2 == "big.bin" { print $1 }' "$bench/big/expected.md5")
  reset_values
  # The yardsticks of a pair: curl's download and one core's MD5 of the served file.
  yardsticks() {
    theirs big && rm -rf "${bench:?}/big/curl"
    record curl.s "$seconds" && record curl.rss "$rss_kib" && record curl.cpu "$cpu"
    run "$bench/big/md5.log" openssl md5 -r "$served"
    [[ $(cut -d' ' -f1 "$bench/big/md5.log") == "$digest" ]] ||
      { echo "openssl md5 of $served is not $digest" >&2; exit 1; }
    record md5.s "$seconds" && record md5.cpu "$cpu"
  }
  for i in $(seq "$pairs"); do
    if ((i % 2)); then yardsticks; fi
    ours_full big && rm -rf "${bench:?}/big/repo"
    record ours.s "$seconds" && record ours.rss "$rss_kib" && record ours.cpu "$cpu"
    if ((i % 2 == 0)); then yardsticks; fi
  done
  paste "$bench/values/curl.s" "$bench/values/md5.s" | awk '{ print ($1 > $2 ? $1 : $2) }' >"$bench/values/bound.s"
  paste "$bench/values/curl.cpu" "$bench/values/md5.cpu" | awk '{ print $1 + $2 }' >"$bench/values/bound.cpu"
  header "one 1 GiB file from nginx on $address"
  row "1 GiB file vs curl -K" ours curl "(goals below)"
  printf '  MB/s: ours %.0f, curl %.0f (ours %.0f%% of curl)\n' \
    "$(values ours.s | median | awk -v b="$bytes" '{ print b / $1 / 1e6 }')" \
    "$(values curl.s | median | awk -v b="$bytes" '{ print b / $1 / 1e6 }')" \
    "$(ratios curl.s ours.s | median | awk '{ print $1 * 100 }')"
  printf "  median wall: ours %.2f s, curl %.2f s, one core's MD5 (openssl md5) %.2f s\n" \
    "$(values ours.s | median)" "$(values curl.s | median)" "$(values md5.s | median)"
  printf "  median CPU:  ours %.2f s, curl %.2f s, one core's MD5 (openssl md5) %.2f s\n" \
    "$(values ours.cpu | median)" "$(values curl.cpu | median)" "$(values md5.cpu | median)"
  printf '  wall / the slower of curl and the MD5: %.3f (%s)  goal: at most 1.11\n' \
    "$(ratios ours.s bound.s | median)" "$(ratios ours.s bound.s | spread)"
  printf "  CPU / curl's plus the MD5's:          %.3f (%s)  goal: at most 1.0\n" \
    "$(ratios ours.cpu bound.cpu | median)" "$(ratios ours.cpu bound.cpu | spread)"
  serve mib
  ours_full mib
  printf '  peak memory, 1 MiB file: %.1f MiB; 1 GiB file: %.1f MiB (goal: flat)\n' \
    "$(awk '{ print $1 / 1024 }' <<<"$rss_kib")" "$(values ours.rss | median | awk '{ print $1 / 1024 }')"
}

bench_unzip() {
  [[ -x $codecs_bench ]] || { echo "missing $codecs_bench" >&2; exit 1; }
  local data=$bench/unzip
  mkdir -p "$data"
  # The codecs benchmark makes the archive (10,000 files in 100 directories) once.
  KST_BENCH_DIR=$data "$codecs_bench" --prepare unzip >"$data/prepare.log" 2>&1 ||
    { echo "the archive could not be made:" >&2; tail -n 20 "$data/prepare.log" >&2; exit 1; }
  local archive=$data/unzip-tree.zip
  reset_values
  unzip_theirs() {
    rm -rf "$data/theirs"
    run "$data/theirs.log" unzip -q "$archive" -d "$data/theirs"
    record unzip.s "$seconds" && record unzip.rss "$rss_kib"
  }
  for i in $(seq "$pairs"); do
    if ((i % 2)); then unzip_theirs; fi
    rm -rf "$data/ours"
    run "$data/ours.log" "$codecs_bench" --unzip "$archive" "$data/ours"
    record ours.s "$seconds" && record ours.rss "$rss_kib"
    if ((i % 2 == 0)); then unzip_theirs; fi
    diff -r "$data/ours" "$data/theirs" >/dev/null || { echo "the unpacked trees differ" >&2; exit 1; }
  done
  header "an archive of 10,000 entries ($(($(stat -c %s "$archive") / 1024 / 1024)) MiB)"
  row "unzip_all vs unzip -q" ours unzip "goal: at most 0.8"
  rm -rf "$data/ours" "$data/theirs"
}

bench_scale() {
  printf 'scale: files of 2-16 KiB, %d run(s) a step, cores %s (nginx on %s), load average %s:\n' "$scale_runs" \
    "$cpus" "$server_cpus" "$(cut -d' ' -f1-3 /proc/loadavg)"
  printf '%8s | %-36s | %-36s\n' "files" "full download: s, us/file, peak MiB" "re-run: s, us/file, peak MiB"
  local n
  for n in $scale_steps; do
    generate "scale$n" files_network "$n" 2048 16384
    serve "scale$n"
    reset_values
    for _ in $(seq "$scale_runs"); do
      ours_full "scale$n"
      record full.s "$seconds" && record full.rss "$rss_kib"
      ours_rerun "scale$n"
      record rerun.s "$seconds" && record rerun.rss "$rss_kib"
    done
    rm -rf "${bench:?}/scale$n/repo"
    local f r
    f=$(values full.s | median)
    r=$(values rerun.s | median)
    printf '%8d | %8.2f s %7.0f us %8.1f MiB   | %8.2f s %7.0f us %8.1f MiB\n' "$n" \
      "$f" "$(awk -v s="$f" -v n="$n" 'BEGIN { print s * 1e6 / n }')" "$(values full.rss | median | awk '{ print $1 / 1024 }')" \
      "$r" "$(awk -v s="$r" -v n="$n" 'BEGIN { print s * 1e6 / n }')" "$(values rerun.rss | median | awk '{ print $1 / 1024 }')"
  done
}

for what in "${@:-full packed big unzip}"; do
  for one in $what; do "bench_$one"; done
done
