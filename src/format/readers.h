// SPDX-License-Identifier: MIT
// The only readers of document bytes: bounds-checked, big-endian, over the
// image as a whole or block by block. Every later stage reads through them.
#pragma once
#include <cstdint>

#include "base/image.h"

// The only readers of document bytes. Each fails, rather than reading, when
// the field does not lie wholly inside the image; values are signed.
bool read_be32(const doc_image &image, int64_t position, int32_t *value);
bool read_be16(const doc_image &image, int64_t position, int32_t *value);
bool read_be32_at(const doc_image &image, int32_t block, int64_t offset, int32_t *value);
bool read_be16_at(const doc_image &image, int32_t block, int64_t offset, int32_t *value);

// The n bytes at position, or nullptr when they do not lie wholly inside the image.
const unsigned char *image_span(const doc_image &image, int64_t position, int64_t n);

// The 256 bytes of block k, which the caller has tested to be below the block count.
const unsigned char *block_bytes(const doc_image &image, int32_t k);
