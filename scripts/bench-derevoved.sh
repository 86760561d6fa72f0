#!/usr/bin/env bash
# The whole program against a test update network served by nginx on 127.0.0.1, beside curl:
#   1. a product of 5,000 files of 2-128 KiB: curl -K fetching the same files one after another,
#      kstderevoved's full download, then its re-run with nothing changed;
#   2. a product holding one 1 GiB file: kstderevoved's peak resident memory (and curl's time).
# Prints wall time, peak resident memory and throughput of each run side by side.
#
#   scripts/bench-derevoved.sh [small|big]...      (default: both)
#
# The networks are generated once under $KST_BENCH_DIR (default /tmp/kst-derevoved-bench, about
# 1.5 GiB); uses the build in ./build (scripts/setup.sh), or $KST_BUILD_DIR.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${KST_BUILD_DIR:-$here/build}
tool=$build/server/repository/kstrepository-testnet
program=$build/utils/shared/derevoved/kstderevoved
bench=${KST_BENCH_DIR:-/tmp/kst-derevoved-bench}
revision=12020240101000000
for binary in "$tool" "$program" /usr/bin/time curl; do
  command -v "$binary" >/dev/null || { echo "missing $binary (scripts/setup.sh)" >&2; exit 1; }
done
mkdir -p "$bench"

# generate NAME DESCRIPTION-WRITER: the network NAME, made once.
generate() {
  local name=$1
  [[ -f $bench/$name/ready ]] && return
  rm -rf "${bench:?}/$name"
  mkdir -p "$bench/$name"
  "$2" >"$bench/$name/network.txt"
  "$tool" generate "$bench/$name/network.txt" "$bench/$name/net" >/dev/null
  touch "$bench/$name/ready"
}

small_network() {
  printf 'product 05-kstmeta\nrevision %s\nfile meta.xml text=<meta/>\n' "$revision"
  printf 'product 15-kstappcntrl\nrevision %s\nfile app.dat size=1000\n' "$revision"
  printf 'product 10-kstbases\nrevision %s\n' "$revision"
  for d in $(seq -w 0 49); do printf 'dir d%s\n' "$d"; done
  # Sizes from 2 to 128 KiB, the same on every run.
  awk 'BEGIN { s = 7; for (i = 0; i < 5000; i++) { s = (s * 1103515245 + 12345) % 2147483648;
       printf "file d%02d/f%04d.bin size=%d seed=%d\n", i % 50, i, 2048 + s % (126 * 1024), i + 1 } }'
}

big_network() {
  printf 'product 05-kstmeta\nrevision %s\nfile meta.xml text=<meta/>\n' "$revision"
  printf 'product 15-kstappcntrl\nrevision %s\nfile app.dat size=1000\n' "$revision"
  printf 'product 10-kstbases\nrevision %s\nfile big.bin size=%d seed=1\nfile small.bin size=1000\n' \
    "$revision" $((1024 * 1024 * 1024))
}

server=""
stop_server() { [[ -n $server ]] && { kill "$server" 2>/dev/null; wait "$server" 2>/dev/null || true; }; server=""; }
trap stop_server EXIT
serve() {
  stop_server
  "$tool" serve "$bench/$1/net" >"$bench/$1/server.txt" &
  server=$!
  for _ in $(seq 600); do
    [[ -s $bench/$1/server.txt ]] && break
    kill -0 "$server" 2>/dev/null || break
    sleep 0.1
  done
  address=$(head -n1 "$bench/$1/server.txt")
  [[ -n $address ]] || { echo "the test network $1 did not start" >&2; exit 1; }
}

# measure LABEL BYTES EXPECTED COMMAND...: wall time, peak RSS and (when BYTES is not 0) MB/s
# of one run, whose output must hold the line EXPECTED (when not empty).
measure() {
  local label=$1 bytes=$2 expected=$3
  shift 3
  if ! /usr/bin/time -f '%e %M' -o "$bench/time.txt" "$@" >"$bench/run.log" 2>&1 ||
    { [[ -n $expected ]] && ! grep -qxF "$expected" "$bench/run.log"; }; then
    echo "$label failed:" >&2
    tail -n 20 "$bench/run.log" >&2
    exit 1
  fi
  read -r seconds rss_kib <"$bench/time.txt"
  awk -v l="$label" -v s="$seconds" -v r="$rss_kib" -v b="$bytes" \
    'BEGIN { printf "%-34s %8.2f s %9.1f MiB peak RSS", l, s, r / 1024
             if (b > 0 && s > 0) printf " %9.1f MB/s", b / s / 1e6
             printf "\n" }'
}

# The product's files as curl fetches them: one url/output pair per file.
curl_config() {
  local name=$1 out=$2
  (cd "$bench/$name/net/www/update/12.00/kstbases/$revision" && find . -type f -printf '%P\n') |
    awk -v a="$address" -v r="$revision" -v o="$out" \
      '{ printf "url = \"http://%s/update/12.00/kstbases/%s/%s\"\noutput = \"%s/%s\"\n", a, r, $0, o, $0 }'
}

updated="Product '10-kstbases': updated successfully [rc:2]"
unchanged="Product '10-kstbases': up-to-date, no changes [rc:1]"

# The program's switches for network NAME.
switches() {
  args=(--update-key="$bench/$1/net/keys/update.upub" --proto=http --server="$address" --product=10-kstbases --ipc)
}

bench_small() {
  generate small small_network
  serve small
  local bytes
  bytes=$(du -sb --apparent-size "$bench/small/net/www/update/12.00/kstbases/$revision" | cut -f1)
  echo "5,000 files, $((bytes / 1024 / 1024)) MiB, from nginx on $address:"
  rm -rf "$bench/small/curl" "$bench/small/repo"
  curl_config small "$bench/small/curl" >"$bench/small/curl.conf"
  measure "curl -K (one file after another)" "$bytes" "" curl -sS --fail --create-dirs -K "$bench/small/curl.conf"
  switches small
  measure "kstderevoved, full download" "$bytes" "$updated" "$program" --path="$bench/small/repo" "${args[@]}"
  measure "kstderevoved, nothing changed" 0 "$unchanged" "$program" --path="$bench/small/repo" "${args[@]}"
}

bench_big() {
  generate big big_network
  serve big
  local bytes=$((1024 * 1024 * 1024 + 1000))
  echo "one 1 GiB file, from nginx on $address:"
  rm -rf "$bench/big/curl" "$bench/big/repo"
  curl_config big "$bench/big/curl" >"$bench/big/curl.conf"
  measure "curl -K" "$bytes" "" curl -sS --fail --create-dirs -K "$bench/big/curl.conf"
  rm -rf "$bench/big/curl"
  switches big
  measure "kstderevoved, full download" "$bytes" "$updated" "$program" --path="$bench/big/repo" "${args[@]}"
  rm -rf "$bench/big/repo"
}

for what in "${@:-small big}"; do
  for one in $what; do "bench_$one"; done
done
