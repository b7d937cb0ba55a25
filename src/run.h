// SPDX-License-Identifier: MIT
// The one way into a conversion, for the program and for the harnesses
// that convert documents in-process: the run-wide values set up, the
// stages run in their order, and everything a run holds let go again.
#pragma once
#include <cstdint>

#include "blocks.h"

// Fixes the format version (3 or 4) and allocates an all-zero block map
// for image, after letting go of any earlier run. The story storage limit
// is a quarter of the machine's memory; a harness may lower it after.
// false after the "calloc" report when the map cannot be had.
bool start_run(const doc_image &image, int32_t version);

// Claims the header and the main chain and scans the stories, which the
// story table then holds. A stage that cannot go on has reported why and
// ended the run through end_run.
void find_stories(const doc_image &image);

// Claims the header and the main chain, scans the stories and writes the
// page: the exit status, 0 when the page was written. A stage that cannot
// go on has reported why and ended the process through end_run.
int convert(const doc_image &image);

// Lets go of the block map, the stories and what the scan remembered. The
// program itself never needs to: the process ends.
void finish_run();
