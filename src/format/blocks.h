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

// Who hears of claims made one at a time: claimed(user, k) after block k
// is newly claimed by claim_block. Off (claimed null) until the shortcuts'
// engine, which keeps a log of recent claims, installs itself; the main
// chain's blocks, marked with mark_blocks before any story is read, are
// not handed on.
struct claim_hook {
    void (*claimed)(void *user, int32_t block);
    void *user;
};

// What a run knows of which blocks are taken: block_map, one byte per
// block, 1 once claimed (entries only ever go from 0 to 1); while
// claim_on_entry holds, the stream reader claims the first block of every
// segment it enters; and the hook that hears of each claim.
struct block_claims {
    unsigned char *block_map;
    bool claim_on_entry;
    claim_hook hook;
};

inline bool block_claimed(const block_claims &c, int32_t k) { return c.block_map[k] != 0; }

// A block is claimed at most once, so the hook hears of it at most once.
inline void claim_block(block_claims &c, int32_t k)
{
    if (c.block_map[k] != 0)
        return;
    c.block_map[k] = 1;
    if (c.hook.claimed != nullptr)
        c.hook.claimed(c.hook.user, k);
}
void mark_blocks(block_claims &c, int32_t first, int32_t count);

// Installs hook (or, with claimed null, takes the hook out).
void set_claim_hook(block_claims &c, claim_hook hook);

// What reading the document needs: the image, its block count, the
// format version (3 or 4) and the claims. The run record holds it; the
// main chain walk, the stream reader, the header reader and the shortcuts
// read through it.
struct image_reading {
    doc_image image;
    int32_t block_count;
    int32_t format_version;
    block_claims claims;
};

// The block a nonzero link names: |n| - 1 for either sign. ~n is -n - 1
// without the overflow of negating INT32_MIN.
inline int32_t link_target(int32_t n) { return n > 0 ? n - 1 : ~n; }

// Claims blocks 0 and 1 and every block of the main chain. false for a
// chain that leaves the document, has a segment length below 1 or repeats
// a segment, which the run reports as "bad xpress file\n".
bool walk_main_chain(image_reading &reading);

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
bool link_entry(const image_reading &reading, int64_t link_position, segment_entry &entry);

// A byte stream over linked segments. While data_left > 0, position is the
// next data byte; at 0 it is the first byte of the current segment's link.
struct chain_cursor {
    int64_t position;
    int32_t data_left;
};

// One step: consumes a data byte, or follows the link when the data is used
// up. 0 on success, -1 on failure (end of image, zero link, a target past
// the last block or claimed, or a multi-block length below 1).
int cursor_step(image_reading &reading, chain_cursor &cursor);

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
int32_t cursor_read32(image_reading &reading, chain_cursor &cursor, int32_t &status);
int32_t cursor_read16(image_reading &reading, chain_cursor &cursor, int32_t &status);
