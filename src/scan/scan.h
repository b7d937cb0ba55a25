// SPDX-License-Identifier: MIT
// The recognition of story headers among the unclaimed blocks.
#pragma once
#include <cstdint>

#include "format/blocks.h"
#include "format/entries.h"
#include "shortcuts/shortcuts.h"
#include "stories/story_table.h"

// Reads the header that starts at block candidate: record 0 is the dry run,
// which changes nothing; record 1 claims, records and tags. 1 when every
// read and test passes, 0 at the first that does not.
// A recording pass that cannot grow its story ends with 0 and the run's
// storage failed.
int parse_story(run &r, int32_t candidate, int record);

// Tries every unclaimed block, in ascending order, as the start of a story.
// false when the stories or the shortcuts ran out of memory, which ends
// the run with the "realloc" report.
bool scan_stories(run &r);
