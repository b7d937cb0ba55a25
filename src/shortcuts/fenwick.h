// SPDX-License-Identifier: MIT
// A row of numbers that grow one at a time, with the sum of any prefix in
// a number of steps that grows with the logarithm of the row's length (a
// Fenwick tree); the stride index keeps the total of each region in one.
#pragma once
#include <cstdint>

// value[i] is number i as added so far; tree[k] (k from 1) is the sum of
// numbers [k - lowest_bit(k), k). The prefix [0, i) is then the sum of
// cells i, i - lowest_bit(i), ... down to 0, and an addition to number i
// reaches cells i + 1, then each next one found by adding the lowest bit.
struct fenwick_sums {
    int64_t count;
    int64_t *value;
    int64_t *tree;
};

// Room for `count` numbers, each 0; false without memory, when
// free_fenwick still lets go of what was made. The arrays are zero-filled
// by the system, so that only the pages of the numbers added take memory.
bool make_fenwick(fenwick_sums &f, int64_t count);
void free_fenwick(fenwick_sums &f);

// Adds v to number i, in [0, count).
void fenwick_add(fenwick_sums &f, int64_t i, int64_t v);

// Sum of numbers [0, i), for i in [0, count].
int64_t fenwick_before(const fenwick_sums &f, int64_t i);

inline int64_t fenwick_value(const fenwick_sums &f, int64_t i)
{
    return f.value[i];
}
