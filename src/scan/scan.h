// SPDX-License-Identifier: MIT
// The recognition of story headers among the unclaimed blocks.
#pragma once
#include <cstdint>

#include "format/entries.h"
#include "format/reading.h"
#include "shortcuts/shortcuts.h"
#include "stories/story_table.h"

// What the scan reads and fills: the document through its claims, the
// story storage, the shortcuts' engine (started over the same reading)
// and whether long lists take the shortcuts.
struct story_scan {
    image_reading &reading;
    story_storage &storage;
    shortcut_engine &engine;
    bool take_shortcuts;
};

// Reads the header that starts at block candidate: the dry run (recording
// false) changes nothing; the recording pass claims, records and tags.
// true when every read and test passes, false at the first that does not.
// A recording pass that cannot grow its story ends with false and the
// storage failed.
bool parse_story(const story_scan &scan, int32_t candidate, bool recording);

// Tries every unclaimed block, in ascending order, as the start of a story.
// false when the stories or the shortcuts ran out of memory, which ends
// the run with the "realloc" report.
bool scan_stories(const story_scan &scan);
