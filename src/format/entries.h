// SPDX-License-Identifier: MIT
// The layout of a story header's list entries in each format version, and
// the tests an entry makes on its own bytes.
#pragma once
#include <cstdint>

// The two shapes of list entry: a text block (block number counted from 1,
// byte count) and a run (format id, character count).
enum entry_kind { text_entry = 0, run_entry = 1 };

// Version 3 (the run's format_version, 3 or 4) keeps byte counts and format
// ids in 16 bits, so its entries are 6 bytes.
inline int32_t entry_bytes(int32_t format_version) { return format_version == 3 ? 6 : 8; }
inline int32_t short_field_width(int32_t format_version) { return format_version == 3 ? 2 : 4; }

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

// The tests an entry makes on its numbers alone: a text entry names a block
// of the document and takes 1 to 256 bytes of it; a run covers no negative
// number of characters. A text entry must also name an unclaimed block,
// which entry_passes (run.h) adds, or the caller tests later itself.
inline bool entry_passes_alone(entry_fields f, entry_kind kind, int32_t block_count)
{
    if (kind == text_entry)
        return f.first >= 1 && f.first <= block_count && f.count >= 1 && f.count <= 256;
    return f.count >= 0;
}
