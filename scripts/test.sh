#!/usr/bin/env bash
# Sets up, builds into build/ and runs every test.
#   scripts/test.sh              the whole suite
#   scripts/test.sh --sanitize   the GPU runtime and settings tests under
#                                AddressSanitizer and LeakSanitizer, in build-asan/
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"
. "$root/scripts/env.sh"

if [ "${1:-}" = "--sanitize" ]; then
  build="$root/build-asan"
  cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Debug -DPELMOR_SANITIZE=ON -DPELMOR_BENCH=OFF >/dev/null
  cmake --build "$build" -j"$jobs" --target pm_test_gpu pm_test_shim pm_test_core_settings
  # Leaks inside the WebGPU implementation and the driver are theirs, not ours.
  export LSAN_OPTIONS="suppressions=$root/tests/support/lsan.supp:print_suppressions=0"
  export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0"
  "$build/pm_test_shim"
  "$build/pm_test_gpu"
  "$build/pm_test_core_settings"
  exit 0
fi

build="$root/build"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j"$jobs"
ctest --test-dir "$build" --output-on-failure -j"$jobs"
