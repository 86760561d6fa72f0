#!/usr/bin/env bash
# Runs every test of the build in ./build (scripts/setup.sh makes it).
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
ctest --test-dir "$here/build" --output-on-failure -j "$(nproc)" "$@"
