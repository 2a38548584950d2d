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

ctest --preset default -j "$jobs"
# The Windows build's unit tests and the end-to-end suite, under Wine. Now
# and then Wine fails one start of a program (the stand-in tools and phone
# included): about one Windows run in two or three met one, each time in a
# different test. So a failed Windows test runs once more; the native suite
# never does.
ctest --preset windows -j "$jobs" --repeat until-pass:2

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
# directories, must come out byte-identical (9 s on two cores here).
bash scripts/release.sh --check
