#!/usr/bin/env bash
# The installed library as another project consumes it: installs the build into
# a temporary prefix, moves the prefix (nothing may point at where it was
# installed, nor into the build tree), builds the demo against it once through
# find_package and once through pkg-config, registers the bundled pair with each
# build and the installed runtime folder, and checks that a wrong folder gives
# pm_create's error.
# Usage: install_test.sh <build folder> <source folder> <C compiler> <cmake>
set -euo pipefail
build=$1 source=$2 cc=$3 cmake=$4
. "$source/scripts/env.sh"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

"$cmake" --install "$build" --prefix "$work/installed" >"$work/install.log" ||
  { cat "$work/install.log"; fail "cmake --install"; }
mv "$work/installed" "$work/prefix"
prefix=$work/prefix
runtime=$prefix/lib/pelmor

# -- The installed files and their dynamic sections ---------------------------
for file in include/pelmor.h lib/libpelmor.so lib/libpelmor.so.0.1 lib/libpelmor.so.0.1.4 \
            lib/pelmor/libwgpu_native.so lib/pelmor/libwebgpu_wrapper.so \
            lib/cmake/pelmor/pelmorConfig.cmake lib/cmake/pelmor/pelmorConfigVersion.cmake \
            lib/pkgconfig/pelmor.pc; do
  [ -e "$prefix/$file" ] || fail "$file is not installed"
done
dynamic() { readelf -d "$1" | grep -E "\((NEEDED|SONAME|RPATH|RUNPATH)\)" || true; }
for library in "$prefix"/lib/libpelmor.so.0.1.4 "$runtime"/*.so; do
  if dynamic "$library" | grep -qE "$build|$source|$work"; then
    dynamic "$library"
    fail "$library names a folder of the build, the sources or the install"
  fi
done
dynamic "$prefix/lib/libpelmor.so" | grep -q "SONAME.*\[libpelmor.so.0.1\]" ||
  fail "libpelmor.so lacks the SONAME libpelmor.so.0.1"
! dynamic "$prefix/lib/libpelmor.so" | grep -qE "RPATH|RUNPATH" ||
  fail "libpelmor.so has a search path: $(dynamic "$prefix/lib/libpelmor.so")"
dynamic "$runtime/libwgpu_native.so" | grep -q 'RUNPATH.*\[\$ORIGIN\]$' ||
  fail "libwgpu_native.so does not search its own folder: $(dynamic "$runtime/libwgpu_native.so")"
# Where the loader finds `name` for `binary`.
loaded_from() { env -u LD_LIBRARY_PATH ldd "$1" | awk -v name="$2" '$1 == name { print $3 }'; }
[ "$(loaded_from "$runtime/libwgpu_native.so" libwebgpu_wrapper.so)" -ef "$runtime/libwebgpu_wrapper.so" ] ||
  fail "libwgpu_native.so does not load the libwebgpu_wrapper.so beside it"

# -- The demo, built both ways -----------------------------------------------------
"$cmake" -S "$source/tests/install/consumer" -B "$work/with-cmake" -DCMAKE_C_COMPILER="$cc" \
  -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF \
  -DDEMO_SOURCE="$source/examples/demo.c" >"$work/configure.log" 2>&1 ||
  { cat "$work/configure.log"; fail "find_package(pelmor) project does not configure"; }
"$cmake" --build "$work/with-cmake" >"$work/build.log" 2>&1 ||
  { cat "$work/build.log"; fail "find_package(pelmor) project does not build"; }
cmake_runtime=$(cat "$work/with-cmake/runtime_dir.txt")
[ "$cmake_runtime" -ef "$runtime" ] || fail "pelmor_RUNTIME_DIR is $cmake_runtime, not $runtime"

export PKG_CONFIG_PATH=$prefix/lib/pkgconfig
pkg_runtime=$(pkg-config --variable=runtimedir pelmor)
[ "$pkg_runtime" -ef "$runtime" ] || fail "pkg-config's runtimedir is $pkg_runtime, not $runtime"
[ "$(pkg-config --modversion pelmor)" = 0.1.4 ] || fail "pkg-config's version is not 0.1.4"
mkdir "$work/with-pkg-config"
# shellcheck disable=SC2046
"$cc" -o "$work/with-pkg-config/demo" "$source/examples/demo.c" $(pkg-config --cflags --libs pelmor) \
  -Wl,-rpath,"$(pkg-config --variable=libdir pelmor)" -lm || fail "the demo does not build through pkg-config"

# Each demo registers the bundled pair from the installed runtime. On this pair
# the registration lands about 0.12 px from the true pose; 0.5 px leaves room
# for the device's rounding while any pose that is merely near (a wrong match,
# a climb that stopped early) misses by a pixel or more.
register() {
  local demo=$1 folder=$2 error
  [ "$(loaded_from "$demo" libpelmor.so.0.1)" -ef "$prefix/lib/libpelmor.so.0.1" ] ||
    fail "$demo does not load the installed libpelmor.so"
  (cd "$work" && "$demo" "$folder" "$source/examples/moving.pgm" "$source/examples/fixed.pgm" \
    "$source/examples/true_pose.txt") >"$work/demo.log" 2>&1 || { cat "$work/demo.log"; fail "$demo failed"; }
  error=$(sed -n 's/^mean corner error against the true pose: \([0-9.]*\) px$/\1/p' "$work/demo.log")
  [ -n "$error" ] || { cat "$work/demo.log"; fail "$demo printed no corner error"; }
  awk -v e="$error" 'BEGIN { exit !(e < 0.5) }' ||
    { cat "$work/demo.log"; fail "$demo registered $error px from the true pose (tolerance 0.5 px)"; }
  echo "$demo: mean corner error $error px"
}
register "$work/with-cmake/demo" "$cmake_runtime"
register "$work/with-pkg-config/demo" "$pkg_runtime"

# -- A wrong runtime folder: the library folder, a likely mistake -----------------
status=0
"$work/with-pkg-config/demo" "$prefix/lib" >"$work/wrong.log" 2>&1 || status=$?
[ "$status" -eq 1 ] && grep -q "^pm_create failed: GPU init failed: FileNotFound$" "$work/wrong.log" ||
  { cat "$work/wrong.log"; fail "a wrong runtime folder does not give pm_create's error (exit $status)"; }
echo "install test passed"
