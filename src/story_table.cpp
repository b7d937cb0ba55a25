// SPDX-License-Identifier: MIT
// The story table: stories in discovery order, their characters, and the
// memory those live in.
#include "story_table.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <sys/mman.h>
#include <unistd.h>

#include "memory.h"
#include "report.h"

story_table run_stories = {nullptr, 0, 0};
int64_t story_chars_limit = INT32_MAX;

// Characters that all stories have room for: the sum of their capacities.
static int64_t chars_reserved = 0;

// Room is added 64 stories at a time.
constexpr int32_t story_table_step = 64;
// A story's array grows to 128 entries beyond its new count.
constexpr int32_t story_spare_chars = 128;

void set_story_chars_limit()
{
    long pages = sysconf(_SC_PHYS_PAGES);
    long page_size = sysconf(_SC_PAGESIZE);
    int64_t limit = INT32_MAX;
    if (pages > 0 && page_size > 0) {
        int64_t quarter = int64_t{pages} / 4 * page_size;
        if (quarter / int64_t{sizeof(story_char)} < limit)
            limit = quarter / int64_t{sizeof(story_char)};
    }
    story_chars_limit = limit;
}

[[noreturn]] static void growth_failed()
{
    report_system_error("realloc");
    end_run(1);
}

story *new_story()
{
    story_table &t = run_stories;
    if (t.count == t.capacity) {
        int64_t room = int64_t{t.capacity} + story_table_step;
        void *grown = std::realloc(t.stories, static_cast<size_t>(room) * sizeof(story));
        if (grown == nullptr)
            growth_failed();
        t.stories = static_cast<story *>(grown);
        t.capacity = static_cast<int32_t>(room);
    }
    t.stories[t.count] = story{nullptr, 0, 0};
    return &t.stories[t.count++];
}

// Character arrays live in large mappings with huge pages, handed out from
// the end of the newest one. Stories are filled one at a time, so the story
// that grows is nearly always the last array handed out and grows where it
// is; only when its mapping is full is it copied to a new one, whose size
// doubles with the story. The sizes kept are exactly those of the growth
// rule; what this saves is the page faults and copies of a heap resize.
constexpr int64_t arena_chunk_bytes = int64_t{64} << 20;
constexpr int64_t arena_align_bytes = int64_t{2} << 20;

struct arena_chunk {
    unsigned char *base;
    int64_t size;
    int64_t used;
    int64_t prepared;  // bytes from base already given huge pages and faulted in
};

static arena_chunk arena = {nullptr, 0, 0, 0};

// The newest mapping is prepared 2 MiB ahead of its use, so that what it
// holds beyond the characters is never more than that.
static void prepare_arena()
{
    while (arena.prepared < arena.used && arena.prepared < arena.size) {
        advise_fresh_memory(arena.base + arena.prepared, static_cast<size_t>(arena_align_bytes));
        arena.prepared += arena_align_bytes;
    }
}

// Mappings that are full; the newest is in arena.
static arena_chunk *old_chunks = nullptr;
static size_t old_chunk_count = 0;
static size_t old_chunk_capacity = 0;

static bool keep_old_chunk(const arena_chunk &c)
{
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
static bool new_chunk(int64_t bytes)
{
    int64_t size = std::max(arena_chunk_bytes, bytes);
    size = (size + arena_align_bytes - 1) / arena_align_bytes * arena_align_bytes;
    void *p = mmap(nullptr, static_cast<size_t>(size), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) {
        errno = ENOMEM;
        return false;
    }
    if (arena.base != nullptr && !keep_old_chunk(arena)) {
        munmap(p, static_cast<size_t>(size));
        errno = ENOMEM;
        return false;
    }
    arena = arena_chunk{static_cast<unsigned char *>(p), size, 0, 0};
    return true;
}

// Gives s room for exactly capacity characters, keeping those it holds.
static bool resize_chars(story *s, int64_t capacity)
{
    int64_t bytes = capacity * int64_t{sizeof(story_char)};
    int64_t old_bytes = int64_t{s->capacity} * int64_t{sizeof(story_char)};
    auto *old = reinterpret_cast<unsigned char *>(s->chars);
    bool last = old != nullptr && old + old_bytes == arena.base + arena.used;
    if (last && arena.used - old_bytes + bytes <= arena.size) {
        arena.used += bytes - old_bytes;
        prepare_arena();
        return true;
    }
    if (arena.size - arena.used < bytes) {
        // A story that outgrows its mapping takes one twice its size.
        if (!new_chunk(last ? 2 * bytes : bytes))
            return false;
        last = false;
    }
    unsigned char *moved = arena.base + arena.used;
    arena.used += bytes;
    prepare_arena();
    if (old != nullptr) {
        std::memcpy(moved, old, static_cast<size_t>(int64_t{s->count} * int64_t{sizeof(story_char)}));
        // The old copy is dead: a story that grows through several
        // mappings must not keep its old copies resident.
        release_memory(old, static_cast<size_t>(old_bytes));
    }
    s->chars = reinterpret_cast<story_char *>(moved);
    return true;
}

void append_chars(story *s, const unsigned char *bytes, int32_t n)
{
    int64_t need = int64_t{s->count} + n + story_spare_chars;
    if (need > s->capacity) {
        // Sizes are 64-bit here, so neither need nor the byte size can wrap;
        // past the limits the growth fails as the heap would have refused it.
        if (need > INT32_MAX || chars_reserved - s->capacity + need > story_chars_limit) {
            errno = ENOMEM;
            growth_failed();
        }
        if (!resize_chars(s, need))
            growth_failed();
        chars_reserved += need - s->capacity;
        s->capacity = static_cast<int32_t>(need);
    }
    story_char *out = s->chars + s->count;
    for (int32_t i = 0; i < n; i++)
        out[i] = story_char{bytes[i], 0, 0, 0};
    s->count += n;
}

void tag_chars(story *s, int32_t from, int32_t count, int32_t id, format_kind kind)
{
    story_char *c = s->chars + from;
    if (kind == char_format_ids) {
        for (int32_t i = 0; i < count; i++)
            c[i].char_format = id;
    } else {
        for (int32_t i = 0; i < count; i++)
            c[i].para_format = id;
    }
}

void reset_story_table()
{
    std::free(run_stories.stories);
    run_stories = story_table{nullptr, 0, 0};
    chars_reserved = 0;
    for (size_t i = 0; i < old_chunk_count; i++)
        munmap(old_chunks[i].base, static_cast<size_t>(old_chunks[i].size));
    if (arena.base != nullptr)
        munmap(arena.base, static_cast<size_t>(arena.size));
    arena = arena_chunk{nullptr, 0, 0, 0};
    old_chunk_count = 0;
}
