// SPDX-License-Identifier: MIT
// A set of intervals of entry numbers that finds, and takes out, every
// interval holding a given entry: how a claim finds the paths that a newly
// failing text entry cuts.
#pragma once
#include <cstdint>

struct stab_level;

struct stab_set {
    stab_level *levels;  // level k holds at most 2^k intervals, sorted by start
    int32_t level_count;
    int64_t live;
};

// Adds [from, to) for the owner id; false when there is no memory, after
// which the set is only fit for stab_clear. Entry
// numbers are those of an image's entries, in [0, 2^31 - 1); an interval
// is kept clipped to them.
bool stab_insert(stab_set &s, int64_t from, int64_t to, int32_t id);

// Calls found for the owner of every interval holding entry, and takes
// those intervals out.
void stab_take(stab_set &s, int64_t entry, void (*found)(void *context, int32_t id), void *context);

// The same for every one of n entries, sorted ascending: the cost is that
// of the intervals taken and of the tree's nodes that some entry reaches,
// not of each entry, so that many entries inside one interval cost little
// more than one.
void stab_take_sorted(stab_set &s, const int64_t *entries, int64_t n, void (*found)(void *context, int32_t id),
                      void *context);

void stab_clear(stab_set &s);
