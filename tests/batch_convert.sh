#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Runs README.md's recipes for converting a whole tree with GNU parallel on
# a generated archive of 312 documents: the conversion, interrupted and
# resumed; the job log, the messages and the lists it leaves; then the
# pages that hold no story, converted again with the other version.
# Exit 77 (skipped) when GNU parallel is not installed.
#   batch_convert.sh XPSTORIES MAKE_ARCHIVE README
set -u
xpstories=$1
make_archive=$2
readme=$3
. "$(dirname "$0")/batch_lib.sh"

need_gnu_parallel
make_temp
generate_archive
mkdir "$tmp/work" && cp -r "$tmp/generated/archive" "$tmp/work/" && cd "$tmp/work" || exit 1

run_recipe list
documents=$(wc -l < docs.txt)
check "docs.txt lists the 312 documents" [ "$documents" -eq 312 ]
expected_commands docs.txt > "$tmp/commands"

# The interruption: parallel stops once 100 jobs are done and kills those
# still running, as it does on Ctrl-C. Jobs it kills are not logged, nor
# are those done whose output --keep-order still held back behind them.
PARALLEL="$PARALLEL --halt now,done=100" run_recipe convert 2> "$tmp/first-run.err"
cp jobs.log "$tmp/first-run.log"
first_jobs=$(($(wc -l < jobs.log) - 1))
check "the first run stopped part way ($first_jobs jobs logged)" [ "$first_jobs" -lt "$documents" ]

run_recipe convert 2> "$tmp/bar"
status=$?
check "parallel's status is the number of failed jobs ($status)" [ "$status" -eq "$(wc -l < "$expected/failed.txt")" ]
check "the progress bar reached 100%" grep -q '100% ' "$tmp/bar"

# The job log after the resumed run: the first run's entries as they were,
# then one entry for each job that failed in the first run or did not run in it.
check_joblog_entries jobs.log "$tmp/commands" ':'
check "the first run's entries are kept" cmp -s "$tmp/first-run.log" <(head -n $((first_jobs + 1)) jobs.log)
awk -F'\t' -v n="$documents" 'FNR > 1 { done[$1] = $7 == 0 }
  END { for (i = 1; i <= n; i++) if (!done[i]) print i }' "$tmp/first-run.log" > "$tmp/want-resumed"
tail -n +$((first_jobs + 2)) jobs.log | cut -f1 | sort -n > "$tmp/resumed"
same "the resumed run ran the failed and the remaining jobs, once each" "$tmp/resumed" "$tmp/want-resumed"
check_last_statuses jobs.log "$expected/failed.txt"

run_recipe outcome
same "failed.txt" failed.txt "$expected/failed.txt"
expected_outcome "$expected/failed.txt" > "$tmp/want-outcome"
same "outcome.txt" outcome.txt "$tmp/want-outcome"
same "messages.txt" messages.txt "$expected/messages.txt"
awk -F'\t' '$1 == "0" { print $2 }' outcome.txt > "$tmp/converted"
check_pages "$tmp/converted" -v4
check_no_pages failed.txt

# The pages that hold no story: the version 3 documents and the one with
# no text. Those of version 3 get their stories; the other keeps none.
run_recipe storyless 2> "$tmp/bar-v3"
same "storyless.txt" storyless.txt "$expected/storyless.txt"
same "no-story.txt" no-story.txt "$expected/no-story.txt"
check "messages-v3.txt is empty" [ ! -s messages-v3.txt ]
check "jobs-v3.log has one entry per document" [ "$(wc -l < jobs-v3.log)" -eq $(($(wc -l < storyless.txt) + 1)) ]
# The second conversion runs the first one's command with -v3.
expected_commands storyless.txt | sed 's/^xpstories -v4 /xpstories -v3 /' > "$tmp/commands-v3"
check_joblog_entries jobs-v3.log "$tmp/commands-v3" ':'
check "every job of jobs-v3.log converted its document" [ -z "$(tail -n +2 jobs-v3.log | cut -f7 | grep -v -x 0)" ]
check_pages storyless.txt -v3
check_story_counts "$expected/stories.txt"

echo "== jobs-v3.log"
cat jobs-v3.log
echo "== jobs.log, its first entries and the last"
head -4 jobs.log
tail -1 jobs.log
finish
