// SPDX-License-Identifier: MIT
// The main chain walk: marks the chain's blocks, each once however its
// segments overlap, and finds a chain that repeats with Brent's finder.
#include "format/main_chain.h"

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "format/chain_cursor.h"
#include "format/readers.h"

// The main chain's segments may overlap one another in any order, each up
// to 32767 blocks. Bit g of full is set once blocks 64g to 64g + 63 are all
// marked, so that a segment steps over what earlier ones marked 64 blocks
// at a bit and 4096 at a word, and costs what it marks anew: the walk is
// linear in blocks + segments. Without full (no memory for it) every
// segment is filled whole, which marks the same blocks.
struct chain_marks {
    unsigned char *map;
    uint64_t *full;
    int32_t blocks;
};

constexpr int32_t group_blocks = 64;

static bool group_full(const chain_marks &m, int32_t g)
{
    return (m.full[g / 64] >> (g % 64) & 1) != 0;
}

// The first group at or after g that is not full; never past the groups
// that the blocks cover, whose last (partial or not) bit stays clear until
// every block of it is marked.
static int32_t next_open_group(const chain_marks &m, int32_t g)
{
    int32_t word = g / 64;
    uint64_t open = ~m.full[word] & (~uint64_t{0} << (g % 64));
    int32_t words = (m.blocks + group_blocks * 64 - 1) / (group_blocks * 64);
    while (open == 0 && ++word < words)
        open = ~m.full[word];
    if (open == 0)
        return words * 64;
    return word * 64 + __builtin_ctzll(open);
}

// The first block in [k, end) whose byte is 0, or end; eight bytes at a
// time where they are all 1.
static int32_t first_unmarked_in(const unsigned char *map, int32_t k, int32_t end)
{
    const uint64_t all_marked = 0x0101010101010101u;
    for (; k + 8 <= end; k += 8) {
        uint64_t word = 0;
        std::memcpy(&word, map + k, 8);
        if (word != all_marked)
            break;
    }
    for (; k < end; k++)
        if (map[k] == 0)
            return k;
    return end;
}

// The first unmarked block in [k, end), or end.
static int32_t next_unmarked(const chain_marks &m, int32_t k, int32_t end)
{
    while (k < end) {
        int32_t g = k / group_blocks;
        if (group_full(m, g)) {
            int64_t open = int64_t{next_open_group(m, g)} * group_blocks;
            k = open < end ? static_cast<int32_t>(open) : end;
            continue;
        }
        int32_t group_end = std::min(end, (g + 1) * group_blocks);
        k = first_unmarked_in(m.map, k, group_end);
        if (k < group_end)
            return k;
    }
    return end;
}

// The first marked block in [k, end), or end; what lies between is marked
// next, so the scan costs no more than the fill.
static int32_t next_marked(const chain_marks &m, int32_t k, int32_t end)
{
    const void *at = std::memchr(m.map + k, 1, static_cast<size_t>(end - k));
    return at == nullptr ? end : static_cast<int32_t>(static_cast<const unsigned char *>(at) - m.map);
}

static void set_full_if_marked(chain_marks &m, int32_t g)
{
    int32_t first = g * group_blocks;
    if (first + group_blocks > m.blocks || group_full(m, g))
        return;
    if (first_unmarked_in(m.map, first, first + group_blocks) < first + group_blocks)
        return;
    m.full[g / 64] |= uint64_t{1} << (g % 64);
}

// Marks [first, end), which is unmarked, and sets the groups it completes.
static void mark_run(chain_marks &m, int32_t first, int32_t end)
{
    std::memset(m.map + first, 1, static_cast<size_t>(end - first));
    int32_t g_first = first / group_blocks;
    int32_t g_last = (end - 1) / group_blocks;
    set_full_if_marked(m, g_first);
    for (int32_t g = g_first + 1; g < g_last; g++)
        m.full[g / 64] |= uint64_t{1} << (g % 64);
    if (g_last != g_first)
        set_full_if_marked(m, g_last);
}

static void mark_segment(chain_marks &m, int32_t first, int32_t count)
{
    int32_t end = first + count;
    if (m.full == nullptr) {
        if (count > 0)
            std::memset(m.map + first, 1, static_cast<size_t>(count));
        return;
    }
    for (int32_t k = next_unmarked(m, first, end); k < end; k = next_unmarked(m, k, end)) {
        int32_t run_end = next_marked(m, k, end);
        mark_run(m, k, run_end);
        k = run_end;
    }
}

// A segment of the main chain is known by its first block and its kind;
// 2 * start + kind packs both into one comparable value.
static int64_t segment_key(int32_t start, bool multi)
{
    return int64_t{start} * 2 + (multi ? 1 : 0);
}

static bool walk_segments(const image_reading &reading, chain_marks &marks)
{
    const doc_image &image = reading.image;
    int32_t blocks = reading.block_count;
    mark_segment(marks, 0, blocks < 2 ? blocks : 2);

    int32_t start = 2;
    int32_t length = 1;
    bool multi = false;

    // Brent's cycle finder over the segments walked: the walk is a function
    // of the current segment alone, so meeting the saved segment again means
    // it repeats for ever. O(1) memory, and a repeat is found within a few
    // laps of the loop, so the walk stays linear in the chain's length.
    int64_t saved = segment_key(start, multi);
    uint64_t power = 1;
    uint64_t lap = 1;

    for (;;) {
        if (start >= blocks || length > blocks - start)
            return false;
        mark_segment(marks, start, length);
        int32_t n = 0;
        if (!read_be32_at(image, start, int64_t{length} * block_size - 4, &n))
            return false;
        if (n == 0)
            return true;
        start = link_target(n);
        multi = n < 0;
        length = 1;
        if (multi) {
            if (start >= blocks || !read_be16_at(image, start, 0, &length) || length <= 0)
                return false;
        }
        int64_t key = segment_key(start, multi);
        if (key == saved)
            return false;
        if (lap == power) {
            saved = key;
            power *= 2;
            lap = 0;
        }
        lap++;
    }
}

bool walk_main_chain(image_reading &reading)
{
    int32_t words = (reading.block_count + group_blocks * 64 - 1) / (group_blocks * 64);
    chain_marks marks{reading.claims.block_map, static_cast<uint64_t *>(std::calloc(static_cast<size_t>(words), 8)),
                      reading.block_count};
    bool good = walk_segments(reading, marks);
    std::free(marks.full);
    return good;
}
