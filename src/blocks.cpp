// SPDX-License-Identifier: MIT
// Block map, big-endian readers, main chain walk and chained stream reader.
#include "blocks.h"

#include "load.h"
#include "run.h"

static uint32_t load_be(const unsigned char *p, int width)
{
    uint32_t v = 0;
    for (int i = 0; i < width; i++)
        v = (v << 8) | p[i];
    return v;
}

static bool field_inside(const doc_image &image, int64_t position, int width)
{
    return position >= 0 && position <= int64_t{image.size} - width;
}

bool read_be32(const doc_image &image, int64_t position, int32_t *value)
{
    if (!field_inside(image, position, 4))
        return false;
    *value = static_cast<int32_t>(load_be(image.bytes + position, 4));
    return true;
}

bool read_be16(const doc_image &image, int64_t position, int32_t *value)
{
    if (!field_inside(image, position, 2))
        return false;
    *value = static_cast<int16_t>(load_be(image.bytes + position, 2));
    return true;
}

bool read_be32_at(const doc_image &image, int32_t block, int64_t offset, int32_t *value)
{
    return read_be32(image, int64_t{block} * block_size + offset, value);
}

bool read_be16_at(const doc_image &image, int32_t block, int64_t offset, int32_t *value)
{
    return read_be16(image, int64_t{block} * block_size + offset, value);
}

const unsigned char *image_span(const doc_image &image, int64_t position, int64_t n)
{
    if (position < 0 || n < 0 || position > image.size || n > image.size - position)
        return nullptr;
    return image.bytes + position;
}

const unsigned char *block_bytes(const doc_image &image, int32_t k)
{
    return image_span(image, int64_t{k} * block_size, block_size);
}

void mark_blocks(block_claims &c, int32_t first, int32_t count)
{
    for (int32_t k = first; k < first + count; k++)
        c.block_map[k] = 1;
}

// A segment of the main chain is known by its first block and its kind;
// 2 * start + kind packs both into one comparable value.
static int64_t segment_key(int32_t start, bool multi)
{
    return int64_t{start} * 2 + (multi ? 1 : 0);
}

bool walk_main_chain(run &r)
{
    const doc_image &image = r.image;
    int32_t blocks = r.block_count;
    mark_blocks(r.claims, 0, blocks < 2 ? blocks : 2);

    int32_t start = 2;
    int32_t length = 1;
    bool multi = false;

    // Brent's cycle finder over the segments walked: the walk is a function
    // of the current segment alone, so meeting the saved segment again means
    // it repeats for ever. O(1) memory, and a repeat is found within a few
    // laps of the loop, so the walk stays linear in the chain's length.
    int64_t saved = segment_key(start, multi);
    uint64_t power = 1;
    uint64_t lap = 1;

    for (;;) {
        if (start >= blocks || length > blocks - start)
            return false;
        mark_blocks(r.claims, start, length);
        int32_t n = 0;
        if (!read_be32_at(image, start, int64_t{length} * block_size - 4, &n))
            return false;
        if (n == 0)
            return true;
        start = link_target(n);
        multi = n < 0;
        length = 1;
        if (multi) {
            if (start >= blocks || !read_be16_at(image, start, 0, &length) || length <= 0)
                return false;
        }
        int64_t key = segment_key(start, multi);
        if (key == saved)
            return false;
        if (lap == power) {
            saved = key;
            power *= 2;
            lap = 0;
        }
        lap++;
    }
}

bool segment_at(const doc_image &image, int32_t block, bool multi, segment_entry &entry)
{
    int64_t first = int64_t{block} * block_size;
    int32_t length = 1;
    if (multi && (!read_be16(image, first, &length) || length <= 0))
        return false;
    entry = segment_entry{block, multi, first + (multi ? 2 : 0),
                          multi ? length * block_size - 6 : single_segment_data};
    return true;
}

bool link_entry(const run &r, int64_t link_position, segment_entry &entry)
{
    int32_t n = 0;
    if (!read_be32(r.image, link_position, &n) || n == 0)
        return false;
    int32_t b = link_target(n);
    return b < r.block_count && segment_at(r.image, b, n < 0, entry);
}

static int follow_link(run &r, chain_cursor &cursor)
{
    segment_entry next{0, false, 0, 0};
    if (!link_entry(r, cursor.position, next) || block_claimed(r.claims, next.block))
        return -1;
    cursor.position = next.data;
    cursor.data_left = next.data_length;
    if (r.claims.claim_on_entry == 1)
        claim_block(r.claims, next.block);
    return 0;
}

int cursor_step(run &r, chain_cursor &cursor)
{
    if (cursor.position >= r.image.size)
        return -1;
    if (cursor.data_left > 0) {
        cursor.data_left--;
        cursor.position++;
        return 0;
    }
    return follow_link(r, cursor);
}

// Reads width bytes of the stream, most significant first. A field that lies
// wholly inside the current segment and the image is taken in one piece,
// which is what stepping byte by byte would give.
static uint32_t cursor_read(run &r, chain_cursor &cursor, int width, int32_t &status)
{
    const doc_image &image = r.image;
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
        if (cursor.data_left == 0 && cursor_step(r, cursor) != 0)
            return 0;
        if (cursor.position >= image.size)
            return 0;
        v = (v << 8) | image.bytes[cursor.position];
        cursor_step(r, cursor);
    }
    status = 0;
    return v;
}

int32_t cursor_read32(run &r, chain_cursor &cursor, int32_t &status)
{
    return static_cast<int32_t>(cursor_read(r, cursor, 4, status));
}

int32_t cursor_read16(run &r, chain_cursor &cursor, int32_t &status)
{
    return static_cast<int16_t>(cursor_read(r, cursor, 2, status));
}
