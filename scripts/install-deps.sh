#!/usr/bin/env bash
# Installs the Debian packages that vmr-data needs, when they are missing.
# Run as root on a Debian machine.
#   scripts/install-deps.sh          what building the native program and the
#                                    sample setup need (scripts/sample-setup.sh)
#   scripts/install-deps.sh --all    that, and what every test and the release
#                                    package need (scripts/test.sh, release.sh)
set -euo pipefail

packages=(
  cmake ninja-build g++                # the native build
  libgtest-dev python3                 # the native build's tests, which its configuration includes
  libarchive-tools                     # bsdtar: the archive tool the program runs
)
if [[ "${1:-}" == "--all" ]]; then
  packages+=(
    g++-mingw-w64-x86-64               # the Windows cross build
    wine64 wine64-preloader            # runs the Windows build in the tests
    curl ca-certificates openssl       # the download tool the program runs; the tests' HTTPS server
    adb                                # the real bridge tool of the phone tests; the others must not mind it
    git file                           # the release package: member times, clones and the program's type in its check
    clang libclang-rt-14-dev           # the fuzz targets: clang, libFuzzer and clang's sanitizer runtimes
  )
elif [[ -n "${1:-}" ]]; then
  echo "usage: scripts/install-deps.sh [--all]" >&2
  exit 2
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  echo "Installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
