// SPDX-License-Identifier: MIT
// The recording pass's step over run entries that lie inside one segment:
// tagged from the stride index's nonzero counts, not read one by one.
#include "shortcuts/engine_internal.h"

#include "format/readers.h"

// Text lists read through a recording pass take their entries one by one
// (each appends text); runs this many or more inside one segment are
// taken at once.
constexpr int32_t take_floor = 64;

int32_t take_runs_inside(shortcut_engine &engine, story_storage &stories, chain_cursor &cursor, int32_t entries,
                         int32_t owed, story *s, int32_t &index, format_kind ids, int64_t &taken_sum)
{
    const image_reading &reading = *engine.reading;
    const doc_image &image = reading.image;
    stride_set &strides = engine.strides;
    int32_t eb = entry_bytes(reading.format_version);
    int64_t position = cursor.position;
    int64_t fit = entries_before_link(reading, cursor);
    int64_t n = entries < fit ? entries : fit;
    if (n < take_floor)
        return 0;
    engine.in_use = true;  // the stride set may make an index
    stride_index *x = index_for(strides, image, run_entry, position);
    if (x == nullptr)
        return strides.short_of_memory ? -1 : 0;
    int64_t j = stride_entry(*x, position);
    if (stride_first_failure(strides, image, *x, j, j + n) >= 0)
        return strides.short_of_memory ? -1 : 0;
    int64_t total = stride_sum(strides, image, *x, j, j + n);
    if (total > owed)
        return strides.short_of_memory ? -1 : 0;
    for (int64_t at = stride_next_nonzero(strides, image, *x, j, j + n); at < j + n;
         at = stride_next_nonzero(strides, image, *x, at + 1, j + n)) {
        const unsigned char *p = image_span(image, x->phase + at * eb, eb);
        entry_fields f = decode_entry(p, run_entry, reading.format_version);
        if (!tag_chars(stories, s, index, f.count, f.first, ids))
            return -1;
        index += f.count;
    }
    if (strides.short_of_memory)
        return -1;
    cursor.position += n * eb;
    cursor.data_left -= static_cast<int32_t>(n * eb);
    taken_sum = total;
    return static_cast<int32_t>(n);
}
