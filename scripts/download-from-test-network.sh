#!/usr/bin/env bash
# Generates a small test update network, serves it with nginx on 127.0.0.1 and runs
# kstderevoved against it: by default a repository download with progress lines (--ipc).
#
#   scripts/download-from-test-network.sh [OUT] [kstderevoved switches...]
#
# OUT (default: a new directory under /tmp) receives the network description, the network
# (OUT/network/www, its keys in OUT/network/keys; made once) and the result (OUT/repository). Further
# switches go to the program after the ones given here, e.g. `--mode=mirror`, `--archive` or
# `--show-products`. Uses the build in ./build (scripts/setup.sh), or $KST_BUILD_DIR.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${KST_BUILD_DIR:-$here/build}
tool=$build/server/repository/kstrepository-testnet
program=$build/utils/shared/derevoved/kstderevoved
for binary in "$tool" "$program"; do
  [[ -x $binary ]] || { echo "missing $binary: run scripts/setup.sh first" >&2; exit 1; }
done

out=${1:-}
[[ $# -gt 0 ]] && shift
[[ -n $out ]] || out=$(mktemp -d /tmp/kst-test-network.XXXXXX)
mkdir -p "$out"
out=$(cd "$out" && pwd)  # the web server needs the network's full path

cat >"$out/network.txt" <<'EOF'
product 05-kstmeta
revision 12020240101000000
dir meta
file meta/products.xml text=<products/>
product 10-kstbases
revision 12020240101000000
dir bases
file bases/av-base.dat size=300000 seed=1 z0
file bases/index.lzma size=40000 seed=2
file bases/info.txt text=base information
dir bases/empty
revision 12020240102000000
dir bases
file bases/av-base.dat size=300000 seed=3 z0
file bases/index.lzma size=40000 seed=2
file bases/info.txt text=base information, second edition
dir bases/empty
product 15-kstappcntrl
revision 12020240101000000
file appcntrl.dat size=20000 seed=4
product 15-ksthashdb
revision 12020240101000000
file hashes.dat size=20000 seed=5
EOF
# A network made by an earlier run stays, with its key: a second run finds it unchanged.
[[ -d $out/network ]] || "$tool" generate "$out/network.txt" "$out/network" >/dev/null

"$tool" serve "$out/network" >"$out/server.txt" &
server=$!
trap 'kill "$server" 2>/dev/null; wait "$server" 2>/dev/null || true' EXIT
for _ in $(seq 600); do
  [[ -s $out/server.txt ]] && break
  kill -0 "$server" 2>/dev/null || break
  sleep 0.1
done
address=$(head -n1 "$out/server.txt")
[[ -n $address ]] || { echo "the test network did not start" >&2; exit 1; }
echo "test update network on http://$address/update/12.00/" >&2

status=0
"$program" --path="$out/repository" --update-key="$out/network/keys/update.upub" --proto=http \
  --server="$address" --ipc --log="$out/kstderevoved.log" "$@" || status=$?
echo "kstderevoved exited with $status; result in $out/repository, log in $out/kstderevoved.log" >&2
exit "$status"
