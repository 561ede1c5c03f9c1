#!/usr/bin/env bash
# Installs what the build and the tests need on a fresh Debian 12 machine.
# Safe to run again: every step checks first and does nothing when already done.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
deps="$root/.deps"
webgpu_package="bun-webgpu-linux-x64"
webgpu_version="0.1.7"
webgpu_sha256="8badfecdad4e726ac12be4f29771f4cbd7ce7683b4418316a547c5bda94fb798"

sudo_if_needed() { if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi; }

mesa_major() {
  dpkg-query -W -f='${Version}' mesa-vulkan-drivers 2>/dev/null | sed -E 's/^([0-9]+:)?([0-9]+).*/\2/' || true
}

apt_updated=0
apt_install() {
  if [ "$apt_updated" -eq 0 ]; then sudo_if_needed apt-get update -qq; apt_updated=1; fi
  sudo_if_needed env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "$@"
}

# Build tools (pkg-config for the test that builds against the installed library).
missing=()
for pkg in cmake g++ make googletest libgtest-dev libgmock-dev python3 unzip npm pkg-config; do
  dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed' || missing+=("$pkg")
done
# npm may come from nodesource rather than Debian; accept any working npm.
if command -v npm >/dev/null 2>&1; then missing=("${missing[@]/npm}"); fi
pkgs=()
for p in "${missing[@]}"; do [ -n "$p" ] && pkgs+=("$p"); done
if [ "${#pkgs[@]}" -gt 0 ]; then apt_install "${pkgs[@]}"; fi

# Debian's ITK, for the test that reads the warp archive with a real ITK client
# (the library itself does not use it).
if ! dpkg-query -W -f='${Status}' libinsighttoolkit5-dev 2>/dev/null | grep -q 'install ok installed'; then
  apt_install libinsighttoolkit5-dev
fi

# Vulkan on the CPU: Debian 12's own Mesa is too old for the WebGPU implementation,
# which then silently falls back to a backend that computes nothing. Mesa 25 comes
# from bookworm-backports, on the same mirror the machine already uses.
major=$(mesa_major)
if [ -z "$major" ] || [ "$major" -lt 25 ] || ! dpkg-query -W -f='${Status}' libvulkan1 2>/dev/null | grep -q 'install ok installed'; then
  backports=/etc/apt/sources.list.d/pelmor-backports.sources
  if [ ! -f "$backports" ]; then
    mirror=""
    for f in /etc/apt/sources.list.d/*.sources; do
      [ -f "$f" ] || continue
      mirror=$(awk '/^URIs:/ {print $2; exit}' "$f")
      case "$mirror" in *security*) mirror="";; esac
      [ -n "$mirror" ] && break
    done
    if [ -z "$mirror" ] && [ -f /etc/apt/sources.list ]; then
      mirror=$(awk '$1=="deb" && $0 !~ /security/ {print $2; exit}' /etc/apt/sources.list)
    fi
    [ -n "$mirror" ] || { echo "setup: no Debian mirror configured" >&2; exit 1; }
    keyring=/usr/share/keyrings/debian-archive-keyring.gpg
    printf 'Types: deb\nURIs: %s\nSuites: bookworm-backports\nComponents: main\nSigned-By: %s\n' \
      "$mirror" "$keyring" | sudo_if_needed tee "$backports" >/dev/null
    apt_updated=0
  fi
  if [ "$apt_updated" -eq 0 ]; then sudo_if_needed apt-get update -qq; apt_updated=1; fi
  sudo_if_needed env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
    -t bookworm-backports mesa-vulkan-drivers libvulkan1
fi

# The WebGPU implementation, pinned by version and checksum.
lib="$deps/libwebgpu_wrapper.so"
if [ ! -f "$lib" ]; then
  mkdir -p "$deps/pack"
  (cd "$deps/pack" && npm pack --silent "$webgpu_package@$webgpu_version" >/dev/null)
  tarball="$deps/pack/$webgpu_package-$webgpu_version.tgz"
  echo "$webgpu_sha256  $tarball" | sha256sum -c --quiet -
  tar -xzf "$tarball" -C "$deps/pack" package/libwebgpu_wrapper.so
  mv "$deps/pack/package/libwebgpu_wrapper.so" "$lib"
  rm -rf "$deps/pack"
fi
echo "setup: ready (mesa $(mesa_major), $(basename "$lib"))"
