// SPDX-License-Identifier: MIT
// The engine's lifetime: made with the run record, started with each run,
// its tables made at the first long list that needs them, and all it
// learnt let go when the run ends.
#include "shortcuts/engine_internal.h"

#include <cstdlib>

// The budget of plain readings (shortcuts.h): the image's entries over
// this, unless the run's plain_reading_budget says otherwise.
constexpr int64_t plain_share = 32;

bool ready_plain_reading(shortcut_engine &engine)
{
    engine.in_use = true;
    if (engine.read_plainly != nullptr || engine.short_of_memory)
        return !engine.short_of_memory;
    // A bit for each key: its pages are backed only where lists go.
    engine.read_plainly = static_cast<uint16_t *>(
        std::calloc(static_cast<size_t>(engine.reading->block_count), sizeof(uint16_t)));
    if (engine.read_plainly == nullptr)
        engine.short_of_memory = true;
    return !engine.short_of_memory;
}

bool ready_walks(shortcut_engine &engine)
{
    if (!ready_plain_reading(engine))
        return false;
    if (engine.walks_ready)
        return true;
    image_reading &reading = *engine.reading;
    size_t count = static_cast<size_t>(reading.block_count);
    // Pages of these tables that no vertex touches are never backed.
    engine.vertex_of = static_cast<int32_t *>(std::calloc(count * keys_per_block, sizeof(int32_t)));
    engine.leaving_head = static_cast<int32_t *>(std::calloc(count, sizeof(int32_t)));
    engine.leaving = static_cast<leaving_link *>(std::malloc((count * text_keys_per_block + 1) * sizeof(leaving_link)));
    engine.recent_claims = static_cast<int32_t *>(std::malloc(count * sizeof(int32_t)));
    if (engine.vertex_of == nullptr || engine.leaving_head == nullptr || engine.leaving == nullptr ||
        engine.recent_claims == nullptr) {
        engine.short_of_memory = true;
        return false;
    }
    engine.recent_count = 0;
    engine.recent_room = reading.block_count;
    set_claim_hook(reading.claims, claim_hook{note_claim, &engine});
    engine.walks_ready = true;
    return true;
}

bool shortcuts_short_of_memory(const shortcut_engine &engine)
{
    return engine_short(engine);
}

shortcut_engine *make_engine()
{
    return static_cast<shortcut_engine *>(std::calloc(1, sizeof(shortcut_engine)));
}

void start_engine(shortcut_engine &engine, image_reading &reading, int64_t plain_reading_budget)
{
    engine.reading = &reading;
    start_stride_set(engine.strides, reading.claims, reading.format_version);
    engine.plain_budget = plain_reading_budget >= 0
                              ? plain_reading_budget
                              : int64_t{reading.image.size} / entry_bytes(reading.format_version) / plain_share;
}

void reset_engine(shortcut_engine &engine)
{
    // Most documents have no long list: their runs leave nothing to let go.
    if (!engine.in_use) {
        engine.reading = nullptr;
        return;
    }
    if (engine.walks_ready)
        set_claim_hook(engine.reading->claims, claim_hook{nullptr, nullptr});
    std::free(engine.recent_claims);
    std::free(engine.vertices);
    std::free(engine.vertex_of);
    std::free(engine.leaving_head);
    std::free(engine.leaving);
    std::free(engine.unwatched);
    std::free(engine.read_plainly);
    std::free(engine.own.slots);
    std::free(engine.own.used);
    for (stab_set &s : engine.stabs)
        stab_clear(s);
    reset_forest(engine.paths);
    reset_stride_set(engine.strides);
    // The stride set's claims and version go too: start_engine names them
    // again. A document with no long list never comes this far.
    engine = shortcut_engine{};
}

void free_engine(shortcut_engine *engine)
{
    if (engine == nullptr)
        return;
    reset_engine(*engine);
    std::free(engine);
}
