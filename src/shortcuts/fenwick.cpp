// SPDX-License-Identifier: MIT
// The Fenwick tree's making, additions and prefix sums.
#include "shortcuts/fenwick.h"

#include <cstdlib>

// Each number is held plainly in value and summed in tree, so fenwick_add writes both to keep
// fenwick_value and fenwick_before in agreement.
bool make_fenwick(fenwick_sums &f, int64_t count)
{
    f.count = count;
    f.value = static_cast<int64_t *>(std::calloc(static_cast<size_t>(count + 1), sizeof(int64_t)));
    f.tree = static_cast<int64_t *>(std::calloc(static_cast<size_t>(count + 2), sizeof(int64_t)));
    return f.value != nullptr && f.tree != nullptr;
}

void free_fenwick(fenwick_sums &f)
{
    std::free(f.value);
    std::free(f.tree);
    f = fenwick_sums{};
}

void fenwick_add(fenwick_sums &f, int64_t i, int64_t v)
{
    f.value[i] += v;
    // With count 8, adding to number 2 updates cells 3, 4 and 8.
    for (int64_t k = i + 1; k <= f.count; k += k & -k)
        f.tree[k] += v;
}

int64_t fenwick_before(const fenwick_sums &f, int64_t i)
{
    int64_t sum = 0;
    // For i = 6 this adds cells 6 and 4, covering [4, 6) and [0, 4).
    for (int64_t k = i; k > 0; k -= k & -k)
        sum += f.tree[k];
    return sum;
}
