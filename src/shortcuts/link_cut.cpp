// SPDX-License-Identifier: MIT
// Splay-tree link-cut forest. Every preferred path is a splay tree ordered
// by depth, the root of the forest leftmost; the walk towards the root is
// therefore a walk from right to left.
#include "shortcuts/link_cut.h"

#include <cstdlib>

#include "base/checked.h"

// Totals below a node are held at their caps: an entry count beyond any
// list's length (lists hold fewer than 2^29 entries) and a sum beyond any
// text length. A search compares them only with smaller numbers, and takes
// away only totals that are below the cap. The top bit of `entries` is the
// node's own mark and that of `all_entries` the mark of any node below:
// entry counts are held below 2^31.
struct forest_node {
    int32_t child[2];
    int32_t parent;  // splay parent, or the path parent of a splay root
    uint32_t entries;
    uint32_t sum;
    uint32_t all_entries;
    uint32_t all_sum;
};
static_assert(sizeof(forest_node) == 28);
using node = forest_node;

namespace {

constexpr uint32_t mark_bit = uint32_t{1} << 31;
constexpr uint64_t entries_cap = mark_bit - 1;

uint32_t count_of(uint32_t field)
{
    return field & ~mark_bit;
}
bool mark_of(uint32_t field)
{
    return (field & mark_bit) != 0;
}

bool is_splay_root(node *nodes, int32_t x)
{
    int32_t p = nodes[x].parent;
    return p == 0 || (nodes[p].child[0] != x && nodes[p].child[1] != x);
}

void pull(node *nodes, int32_t x)
{
    node &n = nodes[x];
    const node &l = nodes[n.child[0]];
    const node &r = nodes[n.child[1]];
    uint64_t entries = uint64_t{count_of(l.all_entries)} + count_of(r.all_entries) + count_of(n.entries);
    uint32_t marks = (l.all_entries | r.all_entries | n.entries) & mark_bit;
    n.all_entries = static_cast<uint32_t>(entries > entries_cap ? entries_cap : entries) | marks;
    n.all_sum = capped_sum(capped_sum(l.all_sum, r.all_sum), n.sum);
}

void rotate(node *nodes, int32_t x)
{
    int32_t p = nodes[x].parent;
    int32_t g = nodes[p].parent;
    int side = nodes[p].child[1] == x ? 1 : 0;
    int32_t moved = nodes[x].child[side ^ 1];
    if (!is_splay_root(nodes, p))
        nodes[g].child[nodes[g].child[1] == p ? 1 : 0] = x;
    nodes[x].parent = g;
    nodes[x].child[side ^ 1] = p;
    nodes[p].parent = x;
    nodes[p].child[side] = moved;
    if (moved != 0)
        nodes[moved].parent = p;
    pull(nodes, p);
    pull(nodes, x);
}

void splay(node *nodes, int32_t x)
{
    while (!is_splay_root(nodes, x)) {
        int32_t p = nodes[x].parent;
        if (!is_splay_root(nodes, p)) {
            int32_t g = nodes[p].parent;
            bool same = (nodes[g].child[1] == p) == (nodes[p].child[1] == x);
            rotate(nodes, same ? p : x);
        }
        rotate(nodes, x);
    }
}

// Makes the path from x to its root one splay tree with x at its top and
// nothing deeper than x in it.
void access(node *nodes, int32_t x)
{
    int32_t below = 0;
    for (int32_t y = x; y != 0; y = nodes[y].parent) {
        splay(nodes, y);
        nodes[y].child[1] = below;
        pull(nodes, y);
        below = y;
    }
    splay(nodes, x);
}

void add(path_totals &t, int64_t entries, uint64_t sum, bool marked)
{
    t.entries += entries;
    t.sum = capped_sum(t.sum, sum);
    t.marked = t.marked || marked;
}

}  // namespace

bool forest_reserve(forest &f, int32_t n)
{
    if (n < f.room)
        return true;
    int64_t grown = f.room == 0 ? 1024 : int64_t{f.room} * 2;
    while (grown <= n)
        grown *= 2;
    // Only the empty node needs values before forest_set: the room beyond
    // the nodes set is left untouched, so that it takes no memory.
    void *p = std::realloc(f.nodes, static_cast<size_t>(grown) * sizeof(node));
    if (p == nullptr)
        return false;
    f.nodes = static_cast<node *>(p);
    if (f.room == 0)
        f.nodes[0] = node{};
    f.room = static_cast<int32_t>(grown);
    return true;
}

void forest_set(forest &f, int32_t id, uint32_t entries, uint32_t sum)
{
    node *nodes = f.nodes;
    nodes[id] = node{{0, 0}, 0, entries > entries_cap ? static_cast<uint32_t>(entries_cap) : entries, sum, 0, 0};
    pull(nodes, id);
}

void forest_link(forest &f, int32_t child, int32_t parent)
{
    node *nodes = f.nodes;
    // A root that a search has reached lies inside the splay tree of the
    // path below it, where its parent field is a splay parent. After
    // access it is alone in its splay tree, and the field is the path
    // parent that a link sets. A new node is alone already.
    access(nodes, child);
    nodes[child].parent = parent;
}

void forest_mark(forest &f, int32_t id)
{
    node *nodes = f.nodes;
    splay(nodes, id);
    nodes[id].entries |= mark_bit;
    pull(nodes, id);
}

forest_search forest_find(forest &f, int32_t from, int64_t want)
{
    node *nodes = f.nodes;
    access(nodes, from);
    forest_search out{false, 0, 0, {0, 0, false}, 0};
    // The walk meets `from` first, then the nodes of its left subtree from
    // right to left.
    int32_t x = from;
    bool first = true;
    int32_t last = from;
    while (x != 0) {
        const node &n = nodes[x];
        if (!first) {
            const node &r = nodes[n.child[1]];
            if (count_of(r.all_entries) >= want) {
                x = n.child[1];
                continue;
            }
            want -= count_of(r.all_entries);
            add(out.before, count_of(r.all_entries), r.all_sum, mark_of(r.all_entries));
        }
        first = false;
        last = x;
        if (count_of(n.entries) >= want) {
            out.found = true;
            out.node = x;
            out.taken = want;
            break;
        }
        want -= count_of(n.entries);
        add(out.before, count_of(n.entries), n.sum, mark_of(n.entries));
        x = n.child[0];
    }
    if (!out.found) {
        // The root is the leftmost node visited.
        out.last = last;
        splay(nodes, last);
        return out;
    }
    splay(nodes, out.node);
    return out;
}

path_totals forest_path(forest &f, int32_t from)
{
    node *nodes = f.nodes;
    access(nodes, from);
    const node &n = nodes[from];
    return path_totals{count_of(n.all_entries), n.all_sum, mark_of(n.all_entries)};
}

void reset_forest(forest &f)
{
    std::free(f.nodes);
    f = forest{nullptr, 0};
}
