// SPDX-License-Identifier: MIT
// Discovery: what the entries of a segment and its exit give, read
// directly or through the stride index, and the vertices a walk finds
// from them, linked into the forest as they are found.
#include "shortcuts/engine_internal.h"

#include <cstdlib>

#include "base/checked.h"
#include "format/readers.h"

namespace {

// Slices up to this many entries are read directly; longer ones through
// the stride index.
constexpr int64_t direct_entries = 64;

// Vertex ids reach at most 16 for each block, below 2^27; 0 when there is
// no room for another.
int32_t new_vertex(shortcut_engine &engine)
{
    if (engine.vertex_count + 1 >= engine.vertex_room) {
        int64_t room = engine.vertex_room == 0 ? 1024 : int64_t{engine.vertex_room} * 2;
        void *p = std::realloc(engine.vertices, static_cast<size_t>(room) * sizeof(vertex));
        if (p == nullptr) {
            engine.short_of_memory = true;
            return 0;
        }
        engine.vertices = static_cast<vertex *>(p);
        engine.vertex_room = static_cast<int32_t>(room);
    }
    if (!forest_reserve(engine.paths, engine.vertex_count + 1)) {
        engine.short_of_memory = true;
        return 0;
    }
    return ++engine.vertex_count;
}

// Entries [0, n) at position read one by one: for the short slices, and
// for a phase whose entries would not lie in the image (which cannot
// happen for an image of whole blocks).
slice_scan read_slice(const image_reading &reading, entry_kind kind, int64_t position, int64_t n)
{
    int32_t eb = entry_bytes(reading.format_version);
    const unsigned char *p = image_span(reading.image, position, n * eb);
    if (p == nullptr)
        return slice_scan{0, 0};
    int64_t sum = 0;
    int64_t passing = entries_within(reading, kind, p, n, INT64_MAX, sum);
    return passing < n ? slice_scan{passing, 0} : slice_scan{-1, sum};
}

// Fills in a new vertex for key and returns its successor's key in *next,
// or leaves it a terminal.
void describe_vertex(shortcut_engine &engine, vertex &v, uint64_t key, uint64_t *next, uint32_t *sum,
                     int32_t *leaving_block)
{
    const image_reading &reading = *engine.reading;
    const doc_image &image = reading.image;
    v.bits = static_cast<uint32_t>(key);
    v.stop_or_next = 0;
    *sum = 0;
    *leaving_block = -1;
    int32_t entry_offset = entry_offset_of(v);
    entry_kind kind = kind_of(v);
    vertex_span span = span_of(reading, v);
    if (block_claimed(reading.claims, segment_of(v))) {
        make_terminal(v, 0);
        return;
    }
    slice_scan s = scan_slice(engine, kind, span.first, span.inside, kind == text_entry && engine.watch_at_once);
    if (s.failure >= 0) {
        make_terminal(v, straddled(v) + static_cast<int32_t>(s.failure));
        return;
    }
    if (span.data_end > image.size) {
        make_terminal(v, straddled(v) + span.inside);
        return;
    }
    int64_t inside_bytes = int64_t{span.inside} * entry_bytes(reading.format_version);
    auto left_over = static_cast<int32_t>(span.data_length - entry_offset - inside_bytes);
    exit_read e = read_exit(engine, kind, span.data_end, left_over);
    if (!e.ok || (e.leaving_block >= 0 && block_claimed(reading.claims, e.leaving_block))) {
        make_terminal(v, straddled(v) + span.inside);
        return;
    }
    *next = e.key;
    *leaving_block = e.leaving_block;
    *sum = capped_sum(static_cast<uint64_t>(s.sum), static_cast<uint64_t>(e.leaving_count));
}

}  // namespace

slice_scan scan_slice(shortcut_engine &engine, entry_kind kind, int64_t position, int64_t n, bool indexed)
{
    const image_reading &reading = *engine.reading;
    if (n == 0)
        return slice_scan{-1, 0};
    if (!indexed && n <= direct_entries)
        return read_slice(reading, kind, position, n);
    stride_index *x = index_for(engine.strides, reading.image, kind, position);
    if (x == nullptr && engine.strides.short_of_memory)
        return slice_scan{0, 0};
    if (x == nullptr)
        return read_slice(reading, kind, position, n);
    int64_t j = stride_entry(*x, position);
    int64_t f = stride_first_failure(engine.strides, reading.image, *x, j, j + n);
    if (f >= 0)
        return slice_scan{f - j, 0};
    return slice_scan{-1, stride_sum(engine.strides, reading.image, *x, j, j + n)};
}

exit_read read_exit(const shortcut_engine &engine, entry_kind kind, int64_t link_position, int32_t left_over)
{
    const image_reading &reading = *engine.reading;
    const doc_image &image = reading.image;
    exit_read out{false, 0, 0, -1};
    segment_entry next{0, false, 0, 0};
    if (!link_entry(reading, link_position, next))
        return out;
    int32_t eb = entry_bytes(reading.format_version);
    int32_t entry_offset = left_over > 0 ? eb - left_over : 0;
    if (left_over > 0) {
        unsigned char bytes[8];
        const unsigned char *tail = image_span(image, link_position - left_over, left_over);
        const unsigned char *head = image_span(image, next.data, entry_offset);
        if (tail == nullptr || head == nullptr)
            return out;
        for (int32_t i = 0; i < left_over; i++)
            bytes[i] = tail[i];
        for (int32_t i = 0; i < entry_offset; i++)
            bytes[left_over + i] = head[i];
        entry_fields f = decode_entry(bytes, kind, reading.format_version);
        if (!entry_passes_alone(f, kind, reading.block_count))
            return out;
        out.leaving_count = f.count;
        if (kind == text_entry)
            out.leaving_block = f.first - 1;
    }
    out.ok = true;
    out.key = vertex_key(next.block, next.multi, entry_offset, kind);
    return out;
}

int32_t vertex_for(shortcut_engine &engine, uint64_t key, discovery_bound bound)
{
    int32_t known = engine.vertex_of[key];
    if (known != 0)
        return known;
    // The vertices one discovery finds are numbered in walk order from first.
    int32_t first = engine.vertex_count + 1;
    int32_t found = 0;
    int32_t end = 0;  // the known vertex the walk reached, or 0 at a terminal or an open vertex
    int64_t entries = 0;
    int64_t sum = 0;
    uint64_t at = key;
    for (;;) {
        end = engine.vertex_of[at];
        if (end != 0)
            break;
        int32_t id = new_vertex(engine);
        if (id == 0)
            return 0;
        vertex &v = engine.vertices[id];
        uint64_t next = 0;
        uint32_t own_sum = 0;
        int32_t leaving_block = -1;
        describe_vertex(engine, v, at, &next, &own_sum, &leaving_block);
        v.bits |= pending_bit;
        engine.vertex_of[at] = id;
        int32_t own_entries = straddled(v) + span_of(*engine.reading, v).inside;
        forest_set(engine.paths, id, static_cast<uint32_t>(own_entries), own_sum);
        found++;
        watch_vertex(engine, id, leaving_block);
        if (role_of(v) == terminal_vertex)
            break;
        entries += own_entries;
        sum += own_sum;
        if (entries >= bound.entries || sum > bound.sum) {
            set_role(v, open_vertex);
            v.stop_or_next = static_cast<int32_t>(next);
            break;
        }
        at = next;
    }
    // Settled from the far end, so that every link goes to a vertex whose
    // own place in the forest is fixed.
    for (int32_t i = found; i-- > 0;) {
        int32_t id = first + i;
        vertex &v = engine.vertices[id];
        if (i + 1 < found)
            forest_link(engine.paths, id, id + 1);
        else if (role_of(v) == inner_vertex && is_pending(engine.vertices[end])) {
            set_role(v, cycle_root);
            v.stop_or_next = end;
        } else if (role_of(v) == inner_vertex) {
            forest_link(engine.paths, id, end);
        }
        v.bits &= ~pending_bit;
    }
    return engine.vertex_of[key];
}

bool follow_open(shortcut_engine &engine, int32_t root, discovery_bound bound)
{
    uint64_t key = static_cast<uint32_t>(engine.vertices[root].stop_or_next);
    int32_t next = vertex_for(engine, key, bound);
    if (next == 0)
        return false;
    vertex &v = engine.vertices[root];
    forest_search to_root = forest_find(engine.paths, next, INT64_MAX);
    if (!to_root.found && to_root.last == root) {
        set_role(v, cycle_root);
        v.stop_or_next = next;
    } else {
        set_role(v, inner_vertex);
        v.stop_or_next = 0;
        forest_link(engine.paths, root, next);
    }
    return true;
}
