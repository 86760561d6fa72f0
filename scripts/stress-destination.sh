#!/usr/bin/env bash
# Stresses what kstderevoved leaves in its destination, in repository and in mirror mode, against
# a test update network served on 127.0.0.1 (network A: one revision; network B: a second
# revision of the bases with a third of their files changed):
#   1. KILLS runs (half of them in each mode) that bring a destination from A to B, each killed
#      with SIGKILL at a random moment within the time an uninterrupted run takes, then run again
#      (a run that ended before its moment is done again with another). After the kill every
#      product must hold complete revisions (A's or B's); the rerun must succeed and leave the
#      destination exactly as an uninterrupted run does, with no work directory, update
#      directory or lock file left.
#   2. PAIRS pairs of runs started together on one destination, in each mode: one must refuse
#      ("is in use by another run"), the other complete, and the destination must be whole.
# Prints its figures and exits with 1 when a check failed.
#
#   scripts/stress-destination.sh [KILLS] [PAIRS]      (default: 50 10)
#
# Works under $KST_STRESS_DIR (default /tmp/kst-stress-destination, about 60 MB, emptied first);
# uses the build in ./build (scripts/setup.sh), or $KST_BUILD_DIR.
set -euo pipefail
shopt -s nullglob
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${KST_BUILD_DIR:-$here/build}
tool=$build/server/repository/kstrepository-testnet
program=$build/utils/shared/derevoved/kstderevoved
out=${KST_STRESS_DIR:-/tmp/kst-stress-destination}
kills=${1:-50}
pairs=${2:-10}
for binary in "$tool" "$program" xz md5sum; do
  command -v "$binary" >/dev/null || { echo "missing $binary (scripts/setup.sh)" >&2; exit 1; }
done
rm -rf "${out:?}"
mkdir -p "$out"
failures=0
fail() {
  echo "FAILED: $*" >&2
  failures=$((failures + 1))
}

# The networks: the same products in both, B with a second revision of the bases.
describe() {
  printf 'product 05-kstmeta\nrevision 12020240101000000\nfile meta.xml size=3000 seed=1\n'
  printf 'product 15-kstappcntrl\nrevision 12020240101000000\nfile app.dat size=20000 seed=2\n'
  printf 'product 15-ksthashdb\nrevision 12020240101000000\nfile hash.dat size=20000 seed=3 z0\n'
  printf 'product 10-kstbases\n'
  for revision in 1 $(seq 2 "$1"); do
    printf 'revision 1202024010%d000000\n' "$revision"
    for d in $(seq 0 19); do printf 'dir d%02d\n' "$d"; done
    # 300 files of 4-36 KiB; in the second revision every third file changes.
    awk -v r="$revision" 'BEGIN { s = 11; for (i = 0; i < 300; i++) { s = (s * 1103515245 + 12345) % 2147483648;
         seed = (r == 2 && i % 3 == 0) ? 100000 + i : i + 1;
         name = sprintf("d%02d/f%03d.%s", i % 20, i, i % 5 == 0 ? "lzma" : "bin");
         printf "file %s size=%d seed=%d%s\n", name, 4096 + s % (32 * 1024), seed, i % 4 == 1 ? " z0" : "" } }'
  done
}
describe 1 >"$out/a.txt"
describe 2 >"$out/b.txt"
"$tool" generate "$out/a.txt" "$out/net-a" >/dev/null
"$tool" generate "$out/b.txt" "$out/net-b" "$out/net-a/keys/update.key" >/dev/null

server=""
stop_server() { [[ -n $server ]] && { kill "$server" 2>/dev/null; wait "$server" 2>/dev/null || true; }; server=""; }
trap stop_server EXIT
serve() {
  stop_server
  "$tool" serve "$out/net-$1" >"$out/server-$1.txt" &
  server=$!
  for _ in $(seq 600); do
    [[ -s $out/server-$1.txt ]] && break
    kill -0 "$server" 2>/dev/null || break
    sleep 0.1
  done
  address=$(head -n1 "$out/server-$1.txt")
  [[ -n $address ]] || { echo "the test network $1 did not start" >&2; exit 1; }
}

# switches MODE DEST: the program's switches for a run of MODE into DEST.
switches() {
  echo "--path=$2" "--update-key=$out/net-a/keys/update.upub" --proto=http "--server=$address" --ipc \
    "--mode=$1"
}

# digest DIR: every entry under DIR with its type, and for files the MD5 of the content (of the
# unpacked content for ".z0" files: the mirror packs a patched file again, with its own bytes),
# one a line, sorted by name. A revision's digest cache ".digests" (a header line, then
# "device inode size mtime ctime md5" a file) counts by its header and its MD5 column, sorted,
# only: the identities of the files differ in every copy and every run.
digest() {
  (
    cd "$1"
    find . -mindepth 1 ! -type f -printf '%y %P\n'
    find . -type f ! -name '*.z0' ! -name .digests -printf '%P\0' | xargs -0 -r md5sum |
      awk '{ h = $1; sub(/^[^ ]+  /, ""); print "f " $0 " " h }'
    find . -type f -name '*.z0' -printf '%P\n' | while read -r name; do
      echo "f $name $(xz --format=lzma -dc "$name" | md5sum | cut -d' ' -f1)"
    done
    find . -type f -name .digests -printf '%P\n' | while read -r name; do
      echo "f $name $(awk 'NR == 1 { print "0 " $0; next } NF == 6 { print "1 " $6; next } { print "2 bad line " NR }' \
        "$name" | LC_ALL=C sort | md5sum | cut -d' ' -f1)"
    done
  ) | LC_ALL=C sort
}

# under PREFIX: the lines of a digest (standard input) below PREFIX, without it.
under() { awk -v p="$1/" 'index($2, p) == 1 { $2 = substr($2, length(p) + 1); print }'; }

# leftovers DEST: what a run must not leave behind.
leftovers() {
  find "$1" \( -name '.server*' -o -name '.shadow*' -o -name '.update-*' -o -name .kstderevoved.lock \) -print
}

# whole_products MODE DEST: every product holds complete revisions, each A's or B's.
whole_products() {
  local mode=$1 dest=$2 product revision name reference found
  found=$(digest "$dest")
  if [[ $mode == repository ]]; then
    for product in "$dest"/*/; do
      for revision in "$product"[0-9]*/; do
        name=${revision#"$dest"/}
        name=${name%/}
        reference=$out/ref-$mode-b.digest
        [[ -d $out/ref-$mode-b/$name ]] || reference=$out/ref-$mode-a.digest
        [[ $(under "$name" <<<"$found") == "$(under "$name" <"$reference")" ]] || return 1
      done
    done
  else
    for product in "$dest"/12.00/*/; do
      revision=$(head -c 17 "$product/current") || return 1
      name=12.00/$(basename "$product")/$revision
      reference=$out/ref-$mode-b.digest
      [[ -d $out/ref-$mode-b/$name ]] || reference=$out/ref-$mode-a.digest
      [[ $(under "$name" <<<"$found") == "$(under "$name" <"$reference")" ]] || return 1
      [[ $(find "$product" -mindepth 1 -maxdepth 1 -type d | wc -l) == 1 ]] || return 1
    done
  fi
}

# References: each mode's destination after network A, and after A then B (timed).
declare -A took
for mode in repository mirror; do
  serve a
  # shellcheck disable=SC2046
  "$program" $(switches "$mode" "$out/ref-$mode-a") >"$out/ref-$mode-a.out" || { echo "reference run failed" >&2; exit 1; }
  cp -a "$out/ref-$mode-a" "$out/ref-$mode-b"
  serve b
  start=$(date +%s%N)
  # shellcheck disable=SC2046
  "$program" $(switches "$mode" "$out/ref-$mode-b") >"$out/ref-$mode-b.out" || { echo "reference run failed" >&2; exit 1; }
  took[$mode]=$((($(date +%s%N) - start) / 1000000))
  grep -q "Product '10-kstbases': updated successfully" "$out/ref-$mode-b.out" || { echo "no update in B" >&2; exit 1; }
  [[ -z $(leftovers "$out/ref-$mode-b") ]] || { echo "an uninterrupted run left something" >&2; exit 1; }
  digest "$out/ref-$mode-a" >"$out/ref-$mode-a.digest"
  digest "$out/ref-$mode-b" >"$out/ref-$mode-b.digest"
done
echo "a whole run from A to B: repository ${took[repository]} ms, mirror ${took[mirror]} ms"

# 1. Killed runs, each followed by a rerun; a run that ended before its moment came is run again
# with another moment. The moments to come are then drawn within the time that run took: the
# reference run may have been slower than the runs are now (on a loaded machine).
declare -A killed=([repository]=0 [mirror]=0) finished=([repository]=0 [mirror]=0)
declare -A left=([repository]=0 [mirror]=0) whole=([repository]=0 [mirror]=0) reruns=([repository]=0 [mirror]=0)
dest=$out/dest
for mode in repository mirror; do
  wanted=$([[ $mode == repository ]] && echo $(((kills + 1) / 2)) || echo $((kills / 2)))
  while ((killed[$mode] < wanted && finished[$mode] < 3 * wanted)); do
    rm -rf "$dest"
    cp -a "$out/ref-$mode-a" "$dest"
    moment=$(((RANDOM * 32768 + RANDOM) % (took[$mode] + 1)))
    start=$(date +%s%N)
    # shellcheck disable=SC2046
    "$program" $(switches "$mode" "$dest") >"$out/killed.out" 2>&1 &
    run=$!
    sleep "$(printf '%d.%03d' $((moment / 1000)) $((moment % 1000)))" &
    timer=$!
    # Whichever comes first: the end of the run or its moment.
    wait -n "$run" "$timer" || true
    if ! kill -9 "$run" 2>/dev/null; then
      ran=$((($(date +%s%N) - start) / 1000000))
      kill "$timer" 2>/dev/null || true
      wait "$timer" "$run" 2>/dev/null || true
      finished[$mode]=$((finished[$mode] + 1))
      ((ran < took[$mode])) && took[$mode]=$ran
      continue
    fi
    wait "$run" "$timer" 2>/dev/null || true
    killed[$mode]=$((killed[$mode] + 1))
    what="kill ${killed[$mode]} ($mode, after $moment ms)"
    [[ -n $(leftovers "$dest") ]] && left[$mode]=$((left[$mode] + 1))
    if whole_products "$mode" "$dest"; then
      whole[$mode]=$((whole[$mode] + 1))
    else
      fail "$what: a product is not whole"
    fi
    clean=1
    # shellcheck disable=SC2046
    if ! "$program" $(switches "$mode" "$dest") >"$out/rerun.out" 2>&1; then
      fail "$what: the rerun failed"
      tail -n 5 "$out/rerun.out" >&2
      clean=0
    fi
    if [[ -n $(leftovers "$dest") ]]; then
      fail "$what: left after the rerun: $(leftovers "$dest")"
      clean=0
    fi
    if [[ $(digest "$dest") != "$(cat "$out/ref-$mode-b.digest")" ]]; then
      fail "$what: the rerun's destination differs from an uninterrupted run's"
      clean=0
    fi
    reruns[$mode]=$((reruns[$mode] + clean))
  done
  ((killed[$mode] == wanted)) || fail "$mode: only ${killed[$mode]} runs of $wanted could be killed"
  echo "$mode: ${killed[$mode]} runs killed (${finished[$mode]} more ended before their moment); after the" \
    "kill ${whole[$mode]} had every product whole and ${left[$mode]} left a work directory, update directory" \
    "or lock file; ${reruns[$mode]} reruns succeeded and left the destination as an uninterrupted run does"
done

# 2. Pairs of runs started together on one destination.
for mode in repository mirror; do
  refused=0 completed=0
  for i in $(seq "$pairs"); do
    rm -rf "$dest"
    cp -a "$out/ref-$mode-a" "$dest"
    # shellcheck disable=SC2046
    "$program" $(switches "$mode" "$dest") >"$out/pair-1.out" 2>&1 &
    first=$!
    # shellcheck disable=SC2046
    "$program" $(switches "$mode" "$dest") >"$out/pair-2.out" 2>&1 &
    second=$!
    status1=0 status2=0
    wait "$first" || status1=$?
    wait "$second" || status2=$?
    for n in 1 2; do
      status=$([[ $n == 1 ]] && echo $status1 || echo $status2)
      if [[ $status == 0 ]]; then
        completed=$((completed + 1))
      elif [[ $status == 1 ]] && grep -q "is in use by another run of kstderevoved" "$out/pair-$n.out"; then
        refused=$((refused + 1))
      else
        fail "pair $i ($mode): run $n exited with $status"
      fi
    done
    [[ $((status1 + status2)) == 1 ]] || fail "pair $i ($mode): exit codes $status1 and $status2"
    [[ -z $(leftovers "$dest") ]] || fail "pair $i ($mode): left $(leftovers "$dest")"
    [[ $(digest "$dest") == "$(cat "$out/ref-$mode-b.digest")" ]] || fail "pair $i ($mode): the destination is not whole"
  done
  echo "$mode: $pairs pairs, $refused runs refused, $completed completed"
done

echo "$failures failed checks"
[[ $failures == 0 ]]
