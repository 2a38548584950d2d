#!/usr/bin/env bash
# Builds both programs (native and Windows) from scratch and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

jobs=$(nproc)
cmake --preset default >/dev/null
cmake --build --preset default -j "$jobs"
cmake --preset windows >/dev/null
cmake --build --preset windows -j "$jobs"

# The README's first command, once: it builds nothing new here.
bash scripts/sample-setup.sh

ctest --preset default -j "$jobs"
# The Windows build's unit tests and the end-to-end suite, under Wine.
ctest --preset windows -j "$jobs"
