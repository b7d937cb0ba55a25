// SPDX-License-Identifier: MIT
// The link-cut forest against a parent array walked node by node: the same
// sequence of new nodes, links, marks, searches by entry number and path
// totals on both, every answer compared. Searches ask for the entries on
// either side of each node's last one, and totals reach their caps.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "model_check.h"
#include "shortcuts/link_cut.h"

namespace {

// The forest under test.
forest tested = {nullptr, 0};

// Sums are held at most at UINT32_MAX and entry counts, of a node and of
// a path, at 2^31 - 1: beyond any text length and any list's length.
constexpr uint64_t cap = UINT32_MAX;
constexpr int64_t entries_cap = INT32_MAX;

// The plain forest: node 0 is unused, parent 0 is none.
struct plain_forest {
    std::vector<int32_t> parent = {0};
    std::vector<uint32_t> entries = {0};
    std::vector<uint32_t> sum = {0};
    std::vector<bool> marked = {false};
    std::vector<bool> touched = {false};  // reached by a search or a mark since it was made
};

int32_t root_of(const plain_forest &f, int32_t v)
{
    while (f.parent[static_cast<size_t>(v)] != 0)
        v = f.parent[static_cast<size_t>(v)];
    return v;
}

std::vector<int32_t> path_of(const plain_forest &f, int32_t v)
{
    std::vector<int32_t> path;
    for (; v != 0; v = f.parent[static_cast<size_t>(v)])
        path.push_back(v);
    return path;
}

void add_totals(path_totals &t, uint64_t entries, uint64_t sum, bool marked)
{
    t.entries += static_cast<int64_t>(entries);
    t.sum = std::min(cap, t.sum + sum);
    t.marked = t.marked || marked;
}

forest_search plain_find(const plain_forest &f, int32_t from, int64_t want)
{
    forest_search out{false, 0, 0, {0, 0, false}, 0};
    for (int32_t v = from; v != 0; v = f.parent[static_cast<size_t>(v)]) {
        auto i = static_cast<size_t>(v);
        if (f.entries[i] >= want) {
            out.found = true;
            out.node = v;
            out.taken = want;
            return out;
        }
        want -= f.entries[i];
        add_totals(out.before, f.entries[i], f.sum[i], f.marked[i]);
        out.last = v;
    }
    return out;
}

path_totals plain_path(const plain_forest &f, int32_t from)
{
    path_totals t{0, 0, false};
    for (int32_t v : path_of(f, from))
        add_totals(t, f.entries[static_cast<size_t>(v)], f.sum[static_cast<size_t>(v)],
                   f.marked[static_cast<size_t>(v)]);
    t.entries = std::min<int64_t>(t.entries, entries_cap);
    return t;
}

enum class forest_call { add, link, mark, find, path };

// The numbers an operation draws; which nodes they name is settled against
// the forest when it runs, so that a shortened sequence stays valid.
struct forest_op {
    forest_call call;
    uint64_t a;
    uint64_t b;
    int64_t delta;
    uint32_t entries;
    uint32_t sum;
    bool any_root;  // links a root that searches have reached, not only a new node
    bool chain;     // links a new node under the node made before it, as a walk along segments does
};

std::string totals_text(const path_totals &t)
{
    return std::to_string(t.entries) + " entries, sum " + std::to_string(t.sum) + (t.marked ? ", marked" : "");
}

std::string search_text(const forest_search &s)
{
    if (s.found)
        return "node " + std::to_string(s.node) + " taking " + std::to_string(s.taken) + " after " +
               totals_text(s.before);
    return "not found, root " + std::to_string(s.last) + " after " + totals_text(s.before);
}

bool same(const path_totals &a, const path_totals &b)
{
    return a.entries == b.entries && a.sum == b.sum && a.marked == b.marked;
}

bool same(const forest_search &a, const forest_search &b)
{
    if (a.found != b.found || !same(a.before, b.before))
        return false;
    return a.found ? a.node == b.node && a.taken == b.taken : a.last == b.last;
}

// Links a root under a node of another tree. The root is the newest node
// unless the operation asks for any root.
std::string run_link(plain_forest &f, const forest_op &op)
{
    auto n = static_cast<int32_t>(f.parent.size() - 1);
    if (n < 2)
        return "";
    int32_t child = n;
    if (op.any_root) {
        std::vector<int32_t> roots;
        for (int32_t v = 1; v <= n; v++)
            if (f.parent[static_cast<size_t>(v)] == 0)
                roots.push_back(v);
        child = roots[op.a % roots.size()];
    }
    if (f.parent[static_cast<size_t>(child)] != 0 || (!op.any_root && f.touched[static_cast<size_t>(child)]))
        return "";
    std::vector<int32_t> others;
    for (int32_t v = 1; v <= n; v++)
        if (root_of(f, v) != child)
            others.push_back(v);
    if (others.empty())
        return "";
    int32_t parent = others[op.b % others.size()];
    if (op.chain && !op.any_root && root_of(f, child - 1) != child)
        parent = child - 1;
    f.parent[static_cast<size_t>(child)] = parent;
    forest_link(tested, child, parent);
    return "forest_link(" + std::to_string(child) + ", " + std::to_string(parent) + ")" +
           (f.touched[static_cast<size_t>(child)] ? ", a root searches have reached" : "");
}

// Runs the sequence on a fresh forest and its parent array: the first
// difference, or "" when every answer agrees. trace, when given, gets
// each operation that did something, with the nodes it named.
std::string run_sequence(const std::vector<forest_op> &ops, std::vector<std::string> *trace = nullptr)
{
    auto note = [&](const std::string &line) {
        if (trace != nullptr && !line.empty())
            trace->push_back(line);
    };
    reset_forest(tested);
    plain_forest f;
    std::string difference;
    for (const forest_op &op : ops) {
        auto n = static_cast<int32_t>(f.parent.size() - 1);
        if (op.call == forest_call::add) {
            if (!forest_reserve(tested, n + 1))
                return "no memory";
            forest_set(tested, n + 1, op.entries, op.sum);
            f.parent.push_back(0);
            f.entries.push_back(op.entries);
            f.sum.push_back(op.sum);
            f.marked.push_back(false);
            f.touched.push_back(false);
            note("forest_set(" + std::to_string(n + 1) + ", " + std::to_string(op.entries) + ", " +
                 std::to_string(op.sum) + ")");
            continue;
        }
        if (op.call == forest_call::link) {
            note(run_link(f, op));
            continue;
        }
        if (n == 0)
            continue;
        auto v = static_cast<int32_t>(op.a % static_cast<uint64_t>(n)) + 1;
        std::vector<int32_t> path = path_of(f, v);
        for (int32_t u : path)
            f.touched[static_cast<size_t>(u)] = true;
        if (op.call == forest_call::mark) {
            f.marked[static_cast<size_t>(v)] = true;
            forest_mark(tested, v);
            note("forest_mark(" + std::to_string(v) + ")");
        } else if (op.call == forest_call::path) {
            note("forest_path(" + std::to_string(v) + ")");
            path_totals want = plain_path(f, v);
            path_totals got = forest_path(tested, v);
            if (!same(want, got))
                difference = "forest_path(" + std::to_string(v) + "): the parent array gives " + totals_text(want) +
                             ", the forest " + totals_text(got);
        } else {
            // The entry just before, at or after the last one of a node of the path.
            int64_t through = 0;
            size_t k = static_cast<size_t>(op.b % (path.size() + 1));
            for (size_t i = 0; i < k && i < path.size(); i++)
                through += f.entries[static_cast<size_t>(path[i])];
            int64_t want_entry = std::clamp<int64_t>(through + op.delta, 1, (int64_t{1} << 29) - 1);
            note("forest_find(" + std::to_string(v) + ", " + std::to_string(want_entry) + ")");
            forest_search want = plain_find(f, v, want_entry);
            forest_search got = forest_find(tested, v, want_entry);
            if (!same(want, got))
                difference = "forest_find(" + std::to_string(v) + ", " + std::to_string(want_entry) +
                             "): the parent array gives " + search_text(want) + ", the forest " + search_text(got);
        }
        if (!difference.empty())
            break;
    }
    reset_forest(tested);
    return difference;
}

// Small values mostly, and some at or near the cap and its half.
uint32_t random_value(model_rng &r, int big_percent, uint64_t top)
{
    if (rng_chance(r, big_percent))
        return static_cast<uint32_t>(top - rng_below(r, 3));
    if (rng_chance(r, 5))
        return static_cast<uint32_t>(top / 2 + rng_below(r, 3) - 1);
    return static_cast<uint32_t>(rng_below(r, 4));
}

forest_op random_op(model_rng &r, int big_percent, int chain_percent)
{
    forest_op op{forest_call::add, rng_next(r), rng_next(r), rng_between(r, -1, 1), 0, 0, rng_chance(r, 20), false};
    op.chain = rng_chance(r, chain_percent);
    uint64_t c = rng_below(r, 100);
    if (c < 30) {
        op.entries = random_value(r, big_percent / 4, entries_cap);
        op.sum = random_value(r, big_percent, cap);
    } else {
        op.call = c < 55   ? forest_call::link
                  : c < 62 ? forest_call::mark
                  : c < 92 ? forest_call::find
                           : forest_call::path;
    }
    return op;
}

std::vector<forest_op> smaller_ops(const forest_op &op)
{
    std::vector<forest_op> out;
    if (op.call == forest_call::add && (op.entries > 1 || op.sum > 1)) {
        forest_op s = op;
        s.entries = std::min<uint32_t>(op.entries, 1);
        s.sum = std::min<uint32_t>(op.sum, 1);
        out.push_back(s);
    }
    if (op.call == forest_call::link && (op.any_root || op.chain)) {
        forest_op s = op;
        s.any_root = false;
        s.chain = false;
        out.push_back(s);
    }
    return out;
}

TEST(LinkCutModel, SeededSequencesAgreeWithAParentArray)
{
    seed_range seeds = model_seeds(3000);
    for (uint64_t seed = seeds.first; seed < seeds.first + seeds.count; seed++) {
        model_rng r{seed};
        // Now and then enough nodes to grow the forest's room past its first 1024.
        int64_t length = seed % 100 == 0 ? 5000 : rng_between(r, 1, seed % 10 == 0 ? 2000 : 150);
        int big = rng_chance(r, 20) ? 30 : 0;
        int chain = rng_chance(r, 50) ? 90 : 0;
        std::vector<forest_op> ops;
        for (int64_t i = 0; i < length; i++)
            ops.push_back(random_op(r, big, chain));
        std::string difference = run_sequence(ops);
        if (difference.empty())
            continue;
        std::vector<forest_op> shrunk = shrink_sequence(
            ops, [](const std::vector<forest_op> &t) { return !run_sequence(t).empty(); }, smaller_ops, 4000);
        std::vector<std::string> lines;
        run_sequence(shrunk, &lines);
        ADD_FAILURE() << failure_report(seed, "link-cut forest",
                                        difference + "\nafter shrinking: " + run_sequence(shrunk), lines);
        return;
    }
}

// Every forest of up to five nodes built as the scan builds it (each new
// node under an earlier one, or a root), with every count of 0 to 2
// entries per node: every search from every node, for every entry number.
TEST(LinkCutModel, EverySmallForestAndEverySearch)
{
    for (int32_t n = 1; n <= 5; n++) {
        int64_t shapes = 1;
        for (int32_t i = 1; i <= n; i++)
            shapes *= i;  // node i has a parent among 1..i-1, or none
        int64_t fillings = 1;
        for (int32_t i = 0; i < n; i++)
            fillings *= 3;
        for (int64_t shape = 0; shape < shapes; shape++)
            for (int64_t filling = 0; filling < fillings; filling++) {
                reset_forest(tested);
                ASSERT_TRUE(forest_reserve(tested, n));
                plain_forest f;
                int64_t s = shape;
                int64_t e = filling;
                for (int32_t v = 1; v <= n; v++) {
                    auto entries = static_cast<uint32_t>(e % 3);
                    e /= 3;
                    auto parent = static_cast<int32_t>(s % v);  // 0: a root
                    s /= v;
                    forest_set(tested, v, entries, entries * 10 + static_cast<uint32_t>(v));
                    f.parent.push_back(parent);
                    f.entries.push_back(entries);
                    f.sum.push_back(entries * 10 + static_cast<uint32_t>(v));
                    f.marked.push_back(false);
                    if (parent != 0)
                        forest_link(tested, v, parent);
                }
                // Marks on the nodes the filling's bits pick, after the
                // searches of a first round.
                for (int round = 0; round < 2; round++) {
                    for (int32_t from = 1; from <= n; from++) {
                        int64_t total = plain_path(f, from).entries;
                        for (int64_t want = 1; want <= total + 1; want++) {
                            forest_search a = plain_find(f, from, want);
                            forest_search b = forest_find(tested, from, want);
                            ASSERT_TRUE(same(a, b))
                                << n << " nodes, shape " << shape << ", filling " << filling << ", from " << from
                                << ", entry " << want << ": " << search_text(a) << " against " << search_text(b);
                        }
                        ASSERT_TRUE(same(plain_path(f, from), forest_path(tested, from)));
                    }
                    for (int32_t v = 1; v <= n; v++)
                        if ((shape + filling) >> (v - 1) & 1) {
                            f.marked[static_cast<size_t>(v)] = true;
                            forest_mark(tested, v);
                        }
                }
            }
    }
    reset_forest(tested);
}

}  // namespace
