// SPDX-License-Identifier: MIT
// The chain cursor: entering segments through links, claiming them while
// the recording pass reads, and reading fields across a segment's end.
#include "format/chain_cursor.h"

#include "format/block_claims.h"
#include "format/readers.h"
#include "format/readers_internal.h"

bool segment_at(const doc_image &image, int32_t block, bool multi, segment_entry &entry)
{
    int64_t first = int64_t{block} * block_size;
    int32_t length = 1;
    if (multi && (!read_be16(image, first, &length) || length <= 0))
        return false;
    entry = segment_entry{block, multi, first + (multi ? 2 : 0), multi ? length * block_size - 6 : single_segment_data};
    return true;
}

bool link_entry(const image_reading &reading, int64_t link_position, segment_entry &entry)
{
    int32_t n = 0;
    if (!read_be32(reading.image, link_position, &n) || n == 0)
        return false;
    int32_t b = link_target(n);
    return b < reading.block_count && segment_at(reading.image, b, n < 0, entry);
}

static int follow_link(image_reading &reading, chain_cursor &cursor)
{
    segment_entry next{0, false, 0, 0};
    if (!link_entry(reading, cursor.position, next) || block_claimed(reading.claims, next.block))
        return -1;
    cursor.position = next.data;
    cursor.data_left = next.data_length;
    if (reading.claims.claim_on_entry)
        claim_block(reading.claims, next.block);
    return 0;
}

int cursor_step(image_reading &reading, chain_cursor &cursor)
{
    if (cursor.position >= reading.image.size)
        return -1;
    if (cursor.data_left > 0) {
        cursor.data_left--;
        cursor.position++;
        return 0;
    }
    return follow_link(reading, cursor);
}

// Reads width bytes of the stream, most significant first. A field that lies
// wholly inside the current segment and the image is taken in one piece,
// which is what stepping byte by byte would give.
static uint32_t cursor_read(image_reading &reading, chain_cursor &cursor, int width, int32_t &status)
{
    const doc_image &image = reading.image;
    status = -1;
    if (cursor.data_left >= width && field_inside(image, cursor.position, width)) {
        uint32_t v = load_be(image.bytes + cursor.position, width);
        cursor.position += width;
        cursor.data_left -= width;
        status = 0;
        return v;
    }
    uint32_t v = 0;
    for (int i = 0; i < width; i++) {
        if (cursor.data_left == 0 && cursor_step(reading, cursor) != 0)
            return 0;
        if (cursor.position >= image.size)
            return 0;
        v = (v << 8) | image.bytes[cursor.position];
        cursor_step(reading, cursor);
    }
    status = 0;
    return v;
}

int32_t cursor_read32(image_reading &reading, chain_cursor &cursor, int32_t &status)
{
    return static_cast<int32_t>(cursor_read(reading, cursor, 4, status));
}

int32_t cursor_read16(image_reading &reading, chain_cursor &cursor, int32_t &status)
{
    return static_cast<int16_t>(cursor_read(reading, cursor, 2, status));
}
