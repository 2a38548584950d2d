#!/usr/bin/env bash
# Runs one fuzz target for a bounded time on a fresh corpus grown from its
# seeds. Any finding (a sanitizer report, a failed check, a leak, an exit, a
# hang) ends the run with a nonzero status and leaves the input in FINDINGS.
#   run_fuzz.sh TARGET SEEDS SECONDS FINDINGS
set -euo pipefail
target=$1 seeds=$2 seconds=$3 findings=$4
corpus=$(mktemp -d "${TMPDIR:-/tmp}/vmr-fuzz-corpus.XXXXXX")
trap 'rm -rf "$corpus"' EXIT
mkdir -p "$findings"
# No input is more than a few kilobytes, and nothing may take memory for
# sizes its file cannot hold, so any one allocation above 64 MB is a finding.
"$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -malloc_limit_mb=64 -print_final_stats=1 \
  -artifact_prefix="$findings/" "$corpus" "$seeds"
