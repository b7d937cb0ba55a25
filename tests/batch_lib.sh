# SPDX-License-Identifier: MIT
# What the batch-recipe tests share: running a recipe exactly as README.md
# prints it, a private temporary folder for everything they write, the
# generated archive, and checks that count towards one closing line.
# Sourced by batch_convert.sh and batch_over_ssh.sh, which set xpstories,
# make_archive and readme first.

passed=0
failed=0

pass() { passed=$((passed + 1)); }
fail() { failed=$((failed + 1)); echo "FAIL: $*"; }

# check WHAT COMMAND...: one check, passed when the command succeeds.
check() {
  local what=$1
  shift
  if "$@"; then pass; else fail "$what"; fi
}

# same WHAT GOT WANT: the two files are equal, else their difference is shown.
same() {
  if cmp -s "$2" "$3"; then
    pass
  else
    fail "$1"
    diff "$3" "$2" | head -20
  fi
}

finish() {
  echo "$passed passed, $failed failed"
  [ "$failed" -eq 0 ] || { explain_failure; return 1; }
}

# What a test prints besides its checks when one failed; a test that runs
# services of its own shows their logs.
explain_failure() { :; }

skip() {
  echo "$*: skipped"
  exit 77
}

# Debian also has a "parallel" from moreutils, which takes other options.
need_gnu_parallel() {
  parallel --version 2>/dev/null | grep -q '^GNU parallel' ||
    skip "GNU parallel is not installed (Debian package parallel)"
}

# The lines of the indented block that follows "<!-- recipe: NAME -->" in README.md.
recipe() {
  awk -v marker="<!-- recipe: $1 -->" '
    $0 == marker { on = 1; next }
    on && /^    / { sub(/^    /, ""); print; started = 1; next }
    on && started { exit }' "$readme"
}

# run_recipe NAME: runs it with bash in the current folder; its status is returned.
run_recipe() {
  local text
  text=$(recipe "$1")
  if [ -z "$text" ]; then
    fail "README.md has no recipe named $1"
    finish
    exit 1
  fi
  bash -c "$text"
}

absolute() { echo "$(cd "$(dirname "$1")" && pwd)/$(basename "$1")"; }

# Everything a test writes goes below $tmp, parallel's own files and the
# ssh client's included: HOME and TMPDIR point into it.
make_temp() {
  xpstories=$(absolute "$xpstories")
  make_archive=$(absolute "$make_archive")
  readme=$(absolute "$readme")
  tmp=$(mktemp -d) || exit 1
  trap 'stop_services; rm -rf "$tmp"' EXIT
  trap 'exit 1' HUP INT PIPE TERM
  mkdir "$tmp/home" "$tmp/tmp"
  export HOME="$tmp/home" TMPDIR="$tmp/tmp" LC_ALL=C
  # The recipes call xpstories by name.
  PATH="$(dirname "$xpstories"):$PATH"
  export PATH
  # Four jobs at a time rather than one per core: the machines that run the
  # tests are shared.
  export PARALLEL=-j4
}

stop_services() { :; }

# Writes the archive and its expected lists to $tmp/generated.
generate_archive() {
  mkdir "$tmp/generated" && "$make_archive" "$tmp/generated" || { echo "make_archive failed"; exit 1; }
  expected="$tmp/generated/expected"
}

# expected_commands LIST: the command parallel runs for each line of LIST,
# in order, as the convert recipe builds it, from a dry run of the recipe
# in a folder of its own.
expected_commands() {
  local dry
  dry=$(mktemp -d "$tmp/dry-run.XXXXXX") && cp "$1" "$dry/docs.txt" &&
    (cd "$dry" && PARALLEL=--dry-run run_recipe convert 2>/dev/null)
  cut -f2- "$dry/messages.txt"
}

# outcome.txt as it must be: 1 and the name for each document of the
# expected failures, 0 and the name for every other one.
expected_outcome() {
  awk 'NR == FNR { bad[$0] = 1; next } { print (($0 in bad) ? 1 : 0) "\t" $0 }' "$1" docs.txt
}

# check_pages LIST OPTION: the page beside each document of LIST is the one
# xpstories writes for it on its own.
check_pages() {
  local doc differ=0
  while IFS= read -r doc; do
    if ! xpstories "$2" "$doc" 2>/dev/null | cmp -s - "${doc%.xpb}.html"; then
      [ "$differ" -lt 5 ] && echo "page of $doc differs from its conversion with $2"
      differ=$((differ + 1))
    fi
  done < "$1"
  check "pages of $1 ($differ differ)" [ "$differ" -eq 0 ]
}

# check_no_pages LIST: no document of LIST has a page.
check_no_pages() {
  local doc found=0
  while IFS= read -r doc; do
    [ ! -e "${doc%.xpb}.html" ] || { echo "page left for $doc"; found=$((found + 1)); }
  done < "$1"
  check "no pages for the documents of $1" [ "$found" -eq 0 ]
}

# check_story_counts FILE: each page holds as many stories, lines <hr>, as
# FILE (a count, a tab and a document on each line) says.
check_story_counts() {
  local count doc wrong=0
  while IFS="$(printf '\t')" read -r count doc; do
    if [ "$(grep -c -x -F '<hr>' "${doc%.xpb}.html" 2>/dev/null)" != "$count" ]; then
      [ "$wrong" -lt 5 ] && echo "page of $doc does not hold $count stories"
      wrong=$((wrong + 1))
    fi
  done < "$1"
  check "story counts of $1 ($wrong wrong)" [ "$wrong" -eq 0 ]
}

# check_joblog_entries LOG COMMANDS HOSTS: every entry after the header ran
# on one of HOSTS (a pattern), ended with no signal and ran the command that
# the dry run gives for its job number.
check_joblog_entries() {
  local header
  header=$(printf 'Seq\tHost\tStarttime\tJobRuntime\tSend\tReceive\tExitval\tSignal\tCommand')
  check "$1 starts with its header" [ "$(head -1 "$1")" = "$header" ]
  awk -F'\t' -v hosts="^($3)\$" '
    NR == FNR { command[FNR] = $0; next }
    FNR == 1 { next }
    $2 !~ hosts { print "job " $1 " ran on " $2 }
    $8 != 0 { print "job " $1 " ended by signal " $8 }
    $9 != command[$1] { print "job " $1 " ran " $9 }' "$2" "$1" > "$tmp/joblog-faults"
  check "hosts, signals and commands of $1" [ ! -s "$tmp/joblog-faults" ]
  head -5 "$tmp/joblog-faults"
}

# check_last_statuses LOG FAILED: the last entry of the job of each line of
# docs.txt has status 1 for the documents of FAILED and 0 for the others.
check_last_statuses() {
  awk -F'\t' 'FNR > 1 { last[$1] = $7 } END { for (i in last) print i "\t" last[i] }' "$1" | sort -n |
    cut -f2 > "$tmp/last-statuses"
  expected_outcome "$2" | cut -f1 > "$tmp/want-statuses"
  same "last exit status of every job in $1" "$tmp/last-statuses" "$tmp/want-statuses"
}
