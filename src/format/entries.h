// SPDX-License-Identifier: MIT
// The layout of a story header's list entries in each format version, and
// the one test an entry passes or fails, in parts for the readers that
// meet its fields one at a time.
#pragma once
#include <cstdint>

#include "format/block_claims.h"
#include "format/chain_cursor.h"
#include "format/reading.h"

// The two shapes of list entry: a text block (block number counted from 1,
// byte count) and a run (format id, character count).
enum entry_kind { text_entry = 0, run_entry = 1 };

// Version 3 (the run's format_version, 3 or 4) keeps byte counts and format
// ids in 16 bits, so its entries are 6 bytes.
inline int32_t entry_bytes(int32_t format_version)
{
    return format_version == 3 ? 6 : 8;
}
inline int32_t short_field_width(int32_t format_version)
{
    return format_version == 3 ? 2 : 4;
}

// An entry's two numbers. `first` is the block number of a text entry and
// the format id of a run; `count` is bytes or characters.
struct entry_fields {
    int32_t first;
    int32_t count;
};

inline int32_t entry_be32(const unsigned char *p)
{
    return static_cast<int32_t>(uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3]);
}

inline int32_t entry_be16(const unsigned char *p)
{
    return static_cast<int16_t>(static_cast<uint16_t>(p[0] << 8 | p[1]));
}

// The fields of the entry held by the entry_bytes() bytes at p.
inline entry_fields decode_entry(const unsigned char *p, entry_kind kind, int32_t format_version)
{
    if (format_version != 3)
        return entry_fields{entry_be32(p), entry_be32(p + 4)};
    if (kind == text_entry)
        return entry_fields{entry_be32(p), entry_be16(p + 4)};
    return entry_fields{entry_be16(p), entry_be32(p + 2)};
}

// The tests an entry makes on its numbers alone, in parts: a text entry
// names a block of the document and takes 1 to 256 bytes of it; a run
// covers no negative number of characters. A text entry must also name an
// unclaimed block, which entry_passes adds, or the caller tests later
// itself.
inline bool text_block_in_document(int32_t first, int32_t block_count)
{
    return first >= 1 && first <= block_count;
}
inline bool text_count_passes(int32_t count)
{
    return count >= 1 && count <= block_size;
}
inline bool run_count_passes(int32_t count)
{
    return count >= 0;
}

inline bool entry_passes_alone(entry_fields f, entry_kind kind, int32_t block_count)
{
    if (kind == text_entry)
        return text_block_in_document(f.first, block_count) && text_count_passes(f.count);
    return run_count_passes(f.count);
}

// Whether a text entry's block number names a block of the document that
// is not yet claimed: the test a reader makes before it reads the count.
inline bool text_block_free(const image_reading &reading, int32_t first)
{
    return text_block_in_document(first, reading.block_count) && !block_claimed(reading.claims, first - 1);
}

// The entry test: all that one entry is tested on besides the characters
// still owed: its own numbers, and for a text entry that its block is not
// yet claimed.
inline bool entry_passes(const image_reading &reading, entry_fields f, entry_kind kind)
{
    return entry_passes_alone(f, kind, reading.block_count) &&
           (kind != text_entry || !block_claimed(reading.claims, f.first - 1));
}

// How many whole entries lie between the cursor, at an entry boundary, and
// its segment's link, or the image's end when the segment runs past it.
inline int64_t entries_before_link(const image_reading &reading, const chain_cursor &cursor)
{
    int64_t in_image = int64_t{reading.image.size} - cursor.position;
    int64_t bytes = cursor.data_left < in_image ? cursor.data_left : in_image;
    return bytes > 0 ? bytes / entry_bytes(reading.format_version) : 0;
}

// Entries [0, n) at p, which lie in one segment, as a list reads them: how
// many come before the first that fails the entry test or brings the sum
// of the counts past limit (n when none does), and in sum the counts of
// all n when none does. Inside a segment no link lies between fields, so
// the order of the tests changes nothing.
inline int64_t entries_within(const image_reading &reading, entry_kind kind, const unsigned char *p, int64_t n,
                              int64_t limit, int64_t &sum)
{
    // A copy, so that the fields the test reads are loaded once, not at
    // every entry whose kind or version reaches them; and the loop laid out
    // for entries that pass, as most that a list reads do. Measured: a
    // hundredth of a text list's plain reading.
    const image_reading in = reading;
    int32_t eb = entry_bytes(in.format_version);
    int64_t total = 0;
    for (int64_t i = 0; i < n; i++) {
        entry_fields f = decode_entry(p + i * eb, kind, in.format_version);
        if (!entry_passes(in, f, kind) || (total += f.count) > limit) [[unlikely]]
            return i;
    }
    sum = total;
    return n;
}
