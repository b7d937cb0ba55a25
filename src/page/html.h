// SPDX-License-Identifier: MIT
// The HTML 3.2 page writer.
#pragma once
#include <csignal>
#include <cstddef>
#include <cstdint>

#include "stories/story_table.h"

// Takes the page's pieces in order, then a piece of length 0 at its end; 0
// when it took them. The public interface's sink has this form.
using page_sink = int (*)(void *user, const void *bytes, size_t length);

// The page is assembled in a block of the run and handed to the sink 64 KiB
// at a time, instead of a byte at a time. A step of the writer, taken while
// fewer than 64 KiB are used, takes at most 64 bytes, each of which becomes
// at most 5 (a form is stored as 8, a stretch of plain bytes copied 32 at a
// time, the last copy of a step reaching 31 bytes past its end),
// so it writes no further than page_step_reach bytes past where it starts;
// the block has that room beyond.
constexpr size_t page_block_bytes = size_t{64} << 10;
constexpr size_t page_step_reach = 64 * 5 + 32;

constexpr size_t page_block_room = page_block_bytes + page_step_reach;

// The block's bytes are an allocation of page_block_room bytes of their
// own, which nothing clears: a page of a few KiB touches a few of its
// pages only.
struct page_block {
    char *bytes;
    size_t used;
};

// How a page ended: whole, stopped by a sink that refused a piece, or
// stopped because pages of the image were lost (*pages_lost became
// nonzero), before any piece read from them was handed over.
enum page_outcome { page_written, page_refused, page_lost };

// Writes the page frame and every story of storage's table, in order, to
// sink. pages_lost may be null.
page_outcome write_html(page_block &block, const story_storage &storage, const volatile sig_atomic_t *pages_lost,
                        page_sink sink, void *user);
