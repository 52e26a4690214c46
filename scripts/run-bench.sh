#!/usr/bin/env bash
# Runs every benchmark program of the default build.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
shopt -s nullglob
for b in build/default/bin/bench_*; do
  echo "== $(basename "$b")"
  "$b"
done
