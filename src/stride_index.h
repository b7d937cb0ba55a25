// SPDX-License-Identifier: MIT
// Sums and failures of the entries that lie at one stride phase of the
// image, so that a list crossing or ending inside a long segment is
// answered without reading its entries one by one.
#pragma once
#include <cstdint>

#include "blocks.h"
#include "entries.h"

// Inside any segment the entries of a list lie at a fixed stride of the
// image: entry j of phase p starts at image position p + j * entry_bytes().
// One index per entry kind and phase covers every such entry of the image
// that lies wholly inside it, whatever segment it is read through.
struct stride_index {
    bool ready;
    int32_t phase;
    int64_t entries;
    int64_t *chunk_sums;    // sum of the counts of the entries before each 32-entry chunk
    uint64_t *fails[3];     // bit per entry that fails, then bit per nonzero word, twice
    int64_t words[3];
    // Text entries only: those that pass alone, grouped by the block they
    // name, so that a claim finds the entries it makes fail.
    int32_t *named_start;   // block count + 1 offsets into named
    int32_t *named;
};

// The index of this kind for the phase of position, built on first use;
// nullptr when there is no memory for it.
stride_index *index_for(const doc_image &image, entry_kind kind, int64_t position);

// Entry number of an image position in its phase.
inline int64_t stride_entry(const stride_index &x, int64_t position)
{
    return (position - x.phase) / entry_bytes();
}

// Sum of the counts of entries [from, to), which the caller has found free of failures.
int64_t stride_sum(const doc_image &image, const stride_index &x, entry_kind kind, int64_t from, int64_t to);

// The first entry at or after from that fails, or -1.
int64_t stride_first_failure(const stride_index &x, int64_t from);

// For a claim of block b: calls found for every text entry naming b that
// did not fail before, after marking it failed.
void stride_claim(stride_index &x, int32_t b, void (*found)(stride_index &x, int64_t entry));

// Index of every entry kind and phase, for the claim handler.
stride_index &stride_index_at(entry_kind kind, int32_t phase);

// The first entry j in [from, to) with a nonzero count, or to; the entries
// must be free of failures, so the running sum never falls.
int64_t stride_next_nonzero(const doc_image &image, const stride_index &x, entry_kind kind, int64_t from, int64_t to);

void reset_stride_indexes();
