// SPDX-License-Identifier: MIT
// The three-level bit set against the plain computation: a table of sets
// whose members lie on the words of each level and on the set's ends,
// searched from every start, and seeded sequences of additions, tests and
// searches compared with an array of flags.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "model_check.h"
#include "shortcuts/bit_set.h"

namespace {

// Numbers under one word of level 0, 1 and 2.
constexpr int64_t level_span[] = {64, 4096, 262144};
constexpr int64_t top_word = 64 * 262144;  // numbers under one word of the top level

struct set_case {
    int64_t bits;
    std::vector<int64_t> members;  // ascending
};

const set_case set_cases[] = {
    {0, {}},
    {1, {0}},
    {64, {63}},                                      // the last bit of the first word
    {65, {64}},                                      // the first of the second
    {130, {0, 129}},                                 // both ends, a word between
    {4096, {4095}},                                  // the last number under a word of level 1
    {4097, {4096}},                                  // the first under the next
    {8256, {4095, 8255}},                            // two words of level 1 apart
    {262144, {262143}},                              // the last number under a word of level 2
    {262145, {262144}},                              // the first under the next
    {786437, {0, 262143, 262144, 528383, 786436}},   // on and beside each word of level 2
    {700000, {}},                                    // none: every search reaches the top level's end
    {top_word + 1, {5, top_word}},                   // a search from the first top word into the second
    {top_word + 64, {top_word - 1, top_word + 63}},  // the last number of one top word, the end of the next
};

// Every number from 0 to bits, or, in the two sets of more than 2^24
// numbers, the first two and the last two of each word of level 0 and
// every number within 130 of a member or of the end.
std::vector<int64_t> starts_of(const set_case &c)
{
    std::vector<int64_t> starts;
    if (c.bits <= top_word) {
        for (int64_t from = 0; from <= c.bits; from++)
            starts.push_back(from);
        return starts;
    }
    for (int64_t word = 0; word * 64 < c.bits; word++)
        for (int64_t d : {0, 1, 62, 63})
            starts.push_back(std::min(word * 64 + d, c.bits));
    std::vector<int64_t> near = c.members;
    near.push_back(c.bits);
    for (int64_t m : near)
        for (int64_t from = std::max<int64_t>(m - 130, 0); from <= std::min(m + 130, c.bits); from++)
            starts.push_back(from);
    return starts;
}

// The answer from each start is the least member at or after it, found in
// the sorted list of members.
TEST(BitSetModel, EveryStartOfSetsOnTheLevelBoundaries)
{
    for (const set_case &c : set_cases) {
        for (bool descending : {false, true}) {
            bit_set s{};
            ASSERT_TRUE(make_bit_set(s, c.bits));
            // Descending additions meet words already set at every level.
            std::vector<int64_t> order = c.members;
            if (descending)
                std::reverse(order.begin(), order.end());
            for (int64_t m : order)
                bit_set_add(s, m);
            for (int64_t from : starts_of(c)) {
                auto at = std::lower_bound(c.members.begin(), c.members.end(), from);
                int64_t want = at == c.members.end() ? -1 : *at;
                int64_t got = bit_set_next(s, from);
                if (got != want) {
                    ADD_FAILURE() << c.bits << " bits, " << c.members.size() << " members"
                                  << (descending ? " added from the last" : "") << ": from " << from
                                  << " the list gives " << want << ", the set " << got;
                    break;
                }
                if (from < c.bits && bit_set_has(s, from) != (want == from)) {
                    ADD_FAILURE() << c.bits << " bits: " << from << " is " << (want == from ? "" : "not ")
                                  << "a member, the set says otherwise";
                    break;
                }
            }
            free_bit_set(s);
        }
    }
}

// An operation draws its number near a boundary of the levels or the
// set's ends, or anywhere; it is settled against the set's size when it
// runs, so that a shortened sequence stays valid.
enum class bit_call { add, has, next };

struct bit_op {
    bit_call call;
    int64_t unit;  // 0: anywhere, -1: from the end, else a level's span
    int64_t k;
    int64_t step;
};

int64_t number_of(const bit_op &op, int64_t bits)
{
    int64_t v = op.unit == 0 ? op.k : op.unit < 0 ? bits - op.step : op.k * op.unit + op.step;
    int64_t last = op.call == bit_call::next ? bits : bits - 1;
    if (last < 0)
        return 0;  // an addition or a test in an empty set, which is left out
    return std::clamp<int64_t>(v, 0, last);
}

std::string describe(const bit_op &op, int64_t bits)
{
    const char *name = op.call == bit_call::add   ? "bit_set_add"
                       : op.call == bit_call::has ? "bit_set_has"
                                                  : "bit_set_next";
    return std::string(name) + "(" + std::to_string(number_of(op, bits)) + ")";
}

// The first difference between the set and an array of flags, or "".
std::string run_sequence(int64_t bits, const std::vector<bit_op> &ops)
{
    bit_set s{};
    if (!make_bit_set(s, bits)) {
        free_bit_set(s);
        return "no memory";
    }
    std::vector<unsigned char> flags(static_cast<size_t>(bits), 0);
    std::string difference;
    for (const bit_op &op : ops) {
        if (bits == 0 && op.call != bit_call::next)
            continue;
        int64_t i = number_of(op, bits);
        int64_t want = 0;
        int64_t got = 0;
        if (op.call == bit_call::add) {
            bit_set_add(s, i);
            flags[static_cast<size_t>(i)] = 1;
            continue;
        }
        if (op.call == bit_call::has) {
            want = flags[static_cast<size_t>(i)];
            got = bit_set_has(s, i) ? 1 : 0;
        } else {
            auto at = std::find(flags.begin() + i, flags.end(), 1);
            want = at == flags.end() ? -1 : at - flags.begin();
            got = bit_set_next(s, i);
        }
        if (got != want) {
            difference = describe(op, bits) + ": the flags give " + std::to_string(want) + ", the set " +
                         std::to_string(got);
            break;
        }
    }
    free_bit_set(s);
    return difference;
}

int64_t random_bits(model_rng &r)
{
    uint64_t c = rng_below(r, 10);
    if (c < 4)
        return rng_between(r, 0, 300);
    if (c < 9)
        return level_span[rng_below(r, 3)] * rng_between(r, 1, 3) + rng_between(r, -1, 1);
    return rng_between(r, 0, 900000);
}

bit_op random_op(model_rng &r, int64_t bits)
{
    uint64_t c = rng_below(r, 100);
    bit_op op{c < 45 ? bit_call::add : c < 60 ? bit_call::has : bit_call::next, 0, 0, rng_between(r, -2, 2)};
    uint64_t where = rng_below(r, 10);
    if (where < 3) {
        op.k = rng_between(r, 0, bits);
    } else if (where < 4) {
        op.unit = -1;
        op.step = rng_between(r, 0, 2);
    } else {
        op.unit = level_span[rng_below(r, 3)];
        op.k = rng_between(r, 0, bits / op.unit + 1);
    }
    return op;
}

TEST(BitSetModel, SeededSequencesAgreeWithAnArrayOfFlags)
{
    seed_range seeds = model_seeds(1500);
    for (uint64_t seed = seeds.first; seed < seeds.first + seeds.count; seed++) {
        model_rng r{seed};
        int64_t bits = random_bits(r);
        int64_t length = rng_between(r, 1, 150);
        std::vector<bit_op> ops;
        for (int64_t i = 0; i < length; i++)
            ops.push_back(random_op(r, bits));
        std::string difference = run_sequence(bits, ops);
        if (difference.empty())
            continue;
        ADD_FAILURE() << shrunk_failure_report(
            seed, "bit set of " + std::to_string(bits) + " bits", difference, ops,
            [bits](const std::vector<bit_op> &t) { return run_sequence(bits, t); },
            [bits](const bit_op &op) { return describe(op, bits); }, no_smaller_forms<bit_op>, 4000);
        return;
    }
}

}  // namespace
