# Thin front for CMake: make, make check, make demo, make clean.
BUILD ?= build
CMAKE_GENERATOR := $(shell command -v ninja >/dev/null 2>&1 && echo Ninja || echo "Unix Makefiles")
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
CMAKE_ARGS ?=

.PHONY: all configure check demo clean bench-hostile

all: configure
	cmake --build $(BUILD) -j $(JOBS)

configure:
	@if [ ! -f $(BUILD)/CMakeCache.txt ] || [ -n "$(CMAKE_ARGS)" ]; then \
	  cmake -S . -B $(BUILD) -G "$(CMAKE_GENERATOR)" -DCMAKE_BUILD_TYPE=Release $(CMAKE_ARGS); fi

check: all
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

demo: all
	$(BUILD)/xpstories -v4 examples/harbour.v4.xpb

clean:
	rm -rf $(BUILD)

# Hostile documents at doubling sizes, for this converter and for the one
# whose dry run reads every record.
bench-hostile: all
	mkdir -p $(BUILD)/hostile
	$(BUILD)/hostile_bench $(BUILD)/xpstories $(BUILD)/hostile 64 10
	@echo "== reading every record"
	$(BUILD)/hostile_bench $(BUILD)/xpstories_plain $(BUILD)/hostile 4 10
