#!/usr/bin/env bash
# Builds every registered libFuzzer target with clang (ASan, UBSan) into ./build-fuzz and runs
# each over a scratch copy of its seed corpus for the given number of seconds. Any finding (crash,
# leak, undefined behaviour, timeout, memory over the limit) fails the run; its input is kept
# under build-fuzz/findings/<target>/.
# Usage: scripts/fuzz.sh [seconds-per-target] [target...]
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
seconds=${1:-60}
shift || true
build="$here/build-fuzz"

launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
# -O1 with line tables: what libFuzzer's own advice asks for, and a much shorter build than -O2 -g.
cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -gline-tables-only" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -gline-tables-only" \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ "${launcher[@]}" \
  -DKST_FUZZ=ON -DKST_BUILD_TESTS=OFF -DKST_BUILD_BENCHMARKS=OFF >/dev/null
cmake --build "$build" --target kst-fuzz-all -j "${KST_FUZZ_JOBS:-$(nproc)}"

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
# Whatever the targets leave in temporary directories goes with the scratch folder.
mkdir "$scratch/tmp"
export TMPDIR="$scratch/tmp"
export ASAN_OPTIONS=${ASAN_OPTIONS:-abort_on_error=0:detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$here/cmake/lsan.supp}

failed=()
ran=0
while read -r name seeds; do
  [ -n "$name" ] || continue
  if [ $# -gt 0 ] && [[ " $* " != *" $name "* ]]; then continue; fi
  corpus="$scratch/$name"
  findings="$build/findings/$name"
  mkdir -p "$corpus" "$findings"
  if [ "$seeds" != "-" ] && [ -d "$seeds" ]; then cp -R "$seeds/." "$corpus/"; fi
  echo "== $name: ${seconds}s"
  # Each input runs in a scratch working directory of its own: targets that write files
  # write them below it.
  if (cd "$scratch" && "$build/fuzz/$name" -max_total_time="$seconds" -rss_limit_mb=2048 -timeout=30 \
        -print_final_stats=1 -artifact_prefix="$findings/" "$corpus" >"$scratch/$name.log" 2>&1); then
    grep -E '^stat::number_of_executed_units' "$scratch/$name.log" || true
  else
    tail -n 60 "$scratch/$name.log"
    failed+=("$name")
  fi
  ran=$((ran + 1))
done <"$build/fuzz/targets.txt"

[ ${#failed[@]} -eq 0 ] || echo "findings of ${failed[*]} are under $build/findings/"
echo "fuzz: $((ran - ${#failed[@]})) passed, ${#failed[@]} failed"
[ ${#failed[@]} -eq 0 ]
