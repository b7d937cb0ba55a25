// SPDX-License-Identifier: MIT
// The two steps the readers of this folder share: the bounds test and the
// big-endian load behind it. Inline, so that the chain cursor's one-piece
// read costs what it cost beside the readers.
#pragma once
#include <cstdint>

#include "base/image.h"

// The width bytes at p, most significant first; p has been tested with
// field_inside.
inline uint32_t load_be(const unsigned char *p, int width)
{
    uint32_t v = 0;
    for (int i = 0; i < width; i++)
        v = (v << 8) | p[i];
    return v;
}

// Whether the width bytes at position lie wholly inside the image.
inline bool field_inside(const doc_image &image, int64_t position, int width)
{
    return position >= 0 && position <= int64_t{image.size} - width;
}
