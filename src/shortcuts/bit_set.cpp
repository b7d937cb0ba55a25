// SPDX-License-Identifier: MIT
// The three-level bit set: making it, and the search for the next member,
// which climbs a level each time the word it stands in holds none.
#include "shortcuts/bit_set.h"

#include <cstdlib>

namespace {

int64_t words_for(int64_t bits)
{
    return (bits + 63) / 64;
}

// The first set bit at or after i in one level, looking only inside i's word.
int64_t in_word(const uint64_t *w, int64_t words, int64_t i)
{
    if ((i >> 6) >= words)
        return -1;
    uint64_t m = w[i >> 6] & (~uint64_t{0} << (i & 63));
    return m == 0 ? -1 : (i & ~int64_t{63}) + __builtin_ctzll(m);
}

// The lowest member under bit i of a level: each level below has a word
// that is not 0 under a set bit, whose lowest bit leads on down.
int64_t descend(const bit_set &s, int level, int64_t i)
{
    for (int l = level; l > 0; l--)
        i = i * 64 + __builtin_ctzll(s.level[l - 1][i]);
    return i;
}

}  // namespace

bool make_bit_set(bit_set &s, int64_t bits)
{
    bool ok = true;
    for (int level = 0; level < 3; level++) {
        s.words[level] = words_for(bits);
        s.level[level] = static_cast<uint64_t *>(
            std::calloc(static_cast<size_t>(s.words[level] + 1), sizeof(uint64_t)));
        ok = ok && s.level[level] != nullptr;
        bits = s.words[level];
    }
    return ok;
}

void free_bit_set(bit_set &s)
{
    for (uint64_t *w : s.level)
        std::free(w);
    s = bit_set{};
}

// The rest of from's word of level 0; else the rest of the word of level
// 1 above it, from the next word of level 0 on; else level 2, from the
// next word of level 1 on, to its end.
int64_t bit_set_next(const bit_set &s, int64_t from)
{
    int64_t found = in_word(s.level[0], s.words[0], from);
    if (found >= 0)
        return found;
    int64_t word = (from >> 6) + 1;
    found = in_word(s.level[1], s.words[1], word);
    if (found >= 0)
        return descend(s, 1, found);
    int64_t group = (word >> 6) + 1;
    for (int64_t w = group >> 6; w < s.words[2]; w++) {
        uint64_t m = s.level[2][w] & (w == group >> 6 ? ~uint64_t{0} << (group & 63) : ~uint64_t{0});
        if (m != 0)
            return descend(s, 2, w * 64 + __builtin_ctzll(m));
    }
    return -1;
}
