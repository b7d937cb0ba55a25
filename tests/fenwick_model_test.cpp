// SPDX-License-Identifier: MIT
// The Fenwick sums against the plain computation: every prefix of rows
// whose lengths lie around powers of two, where the tree's cells change
// shape, and seeded sequences of additions and prefix sums compared with
// a plain row summed number by number.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "model_check.h"
#include "shortcuts/fenwick.h"

namespace {

int64_t plain_before(const std::vector<int64_t> &row, int64_t i)
{
    int64_t sum = 0;
    for (int64_t k = 0; k < i; k++)
        sum += row[static_cast<size_t>(k)];
    return sum;
}

// Rows of each length around the powers of two up to 1024, every number
// added (in both orders, some twice), or only every third, as the stride
// index adds only the regions it fills: every prefix and every number.
TEST(FenwickModel, EveryPrefixOfRowsAroundPowersOfTwo)
{
    std::vector<int64_t> counts = {0};
    for (int64_t p = 1; p <= 1024; p *= 2)
        for (int64_t d : {-1, 0, 1})
            if (p + d > 0 && (counts.back() < p + d))
                counts.push_back(p + d);
    for (int64_t count : counts)
        for (int pattern = 0; pattern < 3; pattern++) {
            fenwick_sums f{};
            ASSERT_TRUE(make_fenwick(f, count));
            std::vector<int64_t> row(static_cast<size_t>(count), 0);
            for (int64_t n = 0; n < count; n++) {
                int64_t i = pattern == 1 ? count - 1 - n : n;
                if (pattern == 2 && i % 3 != 1)
                    continue;
                int64_t v = (i % 7) * 1000003 - 3000000 + (int64_t{1} << 40) * (i % 2);
                fenwick_add(f, i, v);
                row[static_cast<size_t>(i)] += v;
                if (i % 5 == 0) {
                    fenwick_add(f, i, -7);
                    row[static_cast<size_t>(i)] -= 7;
                }
            }
            for (int64_t i = 0; i <= count; i++) {
                ASSERT_EQ(fenwick_before(f, i), plain_before(row, i))
                    << count << " numbers, pattern " << pattern << ", prefix " << i;
                if (i < count) {
                    ASSERT_EQ(fenwick_value(f, i), row[static_cast<size_t>(i)]) << count << " numbers, number " << i;
                }
            }
            free_fenwick(f);
        }
}

// An operation draws an index near a power of two, or at the row's ends,
// or anywhere; it is settled against the row's length when it runs.
struct sum_op {
    bool add;
    uint64_t pick;
    int64_t step;
    int64_t value;
};

int64_t index_of(const sum_op &op, int64_t count)
{
    int64_t last = op.add ? count - 1 : count;
    if (last < 0)
        return 0;  // an addition to an empty row, which is left out
    int64_t v = 0;
    switch (op.pick % 4) {
    case 0:
        v = static_cast<int64_t>(op.pick >> 2) % (count + 1);
        break;
    case 1:
        v = count - op.step;
        break;
    case 2:
        v = op.step;
        break;
    default:
        v = (int64_t{1} << ((op.pick >> 2) % 13)) + op.step;
    }
    return std::clamp<int64_t>(v, 0, last);
}

std::string describe(const sum_op &op, int64_t count)
{
    int64_t i = index_of(op, count);
    return op.add ? "fenwick_add(" + std::to_string(i) + ", " + std::to_string(op.value) + ")"
                  : "fenwick_before(" + std::to_string(i) + ")";
}

std::string run_sequence(int64_t count, const std::vector<sum_op> &ops)
{
    fenwick_sums f{};
    if (!make_fenwick(f, count)) {
        free_fenwick(f);
        return "no memory";
    }
    std::vector<int64_t> row(static_cast<size_t>(count), 0);
    std::string difference;
    for (const sum_op &op : ops) {
        int64_t i = index_of(op, count);
        if (op.add) {
            if (count > 0) {
                fenwick_add(f, i, op.value);
                row[static_cast<size_t>(i)] += op.value;
            }
            continue;
        }
        int64_t want = plain_before(row, i);
        int64_t got = fenwick_before(f, i);
        if (got != want) {
            difference = describe(op, count) + ": the row gives " + std::to_string(want) + ", the tree " +
                         std::to_string(got);
            break;
        }
    }
    free_fenwick(f);
    return difference;
}

TEST(FenwickModel, SeededSequencesAgreeWithAPlainRow)
{
    seed_range seeds = model_seeds(2000);
    for (uint64_t seed = seeds.first; seed < seeds.first + seeds.count; seed++) {
        model_rng r{seed};
        int64_t count = rng_chance(r, 50) ? (int64_t{1} << rng_below(r, 13)) + rng_between(r, -1, 1)
                                          : rng_between(r, 0, 5000);
        int64_t length = rng_between(r, 1, 200);
        std::vector<sum_op> ops;
        for (int64_t i = 0; i < length; i++) {
            int64_t value = rng_chance(r, 20) ? rng_between(r, -(int64_t{1} << 40), int64_t{1} << 40)
                                              : rng_between(r, 0, 4096 * 256);
            ops.push_back(sum_op{rng_chance(r, 50), rng_next(r), rng_between(r, -1, 2), value});
        }
        std::string difference = run_sequence(count, ops);
        if (difference.empty())
            continue;
        ADD_FAILURE() << shrunk_failure_report(
            seed, "Fenwick sums of " + std::to_string(count) + " numbers", difference, ops,
            [count](const std::vector<sum_op> &t) { return run_sequence(count, t); },
            [count](const sum_op &op) { return describe(op, count); }, no_smaller_forms<sum_op>, 4000);
        return;
    }
}

}  // namespace
