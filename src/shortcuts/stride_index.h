// SPDX-License-Identifier: MIT
// Sums and failures of the entries that lie at one stride phase of the
// image, so that a list crossing or ending inside a long segment is
// answered without reading its entries one by one.
#pragma once
#include <cstdint>

#include "format/block_claims.h"
#include "format/entries.h"
#include "shortcuts/bit_set.h"
#include "shortcuts/fenwick.h"
#include "shortcuts/named_chains.h"

// Inside any segment the entries of a list lie at a fixed stride of the
// image: entry j of phase p starts at image position p + j * entry_bytes().
// One index per entry kind and phase covers every such entry of the image
// that lies wholly inside it, whatever segment it is read through. It is
// filled a region of entries at a time, when a question first touches the
// region, so that a document pays only for the stretches its long lists
// cross.
struct stride_index {
    bool ready;
    int32_t format_version;
    entry_kind kind;
    int32_t phase;
    int64_t entries;
    int64_t regions;
    uint8_t *region_filled;
    fenwick_sums region_sums;  // sum of each filled region's counts
    int64_t *chunk_sums;       // sum of the counts before each 32-entry chunk, from its region's start
    bit_set fails;             // the entries that fail, of the regions filled
    // Text entries that pass alone, chained by the block they name, so that
    // a claim finds the entries it makes fail.
    named_chains chains;
};

// Every index of a run, one per entry kind and phase, and what filling
// them needs: the run's claims and format version (start_stride_set),
// and a work area for the region being filled, made with the first index.
// short_of_memory is set once an index or a region's links could not have
// memory; the run then ends with the "realloc" report, as when the
// stories outgrow memory.
struct region_work;
struct stride_set {
    stride_index at[2][8];
    region_work *work;
    const block_claims *claims;
    int32_t format_version;
    bool short_of_memory;
};

// The index of this kind for the phase of position; nullptr when the
// phase's entries would not lie in the image, which an image of whole
// blocks rules out, or when there is no memory for the index, which sets
// short_of_memory (as a region that cannot keep its links does later).
stride_index *index_for(stride_set &s, const doc_image &image, entry_kind kind, int64_t position);

// Entry number of an image position in its phase.
inline int64_t stride_entry(const stride_index &x, int64_t position)
{
    return (position - x.phase) / entry_bytes(x.format_version);
}

// The first entry of [from, to) that fails, or -1. Regions are filled in
// order from from's as far as the one that holds it, so that a stretch
// that fails early costs only as far as its failure.
int64_t stride_first_failure(stride_set &s, const doc_image &image, stride_index &x, int64_t from, int64_t to);

// Sum of the counts of entries [from, to), which the caller has found free of failures.
int64_t stride_sum(stride_set &s, const doc_image &image, stride_index &x, int64_t from, int64_t to);

// The first entry of [from, to) with a nonzero count, or to; the entries
// must be free of failures, so that running sums never fall.
int64_t stride_next_nonzero(stride_set &s, const doc_image &image, stride_index &x, int64_t from, int64_t to);

// For a claim of block b: marks failed every filled text entry of the
// image naming b that did not fail before, and calls found with them, a
// region's at a time, in ascending order.
void stride_claim(const doc_image &image, stride_index &x, int32_t b,
                  void (*found)(void *context, stride_index &x, const int64_t *entries, int64_t n), void *context);

// Readies a set that holds no index (new or reset) for a run with these
// claims and format version.
void start_stride_set(stride_set &s, const block_claims &claims, int32_t format_version);

// Lets go of every index and the work area; the claims and the version stay.
void reset_stride_set(stride_set &s);
