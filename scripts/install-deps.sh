#!/usr/bin/env bash
# Installs the Debian packages that building and testing vmr-data need, when
# they are missing. Run as root on a Debian machine.
set -euo pipefail

packages=(
  cmake ninja-build g++ libgtest-dev   # native build and unit tests
  g++-mingw-w64-x86-64                 # the Windows cross build
  libarchive-tools curl ca-certificates openssl python3  # outside tools the program runs; test servers
  wine64 wine64-preloader              # runs the Windows build in the tests
  adb                                  # the real bridge tool of the phone tests; the others must not mind it
  git                                  # the release package: member times, clones of its check
  clang libclang-rt-14-dev             # the fuzz targets: clang, libFuzzer and clang's sanitizer runtimes
)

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
