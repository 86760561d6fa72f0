#!/usr/bin/env bash
# Stresses what kstderevoved leaves in its destination, in repository and in mirror mode, against
# a test update network served on 127.0.0.1 (network A: one revision; network B: a second
# revision of the bases with a third of their files changed):
#   1. KILLS runs (half of them in each mode) that bring a destination from A to B, each killed
#      with SIGKILL at a random moment within the time an uninterrupted run takes, then run again
#      (a run that ended before its moment must have succeeded, and is done again with another).
#      After the kill every product must hold complete revisions (A's or B's); the rerun must
#      succeed and leave the destination exactly as an uninterrupted run does, with no work
#      directory, update directory or lock file left.
#   2. PAIRS pairs of runs started together on one destination, in each mode: one must refuse
#      ("is in use by another run"), the other complete, and the destination must be whole.
# Every run keeps its standard output, standard error, exit code and log in the run's directory
# (NAME.out, NAME.err, NAME.status, NAME.log; the logs of a round that passed its checks go); a
# failed check prints them with what it expected.
# Prints its figures and exits with 1 when a check failed.
#
#   scripts/stress-destination.sh [KILLS] [PAIRS]      (default: 50 10)
#
# Works in a new directory under $KST_STRESS_DIR (default $TMPDIR or /tmp), about 60 MB, removed
# when every check passed and kept, with a line that names it, when one failed; uses the build in
# ./build (scripts/setup.sh), or $KST_BUILD_DIR.
set -euo pipefail
shopt -s nullglob
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${KST_BUILD_DIR:-$here/build}
tool=$build/server/repository/kstrepository-testnet
program=$build/utils/shared/derevoved/kstderevoved
kills=${1:-50}
pairs=${2:-10}
for binary in "$tool" "$program" xz md5sum curl; do
  command -v "$binary" >/dev/null || { echo "missing $binary (scripts/setup.sh)" >&2; exit 1; }
done
parent=${KST_STRESS_DIR:-${TMPDIR:-/tmp}}
mkdir -p "$parent"
out=$(mktemp -d "$parent/kst-stress-destination.XXXXXX")
failures=0
fail() {
  echo "FAILED: $*" >&2
  failures=$((failures + 1))
}

server=""
stop_server() {
  if [[ -n $server ]]; then
    kill "$server" 2>/dev/null || true
    wait "$server" 2>/dev/null || true
  fi
  server=""
}
finish() {
  local status=$?
  stop_server
  if ((status == 0)); then
    rm -rf "$out"
  else
    echo "the data of this run is kept in $out" >&2
  fi
}
trap finish EXIT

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

# serve NETWORK: serves network NETWORK (a or b) and sets `address`. The test network tool prints
# the address (and the access log's path) once its nginx takes connections, or ends with the
# reason that it did not start; the tool bounds that wait itself. Each start has an output file
# of its own, made before the tool starts: the shell of a job started with & opens its output
# some time later, and a wait that read a file the job had not opened yet would find what was in
# it before (an earlier server's address) or no file at all. The port the tool
# gives nginx was free a moment before nginx binds it, and the connection that tells the tool
# nginx is ready could be one to whatever took the port meanwhile: a server is used once it has
# answered with this network's "products", and one that did not start or answers otherwise is
# replaced by another, on another port, a few times.
started=0
serve() {
  stop_server
  local try log status why=""
  for try in 1 2 3 4 5; do
    started=$((started + 1))
    log=$out/server-$started-$1
    : >"$log.out"
    "$tool" serve "$out/net-$1" >"$log.out" 2>"$log.err" &
    server=$!
    while [[ $(wc -l <"$log.out") -lt 2 ]] && kill -0 "$server" 2>/dev/null; do
      sleep 0.05
    done
    address=$(head -n1 "$log.out")
    if [[ $(wc -l <"$log.out") -lt 2 ]]; then
      status=0
      wait "$server" || status=$?
      server=""
      why+="  try $try: the tool ended with $status before it was ready; its output:"$'\n'
      why+=$(sed 's/^/    /' "$log.err" "$log.out")$'\n'
      continue
    fi
    status=$(curl -sS --noproxy '*' --max-time 60 -o "$log.products" -w '%{http_code}' \
      "http://$address/update/12.00/products" 2>"$log.curl") || true
    if cmp -s "$log.products" "$out/net-$1/www/update/12.00/products"; then
      [[ -z $why ]] || printf 'the test network %s started at try %d; before:\n%s' "$1" "$try" "$why" >&2
      return 0
    fi
    why+="  try $try: the server at $address does not answer with this network's products (HTTP status"
    why+=" $status$(tr '\n' ' ' <"$log.curl" | sed 's/^./; &/')); the log of the tool's nginx:"$'\n'
    why+=$(sed 's/^/    /' "$(dirname "$(sed -n 2p "$log.out")")/error.log" 2>&1 || true)$'\n'
    stop_server
  done
  printf 'the test network %s did not start:\n%s' "$1" "$why" >&2
  exit 1
}

# switches MODE DEST: the program's switches for a run of MODE into DEST.
switches() {
  echo "--path=$2" "--update-key=$out/net-a/keys/update.upub" --proto=http "--server=$address" --ipc \
    "--mode=$1"
}

# launch RUN MODE DEST: starts a run of MODE into DEST in the background, its standard output
# and error in $out/RUN.out and RUN.err, its log (where it says why it failed) in RUN.log;
# `launched` gets its process id.
launch() {
  # shellcheck disable=SC2046
  "$program" $(switches "$2" "$3") "--log=$out/$1.log" >"$out/$1.out" 2>"$out/$1.err" &
  launched=$!
}
# collect RUN PID: waits for the run's end; its exit code goes to $out/RUN.status and is returned.
# (A killed run's exit code is 137, without the shell's notice of it.)
collect() {
  local status=0
  wait "$2" 2>/dev/null || status=$?
  echo "$status" >"$out/$1.status"
  return "$status"
}
# run RUN MODE DEST: a run of MODE into DEST; returns its exit code.
run() {
  launch "$@"
  collect "$1" "$launched"
}
# show RUN: the run's exit code, the last lines of its standard error and output, and the last
# errors of its log.
show() {
  {
    echo "  $1: exit code $(cat "$out/$1.status" 2>/dev/null || echo unknown)"
    echo "  its standard error ($out/$1.err) ends with:"
    tail -n 15 "$out/$1.err" | sed 's/^/    /' || true
    echo "  its standard output ($out/$1.out) ends with:"
    tail -n 5 "$out/$1.out" | sed 's/^/    /' || true
    echo "  the last errors of its log ($out/$1.log):"
    grep -a ' ERR ' "$out/$1.log" | tail -n 10 | sed 's/^/    /' || true
  } >&2
}
# differences EXPECTED FOUND: the first lines in which two digests differ.
differences() {
  diff <(printf '%s\n' "$1") <(printf '%s\n' "$2") | grep '^[<>]' | head -n 10 | sed 's/^/  /' >&2 || true
}

# digest DIR: every entry under DIR with its type, and for files the MD5 of the content (of the
# unpacked content for ".z0" files: the mirror packs a patched file again, with its own bytes),
# one a line, sorted by name. A revision's digest cache ".digests" (a header line, then a line
# "device inode size mtime ctime md5" a file, the times in nanoseconds) counts by its header and
# its MD5 column, sorted, as the identities differ in every copy and every run; and each of its
# records is checked against the files of DIR: a record whose identity is a file's must name a
# file of its own revision and hold the MD5 of that file's bytes, or the digest gets a line
# "bad NAME ..." that says which does not. A record whose file has changed since (a link made to
# it changes its change time) is the identity of no file, and stands for nothing.
digest() {
  (
    cd "$1"
    find . -mindepth 1 ! -type f -printf '%y %P\n'
    find . -type f -name '*.z0' -printf '%P\n' | while read -r name; do
      echo "f $name $(xz --format=lzma -dc "$name" | md5sum | cut -d' ' -f1)"
    done
    find . -type f -name .digests -printf '%P\n' | while read -r name; do
      echo "f $name $(awk 'NR == 1 { print "0 " $0; next } NF == 6 { print "1 " $6; next } { print "2 bad line " NR }' \
        "$name" | LC_ALL=C sort | md5sum | cut -d' ' -f1)"
      awk -v name="$name" 'NR > 1 && NF == 6 { print "record", name, NR, $0 }' "$name"
    done
    find . -type f ! -name .digests -printf 'identity %D %i %s %T@ %C@ %P\n'
    find . -type f ! -name .digests -printf '%P\0' | xargs -0 -r md5sum
  ) | awk '
    # find prints a time as seconds with a fraction of ten digits.
    function ns(time, dot) {
      dot = index(time, ".")
      return dot == 0 ? time "000000000" : substr(time, 1, dot - 1) substr(time, dot + 1, 9)
    }
    $1 == "identity" {
      name = $0
      for (i = 0; i < 6; i++) sub(/^[^ ]+ /, "", name)
      identity = $2 " " $3 " " $4 " " ns($5) " " ns($6)
      names[identity] = identity in names ? names[identity] "\n" name : name
      next
    }
    $1 == "record" { records[++count] = $0; next }
    length($1) == 32 && $1 ~ /^[0-9a-f]+$/ {
      md5 = $1
      sub(/^[^ ]+  /, "")
      bytes[$0] = md5
      if ($0 !~ /\.z0$/) print "f " $0 " " md5
      next
    }
    { print }
    END {
      for (i = 1; i <= count; i++) {
        split(records[i], r, " ")
        identity = r[4] " " r[5] " " r[6] " " r[7] " " r[8]
        if (!(identity in names)) continue
        # Of the names of one file (its links), one in the revision of the record if there is one.
        revision = r[2]
        sub(/[^\/]*$/, "", revision)
        file = ""
        split(names[identity], linked, "\n")
        for (j in linked) if (file == "" || index(linked[j], revision) == 1) file = linked[j]
        if (index(file, revision) != 1)
          print "bad " r[2] " line " r[3] ": the file that its identity names, " file ", is of another revision"
        else if (bytes[file] != r[9])
          print "bad " r[2] " line " r[3] ": the file that its identity names, " file ", has the MD5 " bytes[file] \
            ", not " r[9]
      }
    }' | LC_ALL=C sort
}

# under PREFIX: the lines of a digest (standard input) below PREFIX, without it.
under() { awk -v p="$1/" 'index($2, p) == 1 { $2 = substr($2, length(p) + 1); print }'; }

# leftovers DEST: what a run must not leave behind.
leftovers() {
  find "$1" \( -name '.server*' -o -name '.shadow*' -o -name '.update-*' -o -name .kstderevoved.lock \) -print
}

# whole_products MODE DEST: every product holds complete revisions, each A's or B's; else says
# which revision is not and how it differs.
whole_products() {
  local mode=$1 dest=$2 product revision name found
  found=$(digest "$dest")
  if [[ $mode == repository ]]; then
    for product in "$dest"/*/; do
      for revision in "$product"[0-9]*/; do
        name=${revision#"$dest"/}
        whole_revision "$mode" "${name%/}" || return 1
      done
    done
  else
    for product in "$dest"/12.00/*/; do
      revision=$(head -c 17 "$product/current") || { echo "  $product has no current revision" >&2; return 1; }
      whole_revision "$mode" "12.00/$(basename "$product")/$revision" || return 1
      [[ $(find "$product" -mindepth 1 -maxdepth 1 -type d | wc -l) == 1 ]] ||
        { echo "  $product holds more than its current revision" >&2; return 1; }
    done
  fi
}
# whole_revision MODE NAME: the revision NAME in the digest `found` (whole_products') is the
# reference's.
whole_revision() {
  local reference=$out/ref-$1-b.digest expected
  [[ -d $out/ref-$1-b/$2 ]] || reference=$out/ref-$1-a.digest
  expected=$(under "$2" <"$reference")
  [[ $(under "$2" <<<"$found") == "$expected" ]] && return 0
  echo "  $2 differs from the one in $reference (< expected, > found):" >&2
  differences "$expected" "$(under "$2" <<<"$found")"
  return 1
}

# References: each mode's destination after network A, and after A then B (timed).
declare -A took
for mode in repository mirror; do
  serve a
  run "ref-$mode-a" "$mode" "$out/ref-$mode-a" ||
    { echo "the reference run into network A's $mode failed; expected exit code 0" >&2; show "ref-$mode-a"; exit 1; }
  cp -a "$out/ref-$mode-a" "$out/ref-$mode-b"
  serve b
  start=$(date +%s%N)
  run "ref-$mode-b" "$mode" "$out/ref-$mode-b" ||
    { echo "the reference run from network A's $mode to B's failed; expected exit code 0" >&2; show "ref-$mode-b"; exit 1; }
  took[$mode]=$((($(date +%s%N) - start) / 1000000))
  grep -q "Product '10-kstbases': updated successfully" "$out/ref-$mode-b.out" || {
    echo "no update in B: the reference run's output lacks \"Product '10-kstbases': updated successfully\"" >&2
    show "ref-$mode-b"
    exit 1
  }
  [[ -z $(leftovers "$out/ref-$mode-b") ]] ||
    { echo "an uninterrupted run left $(leftovers "$out/ref-$mode-b")" >&2; show "ref-$mode-b"; exit 1; }
  for network in a b; do
    digest "$out/ref-$mode-$network" >"$out/ref-$mode-$network.digest"
    if grep '^bad ' "$out/ref-$mode-$network.digest" >&2; then
      echo "the digest caches of the reference run ref-$mode-$network hold the records above" >&2
      exit 1
    fi
  done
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
    name=$mode-$((killed[$mode] + finished[$mode] + 1))
    before=$failures
    start=$(date +%s%N)
    launch "$name-killed" "$mode" "$dest"
    runs=$launched
    sleep "$(printf '%d.%03d' $((moment / 1000)) $((moment % 1000)))" &
    timer=$!
    # Whichever comes first: the end of the run or its moment.
    ended="" status=0
    wait -n -p ended "$runs" "$timer" || status=$?
    if [[ $ended == "$runs" ]]; then
      ran=$((($(date +%s%N) - start) / 1000000))
      kill "$timer" 2>/dev/null || true
      wait "$timer" 2>/dev/null || true
      echo "$status" >"$out/$name-killed.status"
      finished[$mode]=$((finished[$mode] + 1))
      if ((status != 0)); then
        fail "$name: a run that ended before its moment ($moment ms) failed; expected exit code 0"
        show "$name-killed"
      fi
      ((ran < took[$mode])) && took[$mode]=$ran
      ((failures > before)) || rm -f "$out/$name"-*.log
      continue
    fi
    kill -9 "$runs" 2>/dev/null || true
    collect "$name-killed" "$runs" || true
    killed[$mode]=$((killed[$mode] + 1))
    what="$name: kill ${killed[$mode]} ($mode, after $moment ms)"
    [[ -n $(leftovers "$dest") ]] && left[$mode]=$((left[$mode] + 1))
    if whole_products "$mode" "$dest"; then
      whole[$mode]=$((whole[$mode] + 1))
    else
      fail "$what: a product is not whole; expected each revision to be A's or B's"
    fi
    clean=1
    if ! run "$name-rerun" "$mode" "$dest"; then
      fail "$what: the rerun failed; expected exit code 0"
      clean=0
    fi
    if [[ -n $(leftovers "$dest") ]]; then
      fail "$what: left after the rerun: $(leftovers "$dest")"
      clean=0
    fi
    found=$(digest "$dest") || true
    if [[ $found != "$(cat "$out/ref-$mode-b.digest")" ]]; then
      fail "$what: the rerun's destination differs from an uninterrupted run's (< expected, > found):"
      differences "$(cat "$out/ref-$mode-b.digest")" "$found"
      clean=0
    fi
    ((clean)) || show "$name-rerun"
    reruns[$mode]=$((reruns[$mode] + clean))
    ((failures > before)) || rm -f "$out/$name"-*.log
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
    name=$mode-pair-$i
    before=$failures
    launch "$name-1" "$mode" "$dest"
    first=$launched
    launch "$name-2" "$mode" "$dest"
    second=$launched
    status1=0 status2=0
    collect "$name-1" "$first" || status1=$?
    collect "$name-2" "$second" || status2=$?
    for n in 1 2; do
      status=$([[ $n == 1 ]] && echo $status1 || echo $status2)
      if [[ $status == 0 ]]; then
        completed=$((completed + 1))
      elif [[ $status == 1 ]] && grep -q "is in use by another run of kstderevoved" "$out/$name-$n.out" "$out/$name-$n.err"; then
        refused=$((refused + 1))
      else
        fail "$name ($mode): run $n exited with $status; expected 0, or 1 with \"is in use by another run of kstderevoved\""
      fi
    done
    if [[ $((status1 + status2)) != 1 ]]; then
      fail "$name ($mode): exit codes $status1 and $status2; expected one run to complete and the other to refuse"
    fi
    [[ -z $(leftovers "$dest") ]] || fail "$name ($mode): left $(leftovers "$dest")"
    found=$(digest "$dest") || true
    if [[ $found != "$(cat "$out/ref-$mode-b.digest")" ]]; then
      fail "$name ($mode): the destination is not whole (< expected, > found):"
      differences "$(cat "$out/ref-$mode-b.digest")" "$found"
    fi
    if ((failures > before)); then
      show "$name-1"
      show "$name-2"
    else
      rm -f "$out/$name"-*.log
    fi
  done
  echo "$mode: $pairs pairs, $refused runs refused, $completed completed"
done

echo "$failures failed checks"
[[ $failures == 0 ]]
