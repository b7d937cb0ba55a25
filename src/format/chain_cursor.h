// SPDX-License-Identifier: MIT
// The stream layout and its reader: links, the segments they enter, and the
// chain cursor, which reads a byte stream over linked segments.
#pragma once
#include <cstdint>

#include "base/image.h"
#include "format/reading.h"

// The block a nonzero link names: |n| - 1 for either sign. ~n is -n - 1
// without the overflow of negating INT32_MIN.
inline int32_t link_target(int32_t n)
{
    return n > 0 ? n - 1 : ~n;
}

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
