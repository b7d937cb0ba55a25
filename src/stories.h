// SPDX-License-Identifier: MIT
// The recognition of story headers among the unclaimed blocks.
#pragma once
#include <cstdint>

#include "blocks.h"
#include "entries.h"
#include "shortcuts.h"
#include "story_table.h"

// Reads the header that starts at block candidate: record 0 is the dry run,
// which changes nothing; record 1 claims, records and tags. 1 when every
// read and test passes, 0 at the first that does not.
int parse_story(const doc_image &image, int32_t block_count, int32_t candidate, int record);

// Tries every unclaimed block, in ascending order, as the start of a story.
void scan_stories(const doc_image &image);

// Forgets what the dry runs learnt of the document's chains, for test and
// fuzz harnesses that convert many documents in one process.
void reset_story_scan();
