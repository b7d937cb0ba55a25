// SPDX-License-Identifier: MIT
// The block view of the document image: the block map, bounds-checked
// big-endian readers, the main chain walk and the chained stream reader.
#pragma once
#include <cstddef>
#include <cstdint>

#include "base/image.h"

// The only readers of document bytes. Each fails, rather than reading, when
// the field does not lie wholly inside the image; values are signed.
bool read_be32(const doc_image &image, int64_t position, int32_t *value);
bool read_be16(const doc_image &image, int64_t position, int32_t *value);
bool read_be32_at(const doc_image &image, int32_t block, int64_t offset, int32_t *value);
bool read_be16_at(const doc_image &image, int32_t block, int64_t offset, int32_t *value);

// The n bytes at position, or nullptr when they do not lie wholly inside the image.
const unsigned char *image_span(const doc_image &image, int64_t position, int64_t n);

// The 256 bytes of block k, which the caller has tested to be below the block count.
const unsigned char *block_bytes(const doc_image &image, int32_t k);

// Blocks claimed one at a time since the story scan's memory last read
// them, in claim order. Off (no array) until that memory is first used;
// its room is the block count, since a block is claimed at most once.
struct claim_log {
    int32_t *blocks;
    int32_t count;
    int32_t capacity;
};

// What a run knows of which blocks are taken: block_map, one byte per
// block, 1 once claimed (entries only ever go from 0 to 1); while
// claim_on_entry is 1, the stream reader claims the first block of every
// segment it enters; and the log of recent claims.
struct block_claims {
    unsigned char *block_map;
    int32_t claim_on_entry;
    claim_log recent_claims;
};

inline bool block_claimed(const block_claims &c, int32_t k) { return c.block_map[k] != 0; }
inline void claim_block(block_claims &c, int32_t k)
{
    if (c.block_map[k] != 0)
        return;
    c.block_map[k] = 1;
    if (c.recent_claims.count < c.recent_claims.capacity)
        c.recent_claims.blocks[c.recent_claims.count++] = k;
}
void mark_blocks(block_claims &c, int32_t first, int32_t count);

// The run record (run.h), which the stream reader reads the image, the
// block count and the claims from.
struct run;

// The block a nonzero link names: |n| - 1 for either sign. ~n is -n - 1
// without the overflow of negating INT32_MIN.
inline int32_t link_target(int32_t n) { return n > 0 ? n - 1 : ~n; }

// Claims blocks 0 and 1 and every block of the main chain. false for a
// chain that leaves the document, has a segment length below 1 or repeats
// a segment, which the run reports as "bad xpress file\n".
bool walk_main_chain(run &r);

// A segment as a stream enters it: its first block, its kind, its first
// data byte and how many data bytes it has (L * 256 - 6 for a multi-block
// segment of L blocks, 252 for a one-block one).
struct segment_entry {
    int32_t block;
    bool multi;
    int64_t data;
    int32_t data_length;
};

// The segment of that kind starting at block, which lies in the image;
// false for a multi-block segment whose length is below 1.
bool segment_at(const doc_image &image, int32_t block, bool multi, segment_entry &entry);

// The segment that the link at link_position enters; false when the link
// ends the chain or names no block of the document, or the segment's
// length is below 1. Whether its block is claimed is the caller's test.
bool link_entry(const run &r, int64_t link_position, segment_entry &entry);

// A byte stream over linked segments. While data_left > 0, position is the
// next data byte; at 0 it is the first byte of the current segment's link.
struct chain_cursor {
    int64_t position;
    int32_t data_left;
};

// One step: consumes a data byte, or follows the link when the data is used
// up. 0 on success, -1 on failure (end of image, zero link, a target past
// the last block or claimed, or a multi-block length below 1).
int cursor_step(run &r, chain_cursor &cursor);

// The next n stream bytes, when they lie wholly inside the current
// segment's data and the image: the cursor moves past them, and no link is
// followed, so nothing is claimed. nullptr otherwise, the cursor unmoved.
inline const unsigned char *cursor_take(const doc_image &image, chain_cursor &cursor, int32_t n)
{
    if (cursor.data_left < n || cursor.position < 0 || cursor.position > int64_t{image.size} - n)
        return nullptr;
    const unsigned char *at = image.bytes + cursor.position;
    cursor.position += n;
    cursor.data_left -= n;
    return at;
}

// The next 4 or 2 stream bytes as a signed big-endian value. status is 0 on
// success; -1 on failure, with the result 0. Links are followed only when
// another byte is needed.
int32_t cursor_read32(run &r, chain_cursor &cursor, int32_t &status);
int32_t cursor_read16(run &r, chain_cursor &cursor, int32_t &status);
