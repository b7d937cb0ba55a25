// SPDX-License-Identifier: MIT
// Plain reading: a dry run's long list read entry by entry first, the
// segments it has entered remembered so that it takes the laps of its own
// loop at once, and the budget of entries failed lists may read so.
#include "shortcuts/engine_internal.h"

#include <algorithm>
#include <cstdlib>

namespace {

uint64_t slot_hash(uint64_t key)
{
    return key * 0x9E3779B97F4A7C15u >> 17;
}

own_entry *own_slot(own_entries &own, uint64_t key)
{
    uint64_t mask = static_cast<uint64_t>(own.room) - 1;
    for (uint64_t i = slot_hash(key) & mask;; i = (i + 1) & mask)
        if (own.slots[i].key_plus_one == 0 || own.slots[i].key_plus_one == key + 1)
            return &own.slots[i];
}

void forget_own(own_entries &own)
{
    for (int32_t i = 0; i < own.count; i++)
        own.slots[own.used[i]].key_plus_one = 0;
    own.count = 0;
}

// Room for one more; false when there is no memory.
bool own_reserve(own_entries &own)
{
    if (int64_t{own.count} * 2 < own.room)
        return true;
    int64_t room = own.room == 0 ? 64 : int64_t{own.room} * 2;
    if (room > INT32_MAX / 2)
        return false;
    auto *slots = static_cast<own_entry *>(std::calloc(static_cast<size_t>(room), sizeof(own_entry)));
    auto *used = static_cast<int32_t *>(std::malloc(static_cast<size_t>(room) * sizeof(int32_t)));
    if (slots == nullptr || used == nullptr) {
        std::free(slots);
        std::free(used);
        return false;
    }
    own_entries grown{slots, used, 0, static_cast<int32_t>(room)};
    for (int32_t i = 0; i < own.count; i++) {
        const own_entry &e = own.slots[own.used[i]];
        own_entry *at = own_slot(grown, e.key_plus_one - 1);
        *at = e;
        grown.used[grown.count++] = static_cast<int32_t>(at - grown.slots);
    }
    std::free(own.slots);
    std::free(own.used);
    own = grown;
    return true;
}

}  // namespace

plain_reading start_plain_reading(shortcut_engine &engine)
{
    if (!ready_plain_reading(engine))
        return plain_reading{0, 0, true};
    forget_own(engine.own);
    return plain_reading{engine.plain_budget, 0, false};
}

uint64_t segment_entered(const shortcut_engine &engine, entry_kind kind, const chain_cursor &cursor)
{
    const image_reading &reading = *engine.reading;
    segment_entry next{0, false, 0, 0};
    if (!link_entry(reading, cursor.position + cursor.data_left, next))
        return 0;
    int32_t entry_offset = cursor.data_left > 0 ? entry_bytes(reading.format_version) - cursor.data_left : 0;
    return vertex_key(next.block, next.multi, entry_offset, kind) + 1;
}

laps_taken after_link_crossing(shortcut_engine &engine, plain_reading &reading, uint64_t entered, int64_t left,
                               int64_t owed)
{
    laps_taken none{0, 0};
    if (entered == 0)
        return none;
    uint64_t key = entered - 1;
    uint16_t &bits = engine.read_plainly[key / keys_per_block];
    auto bit = static_cast<uint16_t>(1u << (key % keys_per_block));
    if ((bits & bit) != 0 && engine.own.room > 0) {
        const own_entry &before = *own_slot(engine.own, key);
        if (before.key_plus_one != 0) {
            // Every entry the list took since, laps taken at once among
            // them, repeats from here: the stream's state is the same.
            int64_t lap = before.left - left;
            int64_t lap_sum = before.owed - owed;
            int64_t laps = left / lap;
            if (lap_sum > 0 && owed / lap_sum < laps)
                laps = owed / lap_sum;
            return laps_taken{laps * lap, laps * lap_sum};
        }
    }
    if ((bits & bit) != 0 || (engine.walks_ready && engine.vertex_of[key] != 0) || !own_reserve(engine.own)) {
        reading.hand_over = true;
        return none;
    }
    bits = static_cast<uint16_t>(bits | bit);
    own_entry *at = own_slot(engine.own, key);
    *at = own_entry{key + 1, left, owed};
    engine.own.used[engine.own.count++] = static_cast<int32_t>(at - engine.own.slots);
    return none;
}

void finish_plain_reading(shortcut_engine &engine, const plain_reading &reading, bool passed)
{
    if (!passed)
        engine.plain_budget -= std::min(reading.read, engine.plain_budget);
}
