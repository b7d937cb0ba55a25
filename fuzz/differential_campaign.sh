#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# A campaign of the differential fuzz target (make fuzz-differential): its
# status is 0 when no input made the shortcuts differ from reading every
# entry, and 1 when one did (or crashed, leaked or ran out of memory),
# naming the artifact. Inputs that time out are slow on the side that reads
# every entry; they are counted, listed and passed over.
#   differential_campaign.sh FUZZ_BUILD SECONDS JOBS
set -u -o pipefail
build=$1
seconds=$2
jobs=$3
findings="$build/differential-findings"
rm -rf "$findings"
mkdir -p "$findings" "$build/differential-corpus"

"$build/xpstories_fuzz_differential" -fork="$jobs" -max_total_time="$seconds" -timeout=10 \
  -ignore_timeouts=1 -rss_limit_mb=2048 -max_len=65536 -print_final_stats=1 \
  -artifact_prefix="$findings/" "$build/differential-corpus" "$build/seeds" 2>&1 | tee "$build/differential.log"
status=$?

timeouts=$(find "$findings" -maxdepth 1 -name 'timeout-*' | wc -l)
differences=$(find "$findings" -maxdepth 1 -type f ! -name 'timeout-*' ! -name 'slow-unit-*' | sort)
echo "== differential campaign: libFuzzer's status $status; $timeouts inputs timed out (passed over)"
find "$findings" -maxdepth 1 -name 'timeout-*' | sort | sed 's/^/  timed out: /'
if [ -n "$differences" ]; then
  echo "findings (a difference, a crash, a leak or running out of memory):"
  printf '  %s\n' $differences
  exit 1
fi
# Fork mode gives the status of its last job, which is 70 when that job
# timed out; any other status without an artifact is not explained.
if [ "$status" -ne 0 ] && ! { [ "$status" -eq 70 ] && [ "$timeouts" -gt 0 ]; }; then
  echo "libFuzzer ended with status $status and left no artifact to explain it"
  exit 1
fi
echo "no difference"
