// SPDX-License-Identifier: MIT
// Text entries that pass alone, chained by the block they name, so that a
// claim of a block finds the entries it makes fail without reading the
// others; the links are kept with each region of entries that holds them.
#pragma once
#include <cstdint>

#include "format/entries.h"

// The stride index fills, sums and chains its entries this many at a
// time: a region's pages are touched only when a question reaches it. A
// place in a region fits 16 bits, which the chains' grouped form keeps.
constexpr int64_t region_entries = 4096;
static_assert(region_entries <= 65536, "places in a region are kept in 16 bits");

// For each block the first entry of its chain (the entry's number from 1;
// 0 ends a chain), and for each filled region that holds chained entries,
// where each of them leads (its links, laid out in named_chains.cpp), or
// nullptr. A chain runs from the region filled last to the first, and
// within a region's links from group to group or place to place.
struct named_chains {
    int32_t *head;
    int32_t **region_links;
    int64_t regions;
};

// Room for the chains of `blocks` blocks over `regions` regions, all
// empty; false without memory, when free_named_chains still lets go of
// what was made.
bool make_named_chains(named_chains &c, int32_t blocks, int64_t regions);
void free_named_chains(named_chains &c);

// The chained entries of the region being filled, in place order: each
// one's place and group, and for each group (in order of first
// appearance) the block it names and its size. Groups are found through
// a small hash table whose slots are valid for one region at a time, so
// that starting a region clears nothing (but once in 2^32 regions, when
// the counter that marks the slots wraps). by_block and group_cursor serve
// the grouped form's layout: the groups in order of block, and where each
// group's next place goes.
struct region_work {
    uint16_t place[region_entries];
    uint16_t group[region_entries];
    int32_t group_block[region_entries];
    int32_t group_size[region_entries];
    int32_t group_cursor[region_entries];
    int32_t by_block[region_entries];
    int32_t slot_block[2 * region_entries];
    uint16_t slot_group[2 * region_entries];
    uint32_t slot_fill[2 * region_entries];
    uint32_t fill;
    int32_t count;
    int32_t groups;
};

void start_region_work(region_work &work);

// The group of the region being filled that names block, made when none does yet.
int32_t group_for(region_work &work, int32_t block);

// Notes the entry at place of the region being filled as naming block.
inline void add_chained(region_work &work, int32_t place, int32_t block)
{
    // Neighbours often name the same block.
    int32_t g = work.count > 0 && work.group_block[work.group[work.count - 1]] == block ? work.group[work.count - 1]
                                                                                        : group_for(work, block);
    work.place[work.count] = static_cast<uint16_t>(place);
    work.group[work.count++] = static_cast<uint16_t>(g);
    work.group_size[g]++;
}

// Chains the entries noted for the region in front of the chains of the
// blocks they name; false when there is no memory for the region's links.
bool keep_region_links(named_chains &c, region_work &work, int64_t region);

// The start of block b's chain, which is emptied: a block is claimed once.
int32_t take_chain(named_chains &c, int32_t b);

// Where a phase's text entries lie: entry j at first + j * entry_bytes(format_version),
// every one of them inside the image (which the stride index checked once).
struct phase_entries {
    const unsigned char *first;
    int32_t format_version;
};

// The chained entries naming block b in the region of entry j, which is
// the first of them in b's chain: [first, end) of `places`, which are
// places in the region (or, with places nullptr, j alone), and the link
// where the chain goes on after them.
struct region_group {
    const uint16_t *places;
    int32_t first;
    int32_t end;
    int32_t next;
};
region_group chain_group_at(const named_chains &c, phase_entries e, int64_t j, int32_t b);
