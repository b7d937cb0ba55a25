// SPDX-License-Identifier: MIT
// The arena the stories' arrays live in: anonymous mappings, handed out
// from the end of the newest one, grown in place where they can be.
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sys/mman.h>

#include "base/memory.h"
#include "stories/storage_internal.h"

// A story's arrays live in mappings, handed out from the end of the newest
// one. Stories are filled one at a time, and a story's text, then its
// character runs, then its paragraph runs, each before the next, so the
// array that grows is nearly always the last one handed out and grows where
// it is; otherwise it is copied to the end, or to a new mapping. The first
// mapping is small and each new one at least twice the last, so that a
// document pays for the storage its stories need and no more.
constexpr int64_t first_chunk_bytes = int64_t{64} << 10;
constexpr int64_t chunk_align_bytes = int64_t{64} << 10;
// No memory advice is given: faulting a mapping's pages in ahead of their
// use gained nothing measurable (within 4 % either way, in both regimes of
// fresh memory) on the largest storage a document can make, 64 MiB of spans.

static bool keep_old_chunk(story_storage &st, const arena_chunk &c)
{
    arena_chunk *&old_chunks = st.old_chunks;
    size_t &old_chunk_count = st.old_chunk_count;
    size_t &old_chunk_capacity = st.old_chunk_capacity;
    if (old_chunk_count == old_chunk_capacity) {
        size_t capacity = old_chunk_capacity == 0 ? 16 : old_chunk_capacity * 2;
        void *grown = std::realloc(old_chunks, capacity * sizeof(arena_chunk));
        if (grown == nullptr)
            return false;
        old_chunks = static_cast<arena_chunk *>(grown);
        old_chunk_capacity = capacity;
    }
    old_chunks[old_chunk_count++] = c;
    return true;
}

// A new mapping of at least bytes; errno is ENOMEM when there is none.
static bool new_chunk(story_storage &st, int64_t bytes)
{
    arena_chunk &arena = st.arena;
    int64_t size = std::max({first_chunk_bytes, 2 * arena.size, bytes});
    size = (size + chunk_align_bytes - 1) / chunk_align_bytes * chunk_align_bytes;
    void *p = mmap(nullptr, static_cast<size_t>(size), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) {
        errno = ENOMEM;
        return false;
    }
    if (arena.base != nullptr && !keep_old_chunk(st, arena)) {
        munmap(p, static_cast<size_t>(size));
        errno = ENOMEM;
        return false;
    }
    arena = arena_chunk{static_cast<unsigned char *>(p), size, 0};
    return true;
}

void *resize_array(story_storage &st, void *old, int64_t old_bytes, int64_t bytes, int64_t keep, int64_t align)
{
    arena_chunk &arena = st.arena;
    auto *p = static_cast<unsigned char *>(old);
    bool last = p != nullptr && p + old_bytes == arena.base + arena.used;
    if (last && arena.used - old_bytes + bytes <= arena.size) {
        arena.used += bytes - old_bytes;
        return p;
    }
    int64_t start = (arena.used + align - 1) / align * align;
    if (arena.base == nullptr || arena.size - start < bytes) {
        // An array that outgrows its mapping takes one twice its size.
        if (!new_chunk(st, last ? 2 * bytes : bytes)) {
            growth_failed(st);
            return nullptr;
        }
        start = 0;
    }
    unsigned char *moved = arena.base + start;
    arena.used = start + bytes;
    if (p != nullptr) {
        std::memcpy(moved, p, static_cast<size_t>(keep));
        // The old copy is dead: an array that grows through several
        // mappings must not keep its old copies resident.
        release_memory(p, static_cast<size_t>(old_bytes));
    }
    return moved;
}

void give_back_room(arena_chunk &arena, const void *array, int64_t room_bytes, int64_t used_bytes)
{
    if (room_bytes > used_bytes && static_cast<const unsigned char *>(array) + room_bytes == arena.base + arena.used)
        arena.used -= room_bytes - used_bytes;
}

void release_arena(story_storage &st)
{
    for (size_t i = 0; i < st.old_chunk_count; i++)
        munmap(st.old_chunks[i].base, static_cast<size_t>(st.old_chunks[i].size));
    if (st.arena.base != nullptr)
        munmap(st.arena.base, static_cast<size_t>(st.arena.size));
    std::free(st.old_chunks);
}
