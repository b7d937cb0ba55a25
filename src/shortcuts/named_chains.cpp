// SPDX-License-Identifier: MIT
// The chains by named block: the hash that groups a region's entries by
// block while it is filled, the sort that orders the groups, the two forms
// a region's links are kept in, and the step along a chain that a claim
// takes.
#include "shortcuts/named_chains.h"

#include <algorithm>
#include <cstdlib>

// A region's links are one allocation of 32-bit words, in one of two
// forms, told apart by the first word:
//
//   dense:    word 0       dense_form
//             word 1 + p   where the chain goes on after the entry at place p
//   grouped:  word 0       count, the region's chained entries
//             word 1       groups, one for each block they name, in the
//                          order of that block
//             word 2 + g   where the chain goes on after group g
//             then 16-bit halves, two to a word:
//               start[g]   where group g begins in place[]
//               place[i]   the places of the entries, group after group,
//                          each group's in ascending order
//
// The chain enters a group at its first entry and takes all of it. A
// group keeps no block number: a claim finds its group by a binary search
// that reads the block each group names from the image, at the group's
// first entry. The grouped form takes 2 bytes for each entry and 6 for
// each group, about half the dense form's 4 bytes for each place when the
// entries name few blocks, as they do in a list repeated over a stretch;
// it is kept while it is no larger than the dense form, so that no region
// takes more than 4 bytes a place. One allocation, so that a region costs
// one malloc and its first word tells how to read the rest.
namespace {

constexpr int32_t dense_form = -1;
constexpr size_t dense_words = static_cast<size_t>(1 + region_entries);

size_t grouped_words(int32_t count, int32_t groups)
{
    size_t halves = static_cast<size_t>(groups) + static_cast<size_t>(count);
    return 2 + static_cast<size_t>(groups) + (halves + 1) / 2;
}

bool is_dense(const int32_t *links)
{
    return links[0] == dense_form;
}

int32_t *dense_next(int32_t *links)
{
    return links + 1;
}

// The grouped form's parts, as laid out above.
struct grouped_links {
    int32_t count;
    int32_t groups;
    int32_t *next;
    uint16_t *start;
    uint16_t *place;
};

grouped_links grouped_parts(int32_t *links)
{
    int32_t groups = links[1];
    auto *start = reinterpret_cast<uint16_t *>(links + 2 + groups);
    return grouped_links{links[0], groups, links + 2, start, start + groups};
}

grouped_links lay_out_grouped(int32_t *links, int32_t count, int32_t groups)
{
    links[0] = count;
    links[1] = groups;
    return grouped_parts(links);
}

// Each place in front of its block's chain, place by place, so that a
// chain runs through a region from its last place down.
void keep_dense(named_chains &c, const region_work &work, int32_t *links, int64_t base)
{
    links[0] = dense_form;
    int32_t *next = dense_next(links);
    for (int32_t i = 0; i < work.count; i++) {
        int32_t &head = c.head[work.group_block[work.group[i]]];
        next[work.place[i]] = head;
        head = static_cast<int32_t>(base + work.place[i] + 1);
    }
}

// The groups sorted by block, their places gathered in that order (each
// group's in place order, as they were noted), and each group in front of
// its block's chain.
void keep_grouped(named_chains &c, region_work &work, int32_t *links, int64_t base)
{
    grouped_links l = lay_out_grouped(links, work.count, work.groups);
    for (int32_t g = 0; g < l.groups; g++)
        work.by_block[g] = g;
    std::sort(work.by_block, work.by_block + l.groups,
              [&work](int32_t a, int32_t b) { return work.group_block[a] < work.group_block[b]; });
    int32_t start = 0;
    for (int32_t rank = 0; rank < l.groups; rank++) {
        int32_t g = work.by_block[rank];
        work.group_cursor[g] = start;
        l.start[rank] = static_cast<uint16_t>(start);
        start += work.group_size[g];
    }
    for (int32_t i = 0; i < l.count; i++)
        l.place[work.group_cursor[work.group[i]]++] = work.place[i];
    for (int32_t rank = 0; rank < l.groups; rank++) {
        int32_t &head = c.head[work.group_block[work.by_block[rank]]];
        l.next[rank] = head;
        head = static_cast<int32_t>(base + l.place[l.start[rank]] + 1);
    }
}

}  // namespace

bool make_named_chains(named_chains &c, int32_t blocks, int64_t regions)
{
    c.head = static_cast<int32_t *>(std::calloc(static_cast<size_t>(blocks) + 1, sizeof(int32_t)));
    c.region_links = static_cast<int32_t **>(std::calloc(static_cast<size_t>(regions + 1), sizeof(int32_t *)));
    c.regions = regions;
    return c.head != nullptr && c.region_links != nullptr;
}

void free_named_chains(named_chains &c)
{
    std::free(c.head);
    if (c.region_links != nullptr)
        for (int64_t region = 0; region < c.regions; region++)
            std::free(c.region_links[region]);
    std::free(c.region_links);
    c = named_chains{};
}

void start_region_work(region_work &work)
{
    work.count = 0;
    work.groups = 0;
    if (++work.fill == 0) {
        for (uint32_t &f : work.slot_fill)
            f = 0;
        work.fill = 1;
    }
}

int32_t group_for(region_work &work, int32_t block)
{
    uint32_t at = (static_cast<uint32_t>(block) * 2654435761u) >> 19;  // 13 bits
    for (;; at = (at + 1) & (2 * region_entries - 1)) {
        if (work.slot_fill[at] != work.fill) {
            work.slot_fill[at] = work.fill;
            work.slot_block[at] = block;
            int32_t g = work.groups++;
            work.slot_group[at] = static_cast<uint16_t>(g);
            work.group_block[g] = block;
            work.group_size[g] = 0;
            return g;
        }
        if (work.slot_block[at] == block)
            return work.slot_group[at];
    }
}

bool keep_region_links(named_chains &c, region_work &work, int64_t region)
{
    if (work.count == 0)
        return true;
    size_t grouped = grouped_words(work.count, work.groups);
    bool dense = grouped > dense_words;
    auto *links = static_cast<int32_t *>(std::malloc((dense ? dense_words : grouped) * sizeof(int32_t)));
    if (links == nullptr)
        return false;
    int64_t base = region * region_entries;
    if (dense)
        keep_dense(c, work, links, base);
    else
        keep_grouped(c, work, links, base);
    c.region_links[region] = links;
    return true;
}

int32_t take_chain(named_chains &c, int32_t b)
{
    int32_t at = c.head[b];
    c.head[b] = 0;
    return at;
}

region_group chain_group_at(const named_chains &c, phase_entries e, int64_t j, int32_t b)
{
    int32_t *links = c.region_links[j / region_entries];
    int32_t place = static_cast<int32_t>(j % region_entries);
    if (is_dense(links))
        return region_group{nullptr, place, place + 1, dense_next(links)[place]};
    grouped_links l = grouped_parts(links);
    int64_t base = j - place;
    int32_t eb = entry_bytes(e.format_version);
    // The group naming b: the first whose block is not below b.
    int32_t lo = 0;
    int32_t hi = l.groups - 1;
    while (lo < hi) {
        int32_t mid = lo + (hi - lo) / 2;
        entry_fields f = decode_entry(e.first + (base + l.place[l.start[mid]]) * eb, text_entry, e.format_version);
        if (f.first - 1 < b)
            lo = mid + 1;
        else
            hi = mid;
    }
    int32_t end = lo + 1 < l.groups ? l.start[lo + 1] : l.count;
    return region_group{l.place, l.start[lo], end, l.next[lo]};
}
