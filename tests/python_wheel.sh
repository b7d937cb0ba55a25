#!/bin/sh
# SPDX-License-Identifier: MIT
# Builds the Python module's wheel as pip does, offline and with no build
# isolation, installs it in a fresh virtual environment that sees no other
# package, and converts the example there: the library it carries must
# give the program's page, with no library installed and no variable set.
# The wheel built twice has the same bytes. Exit 77 (skipped) when pip or
# venv is missing.
#   python_wheel.sh PYTHON SOURCE_TREE
set -u
python=$1
tree=$2
"$python" -m pip --version >/dev/null 2>&1 || { echo "pip is not installed (Debian package python3-pip): skipped"; exit 77; }
work=$(mktemp -d) || exit 1
trap 'rm -rf "$work"' EXIT
trap 'exit 1' HUP INT PIPE TERM
export HOME="$work" TMPDIR="$work"
unset XPSTORIES_LIBRARY
jobs=${CMAKE_BUILD_PARALLEL_LEVEL:-4}
for n in 1 2; do
  CMAKE_BUILD_PARALLEL_LEVEL=$jobs "$python" -m pip wheel -q --no-build-isolation --no-index --no-deps \
    -w "$work/wheels-$n" "$tree/python" || { echo "FAIL: pip wheel"; exit 1; }
done
passed=0
failed=0
wheel=$(ls "$work"/wheels-1/xpstories-*.whl)
if cmp -s "$wheel" "$work/wheels-2/$(basename "$wheel")"; then passed=$((passed + 1)); else
  echo "FAIL: the wheel built twice differs"; failed=$((failed + 1)); fi
"$python" -m venv "$work/venv" >/dev/null 2>&1 ||
  { echo "a virtual environment cannot be made (Debian package python3-venv): skipped"; exit 77; }
"$work/venv/bin/python" -m pip install -q --no-index "$wheel" || { echo "FAIL: the wheel does not install"; exit 1; }
if (cd "$work" && "$work/venv/bin/python" -c 'import sys, xpstories
sys.stdout.buffer.write(xpstories.convert(sys.argv[1], 4))' "$tree/examples/harbour.v4.xpb") |
  cmp -s - "$tree/examples/harbour.html"; then passed=$((passed + 1)); else
  echo "FAIL: the installed module does not give the example's page"; failed=$((failed + 1)); fi
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
