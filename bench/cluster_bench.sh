#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Times the batch tests' generated archive, copied COPIES times, converted
# by README.md's GNU parallel recipe and by examples/dask_convert.py on a
# Dask cluster on 127.0.0.1, each with WORKERS workers of one thread; then
# the cost of one document converted by a process of the program against
# one converted by the Python module in a running interpreter.
# Needs hyperfine, GNU parallel and python3-distributed, in the Python
# that PYTHON names (the system's by default).
#   bench/cluster_bench.sh BUILD [COPIES] [WORKERS]
set -euo pipefail
build=$(cd "$1" && pwd)
copies=${2:-10}
workers=${3:-4}
python=${PYTHON:-/usr/bin/python3}
source_tree=$(cd "$(dirname "$0")/.." && pwd)
tmp=$(mktemp -d)
pids=()
# The workers first, then the scheduler, whose going would leave them
# trying to reach it; each asked, then killed after 10 s.
stop() {
  local pid n
  for ((n = ${#pids[@]} - 1; n >= 0; n--)); do
    pid=${pids[n]}
    kill "$pid" 2>/dev/null || continue
    for _ in $(seq 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$tmp"
}
trap stop EXIT
export PATH="$build:$PATH" HOME="$tmp" PYTHONPATH="$source_tree/python" \
  XPSTORIES_LIBRARY="$build/libxpstories.so.0"

mkdir "$tmp/generated" "$tmp/work"
"$build/tests/make_archive" "$tmp/generated"
for n in $(seq "$copies"); do cp -r "$tmp/generated/archive" "$tmp/work/archive-$n"; done
cd "$tmp/work"
find . -type f -name '*.xpb' | sed 's|^\./||' | sort > docs.txt
echo "$(wc -l < docs.txt) documents, $workers workers"

dask scheduler --host 127.0.0.1 --port 0 --no-dashboard --scheduler-file "$tmp/scheduler.json" \
  > "$tmp/scheduler.log" 2>&1 &
pids+=($!)
while [ ! -s "$tmp/scheduler.json" ]; do sleep 0.1; done
address=$("$python" -c 'import json, sys; print(json.load(open(sys.argv[1]))["address"])' "$tmp/scheduler.json")
for n in $(seq "$workers"); do
  dask worker "$address" --host 127.0.0.1 --nthreads 1 --no-nanny --no-dashboard \
    --local-directory "$tmp/worker-$n" > "$tmp/worker-$n.log" 2>&1 &
  pids+=($!)
done
"$python" -c 'import sys; from distributed import Client
Client(sys.argv[1]).wait_for_workers(int(sys.argv[2]), timeout=60)' "$address" "$workers"

# Both end with status 1 (the archive's failing documents), hence -i.
hyperfine -i --runs 5 --prepare 'find . -name "*.html" -delete; rm -rf pages jobs.log status.jsonl' \
  "parallel -j $workers --bar --joblog jobs.log --resume-failed --tag --keep-order -a docs.txt \
    'xpstories -v4 {} 2>&1 > {.}.html || { rm -f {.}.html; false; }' > messages.txt" \
  "$python $source_tree/examples/dask_convert.py --scheduler $address --output pages --list docs.txt"

# One document at a time: a process of the program each, against the
# module's convert in one interpreter; the archive's first copy.
grep '^archive-1/' docs.txt > one-copy.txt
count=$(wc -l < one-copy.txt)
hyperfine -i --runs 5 --export-json program.json \
  'while IFS= read -r f; do xpstories -v4 "$f"; done < one-copy.txt > /dev/null 2>&1'
"$python" - "$count" <<'EOF'
import json, sys
runs = json.load(open("program.json"))["results"][0]
print("program: %.1f us a document (a process each)" % (runs["mean"] / int(sys.argv[1]) * 1e6))
EOF
"$python" - <<'EOF'
import time, xpstories
names = open("one-copy.txt").read().splitlines()
started = time.perf_counter()
for _ in range(5):
    for name in names:
        try:
            xpstories.convert(name, 4)
        except xpstories.Error:
            pass
took = (time.perf_counter() - started) / 5
print("module: %.1f us a document (convert in one interpreter, mean of 5 rounds)" % (took / len(names) * 1e6))
EOF
