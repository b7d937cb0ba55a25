// SPDX-License-Identifier: MIT
// Intervals kept in levels of doubling size, each sorted by start under a
// tree of the largest end below each node. Inserting merges full levels as
// a binary counter does, so each interval is moved a logarithmic number of
// times; an interval taken out is marked dead and dropped at its next merge.
#include "shortcuts/stab_set.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>

// Entry numbers lie below 2^31 (an image is smaller than 2^31 bytes), so
// an interval and its owner take 12 bytes and a node of the tree 4.
struct stab_item {
    int32_t from;
    int32_t to;  // -1 once taken out
    int32_t id;
};

struct stab_level {
    stab_item *items;
    int32_t *max_to;  // tree over items: node 1 is the root, leaves from `width`
    int64_t count;
    int64_t width;
};

namespace {

constexpr int32_t max_levels = 40;

void free_level(stab_level &l)
{
    std::free(l.items);
    std::free(l.max_to);
    l = stab_level{nullptr, nullptr, 0, 0};
}

bool build_level(stab_level &l, stab_item *items, int64_t count)
{
    std::sort(items, items + count, [](const stab_item &a, const stab_item &b) { return a.from < b.from; });
    int64_t width = 1;
    while (width < count)
        width *= 2;
    l.max_to = static_cast<int32_t *>(std::malloc(static_cast<size_t>(2 * width) * sizeof(int32_t)));
    if (l.max_to == nullptr)
        return false;
    for (int64_t i = 0; i < width; i++)
        l.max_to[width + i] = i < count ? items[i].to : -1;
    for (int64_t i = width - 1; i >= 1; i--)
        l.max_to[i] = std::max(l.max_to[2 * i], l.max_to[2 * i + 1]);
    l.items = items;
    l.count = count;
    l.width = width;
    return true;
}

// Takes out the intervals among items [lo, hi) below node that hold one
// of the sorted entries [a, b); returns how many. Only the entries at or
// after the first start below the node and before the largest end below
// it can lie in one of its intervals, so a node whose intervals are all
// taken, or that no entry reaches, costs one look whatever the number of
// entries: a claim that makes a whole stretch of entries fail pays for
// the intervals it takes, not for every entry in them.
int64_t take_below(stab_level &l, int64_t node, int64_t lo, int64_t hi, const int64_t *entries, int64_t a, int64_t b,
                   void (*found)(void *, int32_t), void *context)
{
    if (lo >= l.count || l.max_to[node] <= entries[a])
        return 0;
    if (b - a == 1 && entries[a] < l.items[lo].from)
        return 0;
    if (b - a > 1) {
        a = std::lower_bound(entries + a, entries + b, int64_t{l.items[lo].from}) - entries;
        b = std::lower_bound(entries + a, entries + b, int64_t{l.max_to[node]}) - entries;
        if (a >= b)
            return 0;
    }
    if (node >= l.width) {
        found(context, l.items[lo].id);
        l.items[lo].to = -1;
        l.max_to[node] = -1;
        return 1;
    }
    int64_t mid = (lo + hi) / 2;
    int64_t taken = take_below(l, 2 * node, lo, mid, entries, a, b, found, context) +
                    take_below(l, 2 * node + 1, mid, hi, entries, a, b, found, context);
    l.max_to[node] = std::max(l.max_to[2 * node], l.max_to[2 * node + 1]);
    return taken;
}

}  // namespace

bool stab_insert(stab_set &s, int64_t from, int64_t to, int32_t id)
{
    // Entry numbers lie in [0, 2^31 - 1); an interval is kept clipped to them.
    from = from < 0 ? 0 : from > INT32_MAX ? INT32_MAX : from;
    to = to < 0 ? 0 : to > INT32_MAX ? INT32_MAX : to;
    if (s.levels == nullptr) {
        s.levels = static_cast<stab_level *>(std::calloc(max_levels, sizeof(stab_level)));
        if (s.levels == nullptr)
            return false;
        s.level_count = max_levels;
    }
    // Gather the new interval and the live ones of every full level below
    // the first level with room for them all.
    int64_t gathered = 1;
    int32_t k = 0;
    while (k < max_levels && s.levels[k].count > 0 && (int64_t{1} << k) < gathered + s.levels[k].count) {
        gathered += s.levels[k].count;
        k++;
    }
    if (k == max_levels)
        return false;
    gathered += s.levels[k].count;
    // The trees of the levels merged are not needed to gather their items.
    for (int32_t i = 0; i <= k; i++) {
        std::free(s.levels[i].max_to);
        s.levels[i].max_to = nullptr;
    }
    auto *items = static_cast<stab_item *>(std::malloc(static_cast<size_t>(gathered) * sizeof(stab_item)));
    if (items == nullptr)
        return false;
    int64_t n = 0;
    items[n++] = stab_item{static_cast<int32_t>(from), static_cast<int32_t>(to), id};
    for (int32_t i = 0; i <= k; i++) {
        for (int64_t j = 0; j < s.levels[i].count; j++)
            if (s.levels[i].items[j].to >= 0)
                items[n++] = s.levels[i].items[j];
        free_level(s.levels[i]);
    }
    if (!build_level(s.levels[k], items, n)) {
        std::free(items);
        return false;
    }
    s.live++;
    return true;
}

void stab_take_sorted(stab_set &s, const int64_t *entries, int64_t n, void (*found)(void *context, int32_t id),
                      void *context)
{
    // Entries past the range of entry numbers lie in no interval.
    int64_t a = std::lower_bound(entries, entries + n, int64_t{0}) - entries;
    int64_t b = std::lower_bound(entries + a, entries + n, int64_t{INT32_MAX}) - entries;
    if (s.live == 0 || a >= b)
        return;
    for (int32_t k = 0; k < s.level_count; k++) {
        stab_level &l = s.levels[k];
        if (l.count > 0)
            s.live -= take_below(l, 1, 0, l.width, entries, a, b, found, context);
    }
}

void stab_take(stab_set &s, int64_t entry, void (*found)(void *context, int32_t id), void *context)
{
    stab_take_sorted(s, &entry, 1, found, context);
}

void stab_clear(stab_set &s)
{
    if (s.levels != nullptr)
        for (int32_t k = 0; k < s.level_count; k++)
            free_level(s.levels[k]);
    std::free(s.levels);
    s = stab_set{nullptr, 0, 0};
}
