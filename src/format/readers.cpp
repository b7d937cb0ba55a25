// SPDX-License-Identifier: MIT
// The bounds-checked big-endian readers of document bytes.
#include "format/readers.h"

#include "format/readers_internal.h"

// Positions are bytes from the image's start; the block forms below only compute one and call
// these. On failure *value keeps what it held.
bool read_be32(const doc_image &image, int64_t position, int32_t *value)
{
    if (!field_inside(image, position, 4))
        return false;
    *value = static_cast<int32_t>(load_be(image.bytes + position, 4));
    return true;
}

// The int16_t cast carries the sign into the wider result: bytes FF FE give -2, not 65534.
bool read_be16(const doc_image &image, int64_t position, int32_t *value)
{
    if (!field_inside(image, position, 2))
        return false;
    *value = static_cast<int16_t>(load_be(image.bytes + position, 2));
    return true;
}

bool read_be32_at(const doc_image &image, int32_t block, int64_t offset, int32_t *value)
{
    // Widened before multiplying, so the product cannot overflow 32 bits. The offset may pass the
    // block's end: the main chain walk reaches a segment's last four bytes this way.
    return read_be32(image, int64_t{block} * block_size + offset, value);
}

bool read_be16_at(const doc_image &image, int32_t block, int64_t offset, int32_t *value)
{
    return read_be16(image, int64_t{block} * block_size + offset, value);
}

const unsigned char *image_span(const doc_image &image, int64_t position, int64_t n)
{
    // Comparing n with the bytes left avoids overflow in position + n. An empty span at the
    // image's end passes.
    if (position < 0 || n < 0 || position > image.size || n > image.size - position)
        return nullptr;
    return image.bytes + position;
}

const unsigned char *block_bytes(const doc_image &image, int32_t k)
{
    // Null when the image ends inside block k.
    return image_span(image, int64_t{k} * block_size, block_size);
}
