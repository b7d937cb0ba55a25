// SPDX-License-Identifier: MIT
// Claims: the log the claim hook keeps, the vertices a claim can cut
// (watched through their segments, the blocks their text entries name
// and the stab sets), and the marks a claim leaves on them.
#include "shortcuts/engine_internal.h"

#include <cstdlib>

namespace {

void mark_vertex(void *engine, int32_t id)
{
    forest_mark(static_cast<shortcut_engine *>(engine)->paths, id);
}

// At most one for each text vertex, for which ready_walks made room.
void add_leaving(shortcut_engine &engine, int32_t id, int32_t block)
{
    int32_t at = ++engine.leaving_count;
    engine.leaving[at] = leaving_link{id, engine.leaving_head[block]};
    engine.leaving_head[block] = at;
}

// The stab set of a text vertex's inside entries, and their first entry
// number there.
stab_set &stabs_of(shortcut_engine &engine, const vertex_span &span, int64_t &j)
{
    int32_t eb = entry_bytes(engine.reading->format_version);
    j = span.first / eb;
    return engine.stabs[span.first % eb];
}

// Keeps id for watch_unwatched; false when there is no room.
bool keep_unwatched(shortcut_engine &engine, int32_t id)
{
    if (engine.unwatched_count == engine.unwatched_room) {
        int64_t room = engine.unwatched_room == 0 ? 1024 : int64_t{engine.unwatched_room} * 2;
        void *p = std::realloc(engine.unwatched, static_cast<size_t>(room) * sizeof(int32_t));
        if (p == nullptr)
            return false;
        engine.unwatched = static_cast<int32_t *>(p);
        engine.unwatched_room = static_cast<int32_t>(room);
    }
    engine.unwatched[engine.unwatched_count++] = id;
    return true;
}

// Before the first claims are applied: each noted text vertex has its
// inside entries indexed against the block map as it is now, which holds
// those claims. A vertex that one of them cuts is marked here, since the
// index then knows its entry as failing from the start and no claim
// hands it on; the others go into the stab sets for the claims to come.
void watch_unwatched(shortcut_engine &engine)
{
    const image_reading &reading = *engine.reading;
    for (int32_t i = 0; i < engine.unwatched_count; i++) {
        int32_t id = engine.unwatched[i];
        vertex_span span = span_of(reading, engine.vertices[id]);
        int64_t j = 0;
        stab_set &stabs = stabs_of(engine, span, j);
        stride_index *x = index_for(engine.strides, reading.image, text_entry, span.first);
        if (x == nullptr && engine.strides.short_of_memory)
            return;
        if (x != nullptr && stride_first_failure(engine.strides, reading.image, *x, j, j + span.inside) >= 0) {
            forest_mark(engine.paths, id);
            continue;
        }
        if (!stab_insert(stabs, j, j + span.inside, id)) {
            engine.short_of_memory = true;
            return;
        }
    }
    std::free(engine.unwatched);
    engine.unwatched = nullptr;
    engine.unwatched_count = 0;
    engine.unwatched_room = 0;
    engine.watch_at_once = true;
}

void text_entries_failed(void *engine, stride_index &x, const int64_t *entries, int64_t n)
{
    stab_take_sorted(static_cast<shortcut_engine *>(engine)->stabs[x.phase], entries, n, mark_vertex, engine);
}

}  // namespace

void note_claim(void *user, int32_t block)
{
    shortcut_engine &engine = *static_cast<shortcut_engine *>(user);
    if (engine.recent_count < engine.recent_room)
        engine.recent_claims[engine.recent_count++] = block;
}

void watch_vertex(shortcut_engine &engine, int32_t id, int32_t leaving_block)
{
    vertex &v = engine.vertices[id];
    if (role_of(v) == terminal_vertex || kind_of(v) != text_entry)
        return;
    if (leaving_block >= 0)
        add_leaving(engine, id, leaving_block);
    vertex_span span = span_of(*engine.reading, v);
    if (span.inside == 0)
        return;
    if (!engine.watch_at_once) {
        if (!keep_unwatched(engine, id))
            engine.short_of_memory = true;
        return;
    }
    int64_t j = 0;
    stab_set &stabs = stabs_of(engine, span, j);
    if (!stab_insert(stabs, j, j + span.inside, id))
        engine.short_of_memory = true;
}

void apply_claims(shortcut_engine &engine)
{
    if (engine.recent_count > 0 && !engine.watch_at_once)
        watch_unwatched(engine);
    for (int32_t i = 0; i < engine.recent_count; i++) {
        int32_t b = engine.recent_claims[i];
        const int32_t *keys = engine.vertex_of + uint64_t{static_cast<uint32_t>(b)} * keys_per_block;
        for (uint64_t k = 0; k < keys_per_block; k++)
            if (keys[k] != 0 && role_of(engine.vertices[keys[k]]) != terminal_vertex)
                forest_mark(engine.paths, keys[k]);
        for (int32_t phase = 0; phase < entry_bytes(engine.reading->format_version); phase++)
            stride_claim(engine.reading->image, engine.strides.at[text_entry][phase], b, text_entries_failed, &engine);
        for (int32_t at = engine.leaving_head[b]; at != 0; at = engine.leaving[at].next)
            forest_mark(engine.paths, engine.leaving[at].vertex);
        engine.leaving_head[b] = 0;
    }
    engine.recent_count = 0;
}
