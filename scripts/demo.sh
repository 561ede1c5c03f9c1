#!/usr/bin/env bash
# Sets up and builds if needed, then runs the library's main job.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh" >/dev/null
. "$root/scripts/env.sh"
build="$root/build"
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
if ! log=$(cmake --build "$build" -j"$jobs" --target pelmor_demo 2>&1); then
  printf '%s\n' "$log" >&2
  exit 1
fi
out="$build/demo"
mkdir -p "$out"
"$build/pelmor_demo" "$build" "$root/examples/moving.pgm" "$root/examples/fixed.pgm" \
  "$root/examples/true_pose.txt" "$out" "$@"
