#!/usr/bin/env bash
# Sets up, builds into build/ and runs every test.
#   scripts/test.sh              the whole suite
#   scripts/test.sh --sanitize   the tests (but the FFT's) under AddressSanitizer
#                                and LeakSanitizer, built into build-asan/
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"
. "$root/scripts/env.sh"

if [ "${1:-}" = "--sanitize" ]; then
  # The FFT tests are left out: their f64 reference transforms take many minutes
  # without optimisation, and the FFT's host code is plan arithmetic the other
  # binaries exercise through the maps.
  binaries="pm_test_shim pm_test_gpu pm_test_interface pm_test_core_settings pm_test_image pm_test_score pm_test_maps pm_test_export pm_test_fit pm_test_itk pm_test_detect pm_test_posgift pm_test_climb pm_test_match pm_test_sweep pm_test_search pm_test_spline pm_test_posmatch pm_test_auto pm_test_objects"
  build="$root/build-asan"
  cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Debug -DPELMOR_SANITIZE=ON -DPELMOR_BENCH=OFF \
    -DPELMOR_ITK_TEST=ON >/dev/null
  # shellcheck disable=SC2086
  cmake --build "$build" -j"$jobs" --target $binaries
  # Leaks inside the driver under the WebGPU implementation are theirs, not ours.
  export LSAN_OPTIONS="suppressions=$root/tests/support/lsan.supp:print_suppressions=0"
  # This compiler's sanitizer runtime guesses the bounds of dynamically loaded
  # libraries' thread-local blocks from a header that glibc 2.34 and later no
  # longer writes; now and then the guess is garbage and the leak check at exit
  # crashes in its tracer ("Tracer caught signal 11") reading it. Without the
  # __tls_get_addr interception those blocks are simply not scanned; the main
  # and static thread-local storage still are.
  export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:intercept_tls_get_addr=0"
  for binary in $binaries; do
    echo "== $binary (AddressSanitizer, LeakSanitizer)"
    filter=""
    # Whole registrations take minutes each without optimisation: one of each
    # path of pm_auto and pm_match (rotation search, re-matching, the climb,
    # the refusals) covers the code.
    if [ "$binary" = pm_test_auto ]; then
      filter="--gtest_filter=PosGiftMatch.*:RotationCandidates.*:Auto.APoseThatFailsTheSanityCheckIsStillClimbedFrom:Auto.AFailingStepEndsTheCall"
    fi
    # shellcheck disable=SC2086
    "$build/$binary" --gtest_brief=1 $filter
  done
  exit 0
fi

build="$root/build"
# The ITK reader test must build here: setup.sh installs ITK.
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPELMOR_ITK_TEST=ON >/dev/null
cmake --build "$build" -j"$jobs"
ctest --test-dir "$build" --output-on-failure -j"$jobs"
