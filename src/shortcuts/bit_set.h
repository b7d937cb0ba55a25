// SPDX-License-Identifier: MIT
// A set of numbers below a bound, kept as bits in three levels, so that
// the first member at or after a number is found in a few word reads
// however far away it lies; the stride index keeps its failing entries in one.
#pragma once
#include <cstdint>

// Level 0 has a bit for each number, set when the number is a member;
// level 1 a bit for each word of level 0, set when that word is not 0;
// level 2 the same for level 1. Three levels reach 2^18 numbers in one
// word of level 2, and the top level, the only one searched word by word,
// stays below 1,500 words for the most entries an image can hold at one
// phase. Members are only ever added: a failing entry stays failing.
struct bit_set {
    uint64_t *level[3];
    int64_t words[3];  // words of each level; one more, always 0, is allocated after them
};

// Room for numbers [0, bits), none a member; false without memory, when
// free_bit_set still lets go of what was made. The words are zero-filled
// by the system, so that only the pages members fall on take memory.
bool make_bit_set(bit_set &s, int64_t bits);
void free_bit_set(bit_set &s);

inline bool bit_set_has(const bit_set &s, int64_t i)
{
    return (s.level[0][i >> 6] >> (i & 63) & 1) != 0;
}

// Adds i; a level above is written only when a word below turns from 0,
// since its bit is set already otherwise.
inline void bit_set_add(bit_set &s, int64_t i)
{
    for (int level = 0; level < 3; level++) {
        uint64_t &w = s.level[level][i >> 6];
        bool was_zero = w == 0;
        w |= uint64_t{1} << (i & 63);
        if (!was_zero)
            return;
        i >>= 6;
    }
}

// The least member at or after from (from >= 0), or -1 when there is none.
int64_t bit_set_next(const bit_set &s, int64_t from);
