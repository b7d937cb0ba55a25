// SPDX-License-Identifier: MIT
// Decoding of list entries in both format versions.
#include "entries.h"

int32_t format_version = -1;

static int32_t be32(const unsigned char *p)
{
    return static_cast<int32_t>(uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3]);
}

static int32_t be16(const unsigned char *p)
{
    return static_cast<int16_t>(static_cast<uint16_t>(p[0] << 8 | p[1]));
}

entry_fields decode_entry(const unsigned char *p, entry_kind kind)
{
    if (format_version != 3)
        return entry_fields{be32(p), be32(p + 4)};
    if (kind == text_entry)
        return entry_fields{be32(p), be16(p + 4)};
    return entry_fields{be16(p), be32(p + 2)};
}
