// SPDX-License-Identifier: MIT
// The image reading: what every stage after the loader reads a document
// through, so that none of them needs the run record.
#pragma once
#include <cstdint>

#include "base/image.h"
#include "format/block_claims.h"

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
