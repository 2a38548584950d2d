#!/usr/bin/env bash
# Builds both programs (native and Windows), reusing the build folders that
# exist, and runs every test: the default build (the statically linked native
# program, which the release package ships), the Windows build under Wine,
# the asan build's and the fuzz build's, and the release check. VMR_JOBS caps
# the parallel jobs (default: the number of processors).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh --all

jobs=${VMR_JOBS:-$(nproc)}
cmake --preset default >/dev/null
cmake --build --preset default -j "$jobs"
cmake --preset windows >/dev/null
cmake --build --preset windows -j "$jobs"

# The README's first command, once: it builds nothing new here.
bash scripts/sample-setup.sh

ctest --preset default -j "$jobs"
# The Windows build's unit tests and the end-to-end suite, under Wine.
ctest --preset windows -j "$jobs"

# --- Sanitizers and fuzzing -----------------------------------------------------
# The native suite once more, against the build with AddressSanitizer (leak
# check on) and UndefinedBehaviorSanitizer, where any finding fails its test.
# Then every fuzz target for a short bounded time, all at once.
cmake --preset asan >/dev/null
cmake --build --preset asan -j "$jobs"
ctest --preset asan -j "$jobs"
if command -v clang++ >/dev/null; then
  cmake --preset fuzz >/dev/null
  cmake --build --preset fuzz -j "$jobs"
  ctest --preset fuzz -j 5
else
  echo "Fuzz runs skipped: clang++ is not installed, and the fuzz targets need it."
fi

# The release package, built from two fresh clones of the last commit in two
# directories, must come out byte-identical.
bash scripts/release.sh --check
