// SPDX-License-Identifier: MIT
// The forest walk: a dry run's long list answered from the vertices, the
// laps of a loop taken at once.
#include "shortcuts/engine_internal.h"

#include "base/checked.h"

namespace {

// Where the walk ends: its last vertex, the entries it takes there, and
// the sum of the counts before that vertex.
struct walk_end {
    list_answer answer;
    int32_t node;
    int64_t taken;
    uint64_t sum_before;
};

// Walks `want` entries from vertex `from` through the forest, taking the
// laps of a loop at once, and following open vertices as far as the walk
// needs: until it has its entries, or their counts pass `owed`, which
// fails the list (counts never fall, so no later entry can bring the sum
// back). A walk that follows an open vertex finds new vertices or a new
// link each time, so it stops.
walk_end walk_forest(shortcut_engine &engine, int32_t from, int64_t want, int64_t owed)
{
    walk_end out{list_fails, 0, 0, 0};
    forest_search f = forest_find(engine.paths, from, want);
    while (!f.found && !f.before.marked && role_of(engine.vertices[f.last]) == open_vertex) {
        if (f.before.sum > static_cast<uint64_t>(owed))
            return out;
        discovery_bound bound{want - f.before.entries, owed - static_cast<int64_t>(f.before.sum)};
        if (!follow_open(engine, f.last, bound) || engine_short(engine))
            return out;
        f = forest_find(engine.paths, from, want);
    }
    uint64_t sum = f.before.sum;
    if (f.before.marked)
        return out;
    if (!f.found) {
        const vertex &root = engine.vertices[f.last];
        if (role_of(root) != cycle_root)
            return out;  // the walk needs entries past a terminal
        int32_t start = root.stop_or_next;
        int64_t left = want - f.before.entries;
        path_totals lap = forest_path(engine.paths, start);
        if (lap.marked && left > lap.entries)
            return out;
        if (!lap.marked) {
            int64_t laps = (left - 1) / lap.entries;
            left -= laps * lap.entries;
            if (laps > 0)
                sum = capped_sum(sum, lap.sum * static_cast<uint64_t>(laps));
        }
        f = forest_find(engine.paths, start, left);
        if (f.before.marked || !f.found)
            return out;
        sum = capped_sum(sum, f.before.sum);
    }
    out.answer = list_passes;
    out.node = f.node;
    out.taken = f.taken;
    out.sum_before = sum;
    return out;
}

// Whether the first `taken` entries of the vertex pass now, and their sum.
list_answer vertex_prefix(shortcut_engine &engine, const vertex &v, int64_t taken, int64_t &sum)
{
    const image_reading &reading = *engine.reading;
    if ((role_of(v) == terminal_vertex && taken > v.stop_or_next) || block_claimed(reading.claims, segment_of(v)))
        return list_fails;
    int64_t inside = taken - straddled(v);
    entry_kind kind = kind_of(v);
    bool indexed = kind == text_entry && engine.watch_at_once;
    slice_scan s = scan_slice(engine, kind, span_of(reading, v).first, inside, indexed);
    if (s.failure >= 0)
        return list_fails;
    sum = s.sum;
    return list_passes;
}

}  // namespace

list_answer walk_list(shortcut_engine &engine, entry_kind kind, chain_cursor &cursor, int32_t entries, int64_t owed,
                      int64_t &sum)
{
    // Every segment's data starts at an even position and every field and
    // entry has an even length, so cursor positions, and the entry offsets
    // that vertex keys hold, are even.
    if (!ready_walks(engine))
        return list_fails;
    apply_claims(engine);
    const image_reading &reading = *engine.reading;
    const doc_image &image = reading.image;
    int32_t eb = entry_bytes(reading.format_version);
    int64_t position = cursor.position;
    int64_t link_position = position + cursor.data_left;
    int64_t fit = entries_before_link(reading, cursor);
    int64_t own = entries < fit ? entries : fit;
    slice_scan s = scan_slice(engine, kind, position, own, false);
    if (s.failure >= 0 || engine_short(engine))
        return list_fails;
    if (own == entries) {
        sum = s.sum;
        cursor.position += own * eb;
        cursor.data_left -= static_cast<int32_t>(own * eb);
        return list_passes;
    }
    if (link_position > image.size)
        return list_fails;
    exit_read e = read_exit(engine, kind, link_position, static_cast<int32_t>(cursor.data_left - fit * eb));
    if (!e.ok || (e.leaving_block >= 0 && block_claimed(reading.claims, e.leaving_block)))
        return list_fails;
    int64_t owed_after = owed - s.sum - e.leaving_count;
    if (owed_after < 0)
        return list_fails;
    int32_t from = vertex_for(engine, e.key, discovery_bound{entries - own, owed_after});
    if (from == 0 || engine_short(engine))
        return list_fails;
    walk_end w = walk_forest(engine, from, entries - own, owed_after);
    if (w.answer != list_passes)
        return w.answer;
    const vertex &v = engine.vertices[w.node];
    int64_t last = 0;
    list_answer prefix = vertex_prefix(engine, v, w.taken, last);
    if (prefix != list_passes || engine_short(engine))
        return list_fails;
    sum = s.sum + e.leaving_count + static_cast<int64_t>(w.sum_before) + last;
    vertex_span span = span_of(reading, v);
    int64_t end = w.taken <= straddled(v) ? span.first : span.first + (w.taken - straddled(v)) * eb;
    cursor.position = end;
    cursor.data_left = static_cast<int32_t>(span.data_end - end);
    return list_passes;
}
