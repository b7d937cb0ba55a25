// SPDX-License-Identifier: MIT
// A forest of linked paths with sums along them (a link-cut tree): each
// node leads to at most one parent, and the walk from a node towards its
// root can be searched by the number of entries it crosses in logarithmic
// amortised time, however long the path and however often nodes are added.
#pragma once
#include <cstdint>

// What a node carries: the entries it stands for (held at most at
// 2^31 - 1, beyond any list's length, and so are the entries of a path
// inside the tree), the sum of their counts (held at most at UINT32_MAX,
// beyond any text length) and whether one of them is known to fail.
struct path_totals {
    int64_t entries;
    uint64_t sum;
    bool marked;
};

// The forest's nodes: ids 1 to room - 1, and node 0, the empty node.
struct forest_node;
struct forest {
    forest_node *nodes;
    int32_t room;
};

// Room for node ids 1 to n; false when there is no memory.
bool forest_reserve(forest &f, int32_t n);

// Node id's own values; a new node has no parent.
void forest_set(forest &f, int32_t id, uint32_t entries, uint32_t sum);

// Gives root `child` (a node with no parent) the parent `parent`.
void forest_link(forest &f, int32_t child, int32_t parent);

// Marks node id as holding a failing entry.
void forest_mark(forest &f, int32_t id);

// Walking from node `from` towards its root: the node holding the
// entry numbered want (from 1), how many of that node's entries the walk
// takes, and the totals of the nodes before it. found is false when the
// path holds fewer entries; then before is the whole path's totals and
// last its root.
struct forest_search {
    bool found;
    int32_t node;
    int64_t taken;
    path_totals before;
    int32_t last;
};
forest_search forest_find(forest &f, int32_t from, int64_t want);

// The totals of the whole path from node `from` to its root.
path_totals forest_path(forest &f, int32_t from);

void reset_forest(forest &f);
