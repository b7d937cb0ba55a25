// SPDX-License-Identifier: MIT
// The chains by named block against the plain computation, a list of the
// chained entries of each block: regions of every shape on either side of
// the size where the grouped form of a region's links gives way to the
// dense one, filled in any order and taken by claims between, with the
// work area's fill counter about to wrap.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "model_check.h"
#include "shortcuts/named_chains.h"

namespace {

// How a region is filled: `chained` of its places (spread evenly) chain an
// entry, naming `named` blocks in turn, or, with `runs`, in runs of
// neighbours that name the same block; the blocks start at `first_block`.
struct region_shape {
    int32_t chained;
    int32_t named;
    bool runs;
    int32_t first_block;
};

// A region's grouped links take 2 + groups + (groups + chained + 1) / 2
// words, against 4097 dense.
const region_shape shapes[] = {
    {4096, 1, false, 0},       // grouped, one group
    {4096, 1364, false, 7},    // grouped, 4096 words
    {4096, 1365, false, 7},    // dense, the fewest groups that make it so
    {2048, 2047, false, 100},  // grouped at exactly the dense form's 4097 words
    {2048, 2048, false, 100},  // dense at 4098
    {4096, 4096, true, 3},     // dense, a block for each place
    {1, 1, false, 70000},      // one entry, a block beyond 16 bits
    {300, 40, true, 65530},    // runs of neighbours, blocks either side of 2^16
};

struct plain_chains {
    std::vector<std::vector<int64_t>> by_block;  // the entries chained and not yet taken
    std::vector<int64_t> filled;                 // regions in the order they were filled
};

struct chains_under_test {
    int32_t format_version;
    int32_t blocks;
    std::vector<unsigned char> image;
    named_chains chains;
    std::vector<region_work> work;  // one, zeroed as the stride set's is
    plain_chains plain;
};

int32_t block_at(const region_shape &shape, int32_t k)
{
    int32_t n = shape.runs ? k * shape.named / shape.chained : k % shape.named;
    return shape.first_block + n;
}

void put_first(std::vector<unsigned char> &image, int64_t at, uint32_t first)
{
    for (int i = 0; i < 4; i++)
        image[static_cast<size_t>(at + i)] = static_cast<unsigned char>(first >> (24 - 8 * i));
}

// Fills region with the shape's entries, in place order as the index
// does, and writes the blocks they name into the image.
bool fill_region(chains_under_test &t, int64_t region, const region_shape &shape)
{
    int32_t eb = entry_bytes(t.format_version);
    region_work &work = t.work[0];
    start_region_work(work);
    for (int32_t k = 0; k < shape.chained; k++) {
        int32_t place = static_cast<int32_t>(int64_t{k} * region_entries / shape.chained);
        int32_t block = block_at(shape, k);
        int64_t j = region * region_entries + place;
        put_first(t.image, j * eb, static_cast<uint32_t>(block) + 1);
        add_chained(work, place, block);
        t.plain.by_block[static_cast<size_t>(block)].push_back(j);
    }
    t.plain.filled.push_back(region);
    return keep_region_links(t.chains, work, region);
}

// Takes block b's chain as a claim does, and compares the entries found,
// and the order of the regions they come in, with the plain lists.
std::string take_and_compare(chains_under_test &t, int32_t b)
{
    std::vector<int64_t> want = t.plain.by_block[static_cast<size_t>(b)];
    t.plain.by_block[static_cast<size_t>(b)].clear();
    std::vector<int64_t> regions_want;
    for (auto at = t.plain.filled.rbegin(); at != t.plain.filled.rend(); ++at)
        for (int64_t j : want)
            if (j / region_entries == *at) {
                regions_want.push_back(*at);
                break;
            }
    std::vector<int64_t> got;
    std::vector<int64_t> regions_got;
    phase_entries entries{t.image.data(), t.format_version};
    int64_t steps = 0;
    for (int32_t at = take_chain(t.chains, b); at != 0; steps++) {
        if (steps > region_entries * static_cast<int64_t>(t.plain.filled.size()))
            return "block " + std::to_string(b) + ": the chain does not end";
        int64_t j = at - 1;
        region_group g = chain_group_at(t.chains, entries, j, b);
        at = g.next;
        int64_t base = j - j % region_entries;
        if (regions_got.empty() || regions_got.back() != base / region_entries)
            regions_got.push_back(base / region_entries);
        for (int32_t i = g.first; i < g.end; i++)
            got.push_back(g.places == nullptr ? j : base + g.places[i]);
    }
    std::sort(want.begin(), want.end());
    std::vector<int64_t> sorted = got;
    std::sort(sorted.begin(), sorted.end());
    if (sorted != want)
        return "block " + std::to_string(b) + ": the lists hold " + std::to_string(want.size()) +
               " entries, the chain " + std::to_string(got.size());
    if (regions_got != regions_want)
        return "block " + std::to_string(b) +
               ": the chain does not run through its regions once each, last filled first";
    if (take_chain(t.chains, b) != 0)
        return "block " + std::to_string(b) + ": the chain is not emptied";
    return "";
}

bool start(chains_under_test &t, int32_t format_version, int32_t blocks, int64_t regions, uint32_t fill)
{
    t.format_version = format_version;
    t.blocks = blocks;
    t.image.assign(static_cast<size_t>(regions * region_entries * entry_bytes(format_version)), 0);
    t.work.assign(1, region_work{});
    t.work[0].fill = fill;
    t.plain = plain_chains{std::vector<std::vector<int64_t>>(static_cast<size_t>(blocks)), {}};
    t.chains = named_chains{};
    return make_named_chains(t.chains, blocks, regions);
}

// Each shape in a region of its own, in both versions, then every block
// taken. The counter that marks the work area's hash slots as this
// region's wraps at the third region, which names the blocks of the first:
// the slots that the first left with the counter's value must not be
// taken for the third's.
TEST(NamedChainsModel, EveryShapeOnEitherSideOfTheDenseForm)
{
    constexpr int64_t regions = sizeof shapes / sizeof shapes[0];
    const int64_t order[regions] = {3, 0, 4, 1, 7, 2, 6, 5};
    for (int32_t version : {3, 4}) {
        chains_under_test t;
        ASSERT_TRUE(start(t, version, 70000 + 4096, regions, 0));
        for (int64_t n = 0; n < regions; n++) {
            ASSERT_TRUE(fill_region(t, order[n], shapes[order[n]]));
            if (n == 0)
                t.work[0].fill = UINT32_MAX - 1;
        }
        for (int32_t b = 0; b < t.blocks; b++)
            ASSERT_EQ(take_and_compare(t, b), "") << "version " << version;
        free_named_chains(t.chains);
    }
}

// Seeded sequences of fills, of regions in any order and shape, and of
// claims of the blocks they name or of others, against the plain lists.
struct chain_op {
    bool claim;
    uint64_t pick;
    region_shape shape;
};

std::string describe(const chain_op &op)
{
    if (op.claim)
        return "claim (pick " + std::to_string(op.pick) + ")";
    return "fill (pick " + std::to_string(op.pick) + "): " + std::to_string(op.shape.chained) + " entries naming " +
           std::to_string(op.shape.named) + " blocks from " + std::to_string(op.shape.first_block) +
           (op.shape.runs ? " in runs" : "");
}

std::string run_sequence(int32_t version, int64_t regions, uint32_t fill, const std::vector<chain_op> &ops)
{
    chains_under_test t;
    if (!start(t, version, 9000, regions, fill))
        return "no memory";
    std::vector<bool> filled(static_cast<size_t>(regions), false);
    std::string difference;
    for (const chain_op &op : ops) {
        if (op.claim) {
            // A block some region names, or any block.
            int32_t b = static_cast<int32_t>(op.pick % static_cast<uint64_t>(t.blocks));
            if (op.pick % 3 != 0)
                for (int32_t d = 0; d < t.blocks; d++)
                    if (!t.plain.by_block[static_cast<size_t>((b + d) % t.blocks)].empty()) {
                        b = (b + d) % t.blocks;
                        break;
                    }
            difference = take_and_compare(t, b);
        } else {
            int64_t region = static_cast<int64_t>(op.pick % static_cast<uint64_t>(regions));
            if (filled[static_cast<size_t>(region)])
                continue;
            filled[static_cast<size_t>(region)] = true;
            if (!fill_region(t, region, op.shape))
                difference = "no memory for a region's links";
        }
        if (!difference.empty())
            break;
    }
    for (int32_t b = 0; b < t.blocks && difference.empty(); b++)
        difference = take_and_compare(t, b);
    free_named_chains(t.chains);
    return difference;
}

chain_op random_op(model_rng &r)
{
    chain_op op{rng_chance(r, 40), rng_next(r), {0, 1, false, 0}};
    if (op.claim)
        return op;
    uint64_t c = rng_below(r, 10);
    if (c < 3) {
        op.shape = shapes[rng_below(r, sizeof shapes / sizeof shapes[0])];
        op.shape.first_block = op.shape.first_block % 4000;
    } else {
        op.shape.chained = static_cast<int32_t>(rng_chance(r, 30) ? rng_between(r, 2000, 4096)
                                                                  : rng_between(r, 0, 300));
        int32_t most = std::max(op.shape.chained, 1);
        op.shape.named = static_cast<int32_t>(c < 6 ? rng_between(r, 1, std::min(most, 6)) : rng_between(r, 1, most));
        op.shape.runs = rng_chance(r, 50);
        op.shape.first_block = static_cast<int32_t>(rng_between(r, 0, 4800));
    }
    return op;
}

TEST(NamedChainsModel, SeededSequencesAgreeWithListsByBlock)
{
    seed_range seeds = model_seeds(300);
    for (uint64_t seed = seeds.first; seed < seeds.first + seeds.count; seed++) {
        model_rng r{seed};
        int32_t version = rng_chance(r, 50) ? 3 : 4;
        int64_t regions = rng_between(r, 1, 6);
        // Now and then the fill counter wraps during the sequence.
        uint32_t fill = rng_chance(r, 20) ? UINT32_MAX - static_cast<uint32_t>(rng_below(r, 4)) : 0;
        int64_t length = rng_between(r, 1, 20);
        std::vector<chain_op> ops;
        for (int64_t i = 0; i < length; i++)
            ops.push_back(random_op(r));
        std::string difference = run_sequence(version, regions, fill, ops);
        if (difference.empty())
            continue;
        ADD_FAILURE() << shrunk_failure_report(
            seed,
            "version " + std::to_string(version) + ", " + std::to_string(regions) + " regions, fill counter from " +
                std::to_string(fill),
            difference, ops, [&](const std::vector<chain_op> &t) { return run_sequence(version, regions, fill, t); },
            describe, no_smaller_forms<chain_op>, 1000);
        return;
    }
}

}  // namespace
