#!/usr/bin/env bash
# Builds vmr-data and runs it on a destination made by hand: the program's
# usage, then a setup from a folder holding one APK with the game libraries.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
cmake --preset default >/dev/null
cmake --build --preset default -j "$(nproc)" >/dev/null

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
./build/vmr-data || true
python3 - "$work" <<'PY'
import os, sys, zipfile
work = sys.argv[1]
os.makedirs(os.path.join(work, "apks"))
with zipfile.ZipFile(os.path.join(work, "apks", "split_config.arm64_v8a.apk"), "w") as z:
    for n in ("libGame.so", "libopenal.so", "libVendor_mpg123.so"):
        z.writestr("lib/arm64-v8a/" + n, "ELF")
os.makedirs(os.path.join(work, "dest", "assets"))
open(os.path.join(work, "dest", "assets", "data_main.wad"), "wb").close()
PY
./build/vmr-data --dest "$work/dest" --apks "$work/apks" --no-pause
echo
echo "The destination now holds:"
(cd "$work/dest" && find . | sort)
