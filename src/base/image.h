// SPDX-License-Identifier: MIT
// The document image as every stage sees it: its bytes, its size and its
// 256-byte blocks. Only the readers of format/readers.h read its bytes.
#pragma once
#include <cstdint>

// Blocks are 256 bytes; a one-block segment carries 252 data bytes, then its link.
constexpr int32_t block_size = 256;
constexpr int32_t single_segment_data = 252;

// The loaded document. size is a positive multiple of 256 below 2^31, so a
// block count fits 23 bits and any block's byte offset fits 31.
struct doc_image {
    const unsigned char *bytes;
    int32_t size;
};

inline int32_t block_count_of(const doc_image &image)
{
    return image.size / block_size;
}
