#!/usr/bin/env bash
# Builds vmr-data, writes a made-up sample copy of the Android game into
# build/sample (two APKs and an OBB file), runs the whole offline setup on it
# into build/sample-dest, and lists what landed there.
#   scripts/sample-setup.sh [--size N[K|M|G]]   (bytes of radio tracks; default 4M)
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
cmake --preset default >/dev/null
cmake --build --preset default -j "${VMR_JOBS:-$(nproc)}" --target vmr-data make_sample >/dev/null

sample=build/sample
dest=build/sample-dest
rm -rf "$sample" "$dest"
obb=$(./build/tools/make_sample "$sample" "$@")

./build/vmr-data --dest "$dest" --apks "$sample/apks" --obb "$obb" --no-pause

echo
echo "$dest now holds:"
(cd "$dest" && find . -mindepth 1 | LC_ALL=C sort | sed 's|^\./|  |')
