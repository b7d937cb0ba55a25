// SPDX-License-Identifier: MIT
// The stab set against a list of intervals scanned one by one: the same
// sequence of insertions and stabs on both, every set of owners taken
// compared, with stabs at the intervals' ends and enough insertions to
// merge the levels many times over intervals already taken out.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "model_check.h"
#include "shortcuts/stab_set.h"

namespace {

struct plain_interval {
    int64_t from;
    int64_t to;
    int32_t id;
    bool live;
};

std::vector<int32_t> taken_ids;

void note_taken(void *, int32_t id)
{
    taken_ids.push_back(id);
}

std::vector<int32_t> plain_take(std::vector<plain_interval> &list, const std::vector<int64_t> &entries)
{
    std::vector<int32_t> ids;
    for (plain_interval &i : list)
        for (int64_t entry : entries)
            if (i.live && i.from <= entry && entry < i.to) {
                ids.push_back(i.id);
                i.live = false;
            }
    std::sort(ids.begin(), ids.end());
    return ids;
}

std::string ids_text(const std::vector<int32_t> &ids)
{
    std::string text = "{";
    for (int32_t id : ids)
        text += (text.size() > 1 ? " " : "") + std::to_string(id);
    return text + "}";
}

// An insertion draws its interval; a stab draws an end of some interval
// met so far, or a number of the range, and a step of -1, 0 or 1 from it,
// and as many more entries as `more` drawn the same way, all of which it
// takes at once in ascending order (equal entries too).
struct stab_op {
    bool insert;
    int64_t from;
    int64_t length;
    uint64_t pick;
    int64_t step;
    bool clear;
    int32_t more;
};

std::string describe(const stab_op &op)
{
    char line[160];
    if (op.clear)
        std::snprintf(line, sizeof line, "stab_clear");
    else if (op.insert)
        std::snprintf(line, sizeof line, "stab_insert [%lld, %lld)", static_cast<long long>(op.from),
                      static_cast<long long>(op.from + op.length));
    else
        std::snprintf(line, sizeof line, "stab_take at an end (pick %llu) %+lld, and %d more",
                      static_cast<unsigned long long>(op.pick), static_cast<long long>(op.step), op.more);
    return line;
}

std::string run_sequence(const std::vector<stab_op> &ops)
{
    stab_set s{nullptr, 0, 0};
    std::vector<plain_interval> list;
    std::string difference;
    int32_t next_id = 1;
    for (const stab_op &op : ops) {
        if (op.clear) {
            stab_clear(s);
            list.clear();
        } else if (op.insert) {
            // Owners are not always distinct: a vertex owns one interval,
            // but the set itself does not rely on it.
            int32_t id = op.pick % 5 == 0 && next_id > 1 ? next_id - 1 : next_id++;
            if (!stab_insert(s, op.from, op.from + op.length, id))
                return "no memory";
            // Entry numbers lie below 2^31 - 1, and the set keeps an
            // interval clipped to them.
            int64_t to = std::min<int64_t>(op.from + op.length, INT32_MAX);
            list.push_back(plain_interval{std::min<int64_t>(op.from, INT32_MAX), to, id, true});
        } else {
            std::vector<int64_t> entries;
            uint64_t pick = op.pick;
            for (int32_t k = 0; k <= op.more; k++, pick = pick * 6364136223846793005u + 1442695040888963407u) {
                int64_t entry = op.step + (k > 0 ? static_cast<int64_t>(pick >> 61) - 3 : 0);
                if (!list.empty()) {
                    const plain_interval &i = list[pick % list.size()];
                    entry += (pick >> 32) % 2 == 0 ? i.from : i.to;
                }
                entries.push_back(entry);
            }
            std::sort(entries.begin(), entries.end());
            std::vector<int32_t> want = plain_take(list, entries);
            taken_ids.clear();
            if (entries.size() == 1)
                stab_take(s, entries[0], note_taken, nullptr);
            else
                stab_take_sorted(s, entries.data(), static_cast<int64_t>(entries.size()), note_taken, nullptr);
            std::sort(taken_ids.begin(), taken_ids.end());
            if (taken_ids != want)
                difference = describe(op) + " (entries from " + std::to_string(entries[0]) + "): the list gives " +
                             ids_text(want) + ", the set " + ids_text(taken_ids);
        }
        int64_t live = std::count_if(list.begin(), list.end(), [](const plain_interval &i) { return i.live; });
        if (difference.empty() && s.live != live)
            difference = describe(op) + ": " + std::to_string(live) + " intervals live in the list, " +
                         std::to_string(s.live) + " in the set";
        if (!difference.empty())
            break;
    }
    stab_clear(s);
    return difference;
}

stab_op random_op(model_rng &r, int64_t range)
{
    stab_op op{rng_chance(r, 55), 0, 0, rng_next(r), rng_between(r, -1, 1), rng_chance(r, 1), 0};
    op.more = rng_chance(r, 40) ? static_cast<int32_t>(rng_between(r, 1, 12)) : 0;
    op.from = rng_chance(r, 3) ? INT32_MAX - rng_between(r, 0, 3) : rng_between(r, 0, range);
    // Mostly short intervals, some empty, some reaching far.
    uint64_t l = rng_below(r, 10);
    op.length = l == 0 ? 0 : l < 8 ? rng_between(r, 1, 8) : rng_between(r, 1, range);
    return op;
}

std::vector<stab_op> smaller_ops(const stab_op &op)
{
    std::vector<stab_op> out;
    if (op.insert && op.length > 1) {
        stab_op s = op;
        s.length /= 2;
        out.push_back(s);
    }
    if (op.insert && op.from > 0) {
        stab_op s = op;
        s.from /= 2;
        out.push_back(s);
    }
    return out;
}

TEST(StabSetModel, SeededSequencesAgreeWithAListOfIntervals)
{
    seed_range seeds = model_seeds(2000);
    for (uint64_t seed = seeds.first; seed < seeds.first + seeds.count; seed++) {
        model_rng r{seed};
        int64_t length = rng_between(r, 1, seed % 10 == 0 ? 1500 : 120);
        int64_t range = rng_chance(r, 50) ? 40 : 5000;
        std::vector<stab_op> ops;
        for (int64_t i = 0; i < length; i++)
            ops.push_back(random_op(r, range));
        std::string difference = run_sequence(ops);
        if (difference.empty())
            continue;
        ADD_FAILURE() << shrunk_failure_report(seed, "stab set", difference, ops, run_sequence, describe, smaller_ops,
                                               4000);
        return;
    }
}

// Every set of the ten intervals inside [0, 4), inserted in order, then
// stabbed at each entry from -1 to 4 in turn, and once more after
// inserting all ten again over what was taken out.
TEST(StabSetModel, EverySetOfIntervalsOverFourEntries)
{
    std::vector<std::pair<int64_t, int64_t>> all;
    for (int64_t from = 0; from < 4; from++)
        for (int64_t to = from + 1; to <= 4; to++)
            all.emplace_back(from, to);
    for (uint32_t subset = 0; subset < (1u << all.size()); subset++) {
        stab_set s{nullptr, 0, 0};
        std::vector<plain_interval> list;
        int32_t id = 0;
        for (int round = 0; round < 2; round++) {
            for (size_t i = 0; i < all.size(); i++)
                if (round == 1 || (subset >> i & 1) != 0) {
                    ASSERT_TRUE(stab_insert(s, all[i].first, all[i].second, ++id));
                    list.push_back(plain_interval{all[i].first, all[i].second, id, true});
                }
            for (int64_t entry = round == 0 ? -1 : 4; round == 0 ? entry <= 4 : entry >= -1;
                 entry += round == 0 ? 1 : -1) {
                std::vector<int32_t> want = plain_take(list, {entry});
                taken_ids.clear();
                stab_take(s, entry, note_taken, nullptr);
                std::sort(taken_ids.begin(), taken_ids.end());
                ASSERT_EQ(taken_ids, want) << "subset " << subset << ", round " << round << ", entry " << entry;
            }
        }
        stab_clear(s);
    }
}

}  // namespace
