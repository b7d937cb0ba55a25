# SPDX-License-Identifier: MIT
# Thin front for CMake: make, make check, make demo, make clean, make package.
BUILD ?= build
CMAKE_GENERATOR := $(shell command -v ninja >/dev/null 2>&1 && echo Ninja || echo "Unix Makefiles")
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
CMAKE_ARGS ?=

.PHONY: all configure check demo clean install package bench bench-tools bench-hostile bench-limits fuzz fuzz-run fuzz-api-run \
  fuzz-differential mutation-check work-counts

all: configure
	cmake --build $(BUILD) -j $(JOBS)

CONFIGURE = if [ ! -f $(BUILD)/CMakeCache.txt ] || [ -n "$(CMAKE_ARGS)" ]; then \
  cmake -S . -B $(BUILD) -G "$(CMAKE_GENERATOR)" -DCMAKE_BUILD_TYPE=Release $(CMAKE_ARGS); fi

configure:
	@$(CONFIGURE)

# After the summary, why each skipped test was skipped: the line ending in
# ": skipped" that it wrote.
check: all
	@cd $(BUILD) && { ctest --output-on-failure -j $(JOBS); status=$$?; \
	  awk '/^[0-9]+\/[0-9]+ Test: / { name = $$3 } \
	    /: skipped$$/ { if (!n++) print "Why tests were skipped:"; print "  " name ": " $$0 }' \
	    Testing/Temporary/LastTest.log; exit $$status; }

# Only the page goes to standard output, so that make demo > page.html
# gives the page; the build only needs what the converter needs.
demo:
	@{ $(CONFIGURE); } >&2
	@cmake --build $(BUILD) -j $(JOBS) --target xpstories >&2
	@$(BUILD)/xpstories -v4 examples/harbour.v4.xpb

# make install PREFIX=/usr/local [DESTDIR=/tmp/stage]
PREFIX ?= /usr/local
# The library, its header, pkg-config file and manual, and the converter;
# the Python module installs with pip (python/README.md). Run ldconfig after
# an install outside a package.
install: all
	for c in runtime development program; do \
	  DESTDIR="$(DESTDIR)" cmake --install $(BUILD) --prefix "$(PREFIX)" --component $$c || exit 1; done

# The Debian packages of the library, its development files, the converter
# and the Python module, in $(BUILD)/. Their dates are the last commit's, so
# that packaging a commit again gives the same bytes; outside a git checkout
# they are those of the build.
SOURCE_DATE_EPOCH ?= $(shell git log -1 --format=%ct 2>/dev/null)
package: all
	cd $(BUILD) && $(if $(SOURCE_DATE_EPOCH),SOURCE_DATE_EPOCH=$(SOURCE_DATE_EPOCH)) cpack

clean:
	rm -rf $(BUILD)

# Hostile documents at doubling sizes, for this converter and for the one
# whose dry run reads every record.
# The benchmark tools are built only when asked for.
bench-tools:
	cmake -S . -B $(BUILD) -G "$(CMAKE_GENERATOR)" -DCMAKE_BUILD_TYPE=Release -DXPSTORIES_BENCH=ON $(CMAKE_ARGS) >&2
	cmake --build $(BUILD) -j $(JOBS) >&2

bench-hostile: bench-tools
	mkdir -p $(BUILD)/hostile
	$(BUILD)/hostile_bench $(BUILD)/xpstories $(BUILD)/hostile 64 10
	@echo "== reading every record"
	$(BUILD)/hostile_bench $(BUILD)/xpstories_plain $(BUILD)/hostile 4 10

# Every hostile family at 1 and 8 MiB under each address-space limit from
# the document's size plus 16 MiB up, a MiB apart, then from the document's
# size up, 256 KiB apart: the page, or a memory report, within twice the
# time with no limit plus 0.2 s. LIMIT_JOBS runs at once.
LIMIT_JOBS ?= 4
bench-limits: bench-tools
	mkdir -p $(BUILD)/limits
	$(BUILD)/limits_sweep $(BUILD)/xpstories $(BUILD)/limits $(LIMIT_JOBS)
	$(BUILD)/limits_sweep $(BUILD)/xpstories $(BUILD)/limits $(LIMIT_JOBS) all 1024,8192 0 256

# Records the work-count guard's figures (bench/work_counts.txt) from this
# build. Run it on purpose, after a change that is meant to cost more work
# (or less), and commit the file with the change; the test
# work_counts_within_the_recorded_figures checks them.
work-counts: all
	sh $(BUILD)/work_counts.sh record

# libFuzzer target and its seed corpus, in build-fuzz/ (clang).
FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 60
FUZZ_JOBS ?= $(JOBS)
fuzz:
	@test -f $(FUZZ_BUILD)/CMakeCache.txt || cmake -S . -B $(FUZZ_BUILD) -G "$(CMAKE_GENERATOR)" \
	  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang -DXPSTORIES_FUZZ=ON \
	  -DXPSTORIES_TESTS=OFF
	cmake --build $(FUZZ_BUILD) -j $(JOBS) --target xpstories_fuzz xpstories_fuzz_differential xpstories_fuzz_api \
	  make_corpus
	rm -rf $(FUZZ_BUILD)/seeds && mkdir -p $(FUZZ_BUILD)/seeds $(FUZZ_BUILD)/corpus $(FUZZ_BUILD)/findings
	$(FUZZ_BUILD)/make_corpus examples $(FUZZ_BUILD)/seeds

# A campaign of FUZZ_SECONDS on FUZZ_JOBS cores; fails on any finding.
fuzz-run: fuzz
	$(FUZZ_BUILD)/xpstories_fuzz -fork=$(FUZZ_JOBS) -max_total_time=$(FUZZ_SECONDS) -timeout=2 \
	  -rss_limit_mb=2048 -max_len=1048576 -artifact_prefix=$(FUZZ_BUILD)/findings/ \
	  $(FUZZ_BUILD)/corpus $(FUZZ_BUILD)/seeds
	@# Slow units are only reported; crashes, leaks, timeouts and running out of memory fail.
	@test -z "$$(ls $(FUZZ_BUILD)/findings | grep -v '^slow-unit-')" || { echo "findings in $(FUZZ_BUILD)/findings"; exit 1; }

# Random sequences of calls on the public interface for FUZZ_SECONDS on
# FUZZ_JOBS cores, from an empty corpus of its own; fails on any finding.
fuzz-api-run: fuzz
	mkdir -p $(FUZZ_BUILD)/api-corpus $(FUZZ_BUILD)/api-findings
	$(FUZZ_BUILD)/xpstories_fuzz_api -fork=$(FUZZ_JOBS) -max_total_time=$(FUZZ_SECONDS) -timeout=5 \
	  -rss_limit_mb=2048 -max_len=65536 -artifact_prefix=$(FUZZ_BUILD)/api-findings/ $(FUZZ_BUILD)/api-corpus
	@test -z "$$(ls $(FUZZ_BUILD)/api-findings | grep -v '^slow-unit-')" || { echo "findings in $(FUZZ_BUILD)/api-findings"; exit 1; }

# The realistic 512 MiB document, 400 of 32 KiB and the amplify documents
# against cat, the load and mapped-file floors and strings | iconv; with
# OLD_XPSTORIES=path, the document of one story of 2^31 - 1 characters
# against that converter too.
# Then every hostile family and the realistic document at FAMILY_MIB,
# against the plain converter and the one of commit AGAINST (by default
# the last release tag), built from git archive in $(BUILD)/against-REV.
OLD_XPSTORIES ?=
AGAINST ?=
FAMILY_MIB ?= 64
bench: bench-tools
	@if [ -x $(BUILD)/micro_bench ]; then $(BUILD)/micro_bench; \
	  else echo "micro-benchmarks skipped: they need libbenchmark-dev"; fi
	python3 bench/bench.py $(BUILD) --idle 10 $(if $(OLD_XPSTORIES),--old $(OLD_XPSTORIES)) 512
	python3 bench/families.py $(BUILD) --mib $(FAMILY_MIB) --jobs $(JOBS) $(if $(AGAINST),--against $(AGAINST))

# The dry run's shortcuts against reading every entry, on the fuzzer's
# inputs, with every answer of the shortcuts checked on the spot; stops at
# the first difference. Inputs that time out (the reading of every entry
# can take hours) are counted and passed over; the status is 0 unless a
# difference, a crash, a leak or running out of memory was found. The
# campaign's findings go to $(FUZZ_BUILD)/differential-findings, emptied
# at its start.
fuzz-differential: fuzz
	bash fuzz/differential_campaign.sh $(FUZZ_BUILD) $(FUZZ_SECONDS) $(FUZZ_JOBS)

# Breaks the shortcuts one edit at a time in a copy of the tree, runs the
# tests that compare them with reading every entry, and prints which
# breakages they catch (tests/README.md holds the table).
mutation-check:
	python3 tests/mutate_shortcuts.py --build $(BUILD)/mutation --jobs $(JOBS)
