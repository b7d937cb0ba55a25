// SPDX-License-Identifier: MIT
// The story table: stories in discovery order, their text spans and format
// ids, and the memory those live in.
#include "story_table.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <sys/mman.h>
#include <unistd.h>

#include "load.h"
#include "memory.h"
#include "report.h"

story_table run_stories = {nullptr, 0, 0};
int64_t story_storage_limit = INT64_MAX;

// Bytes that all stories keep: their spans and kept bytes, their run lists
// and their ids kept one per character.
static int64_t storage_reserved = 0;

// The image the spans name.
static doc_image story_image = {nullptr, 0};

// Room is added 64 stories at a time.
constexpr int32_t story_table_step = 64;
// A story's text grows to 128 characters beyond its new count.
constexpr int32_t story_spare_chars = 128;
// A run list starts with room for 4 runs and doubles; so do a story's
// spans, and its kept bytes from 32.
constexpr int64_t first_run_room = 4;
constexpr int64_t first_span_room = 4;
constexpr int64_t first_kept_room = 32;

void set_story_storage_limit()
{
    long pages = sysconf(_SC_PHYS_PAGES);
    long page_size = sysconf(_SC_PAGESIZE);
    int64_t limit = INT64_MAX;
    if (pages > 0 && page_size > 0)
        limit = int64_t{pages} / 4 * page_size;
    story_storage_limit = limit;
}

[[noreturn]] static void growth_failed()
{
    // Stories grown from lost pages are not what the document holds.
    end_if_image_lost();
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
    t.stories[t.count] = story{nullptr, 0, 0, nullptr, 0, 0, 0, 0, {nullptr, 0, 0, nullptr}, {nullptr, 0, 0, nullptr}, -1};
    return &t.stories[t.count++];
}

// A story's arrays live in mappings, handed out from the end of the newest
// one. Stories are filled one at a time, and a story's text, then its
// character runs, then its paragraph runs, each before the next, so the
// array that grows is nearly always the last one handed out and grows where
// it is; otherwise it is copied to the end, or to a new mapping. The first
// mapping is small and each new one at least twice the last, so that a
// document pays for the storage its stories need and no more.
constexpr int64_t first_chunk_bytes = int64_t{64} << 10;
constexpr int64_t chunk_align_bytes = int64_t{64} << 10;
// Arrays start on a multiple of 8 bytes, which the spans, runs and ids need.
constexpr int64_t array_align = 8;
// No memory advice is given: faulting a mapping's pages in ahead of their
// use gained nothing measurable (within 4 % either way, in both regimes of
// fresh memory) on the largest storage a document can make, 64 MiB of spans.

struct arena_chunk {
    unsigned char *base;
    int64_t size;
    int64_t used;
};

static arena_chunk arena = {nullptr, 0, 0};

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
    int64_t size = std::max({first_chunk_bytes, 2 * arena.size, bytes});
    size = (size + chunk_align_bytes - 1) / chunk_align_bytes * chunk_align_bytes;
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
    arena = arena_chunk{static_cast<unsigned char *>(p), size, 0};
    return true;
}

// Gives an array of old_bytes (none when old is null) room for exactly
// bytes, keeping its first keep bytes; ends the run when there is no room.
static void *resize_array(void *old, int64_t old_bytes, int64_t bytes, int64_t keep)
{
    auto *p = static_cast<unsigned char *>(old);
    bool last = p != nullptr && p + old_bytes == arena.base + arena.used;
    if (last && arena.used - old_bytes + bytes <= arena.size) {
        arena.used += bytes - old_bytes;
        return p;
    }
    int64_t start = (arena.used + array_align - 1) / array_align * array_align;
    if (arena.base == nullptr || arena.size - start < bytes) {
        // An array that outgrows its mapping takes one twice its size.
        if (!new_chunk(last ? 2 * bytes : bytes))
            growth_failed();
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

// Counts more bytes of story storage, failing as a refused resize would
// past the limit. All sizes here are 64-bit and at most a few times
// 2^31, so none of them can wrap.
static void reserve_storage(int64_t more)
{
    if (more > story_storage_limit - storage_reserved) {
        errno = ENOMEM;
        growth_failed();
    }
    storage_reserved += more;
}

constexpr int64_t run_bytes = sizeof(format_run);
constexpr int64_t id_bytes = sizeof(int32_t);

static void grow_each(format_ids &ids, int64_t old_capacity, int64_t capacity, int32_t count)
{
    if (ids.each != nullptr)
        ids.each = static_cast<int32_t *>(
            resize_array(ids.each, old_capacity * id_bytes, capacity * id_bytes, count * id_bytes));
}

// Gives s room for exactly capacity characters in any ids it keeps one per
// character; its text grows by what it keeps.
static void grow_story(story *s, int64_t capacity)
{
    int64_t kinds = (s->char_ids.each != nullptr ? 1 : 0) + (s->para_ids.each != nullptr ? 1 : 0);
    reserve_storage((capacity - s->capacity) * id_bytes * kinds);
    grow_each(s->char_ids, s->capacity, capacity, s->count);
    grow_each(s->para_ids, s->capacity, capacity, s->count);
    s->capacity = static_cast<int32_t>(capacity);
}

// The growth rule: a story grows to 128 characters beyond its new count,
// and never past 2^31 - 1.
static void make_room(story *s, int32_t n)
{
    int64_t need = int64_t{s->count} + n + story_spare_chars;
    if (need > s->capacity) {
        if (need > INT32_MAX) {
            errno = ENOMEM;
            growth_failed();
        }
        grow_story(s, need);
    }
}

constexpr int64_t span_bytes_each = sizeof(text_span);

static void push_span(story *s, uint32_t from)
{
    if (s->span_count == s->span_capacity) {
        int64_t room = s->span_capacity == 0 ? first_span_room : int64_t{s->span_capacity} * 2;
        room = std::min(room, int64_t{INT32_MAX});
        s->spans = static_cast<text_span *>(resize_array(s->spans, s->span_capacity * span_bytes_each,
                                                         room * span_bytes_each, s->span_count * span_bytes_each));
        s->span_capacity = static_cast<int32_t>(room);
    }
    reserve_storage(span_bytes_each);
    s->spans[s->span_count++] = text_span{s->count, from};
}

// The characters since the end of the span before the last.
static int32_t last_span_length(const story &s)
{
    int32_t start = s.span_count > 1 ? s.spans[s.span_count - 2].end : 0;
    return s.spans[s.span_count - 1].end - start;
}

// Copies n bytes to the end of s's kept bytes, in a span of kept bytes.
static void keep_bytes(story *s, const unsigned char *bytes, int32_t n)
{
    if (int64_t{s->kept_count} + n > s->kept_capacity) {
        int64_t room = std::max({first_kept_room, int64_t{s->kept_capacity} * 2, int64_t{s->kept_count} + n});
        room = std::min(room, int64_t{INT32_MAX});
        s->kept = static_cast<unsigned char *>(resize_array(s->kept, s->kept_capacity, room, s->kept_count));
        s->kept_capacity = static_cast<int32_t>(room);
    }
    bool continues = s->span_count > 0 && (s->spans[s->span_count - 1].from & kept_bytes) != 0;
    if (!continues)
        push_span(s, kept_bytes | static_cast<uint32_t>(s->kept_count));
    reserve_storage(n);
    std::memcpy(s->kept + s->kept_count, bytes, static_cast<size_t>(n));
    s->kept_count += n;
}

// The characters just appended get ids 0 where ids are kept one each.
static void finish_append(story *s, int32_t n)
{
    for (format_ids *ids : {&s->char_ids, &s->para_ids}) {
        if (ids->each != nullptr)
            std::fill(ids->each + s->count, ids->each + s->count + n, 0);
    }
    s->count += n;
    s->spans[s->span_count - 1].end = s->count;
}

void append_chars(story *s, const unsigned char *bytes, int32_t n)
{
    make_room(s, n);
    keep_bytes(s, bytes, n);
    finish_append(s, n);
}

void append_image_chars(story *s, int64_t offset, int32_t n)
{
    make_room(s, n);
    const text_span *last = s->span_count > 0 ? &s->spans[s->span_count - 1] : nullptr;
    bool continues = last != nullptr && (last->from & kept_bytes) == 0 &&
                     int64_t{last->from} + last_span_length(*s) == offset;
    if (!continues && n >= shortest_reference)
        push_span(s, static_cast<uint32_t>(offset));
    else if (!continues)
        keep_bytes(s, image_span(story_image, offset, n), n);
    finish_append(s, n);
}

// Doubles the room for runs, unless they would then take more room than
// one id per character of s; false then.
static bool grow_runs(const story &s, format_ids &ids)
{
    int64_t room = ids.capacity == 0 ? first_run_room : int64_t{ids.capacity} * 2;
    if (room * run_bytes > int64_t{s.capacity} * id_bytes)
        return false;
    reserve_storage((room - ids.capacity) * run_bytes);
    ids.runs = static_cast<format_run *>(
        resize_array(ids.runs, ids.capacity * run_bytes, room * run_bytes, ids.count * run_bytes));
    ids.capacity = static_cast<int32_t>(room);
    return true;
}

// Sets the ids up to end to id: the last run is lengthened when it has
// the same id, so that runs that continue one another cost nothing more.
static bool push_run(const story &s, format_ids &ids, int32_t end, int32_t id)
{
    if (ids.count > 0 && ids.runs[ids.count - 1].id == id) {
        ids.runs[ids.count - 1].end = end;
        return true;
    }
    if (ids.count == ids.capacity && !grow_runs(s, ids))
        return false;
    ids.runs[ids.count++] = format_run{end, id};
    return true;
}

// Adds the run from..end - 1 with id, after a run of id 0 over any gap
// since the last; false when runs cannot hold it: it starts before the
// last one ends, or there would be too many.
static bool add_run(const story &s, format_ids &ids, int32_t from, int32_t end, int32_t id)
{
    int32_t covered = ids.count == 0 ? 0 : ids.runs[ids.count - 1].end;
    if (from < covered)
        return false;
    if (from > covered && !push_run(s, ids, from, 0))
        return false;
    return push_run(s, ids, end, id);
}

// From now on the ids of this kind are kept one per character.
static void keep_each(const story &s, format_ids &ids)
{
    storage_reserved -= ids.capacity * run_bytes;
    reserve_storage(s.capacity * id_bytes);
    auto *each = static_cast<int32_t *>(resize_array(nullptr, 0, s.capacity * id_bytes, 0));
    int32_t from = 0;
    for (int32_t r = 0; r < ids.count; r++) {
        std::fill(each + from, each + ids.runs[r].end, ids.runs[r].id);
        from = ids.runs[r].end;
    }
    std::fill(each + from, each + s.count, 0);
    release_memory(ids.runs, static_cast<size_t>(ids.capacity * run_bytes));
    ids = format_ids{nullptr, 0, 0, each};
}

void tag_chars(story *s, int32_t from, int32_t count, int32_t id, format_kind kind)
{
    if (from < 0 || count <= 0 || from >= s->count)
        return;
    int32_t end = count < s->count - from ? from + count : s->count;
    format_ids &ids = kind == char_format_ids ? s->char_ids : s->para_ids;
    if (ids.each == nullptr && !add_run(*s, ids, from, end, id))
        keep_each(*s, ids);
    if (ids.each != nullptr)
        std::fill(ids.each + from, ids.each + end, id);
}

static int32_t id_at(const format_ids &ids, int32_t index)
{
    if (ids.each != nullptr)
        return ids.each[index];
    // The first run that ends after index holds it.
    const format_run *r = std::upper_bound(ids.runs, ids.runs + ids.count, index,
                                           [](int32_t i, const format_run &run) { return i < run.end; });
    return r == ids.runs + ids.count ? 0 : r->id;
}

const unsigned char *span_bytes(const story &s, int32_t k, int32_t &length)
{
    const text_span &span = s.spans[k];
    length = span.end - (k > 0 ? s.spans[k - 1].end : 0);
    if ((span.from & kept_bytes) != 0)
        return s.kept + (span.from & ~kept_bytes);
    const unsigned char *bytes = image_span(story_image, span.from, length);
    if (bytes == nullptr)
        length = 0;
    return bytes;
}

story_char story_char_at(const story &s, int32_t index)
{
    // The first span that ends after index holds it.
    const text_span *span = std::upper_bound(s.spans, s.spans + s.span_count, index,
                                             [](int32_t i, const text_span &t) { return i < t.end; });
    auto k = static_cast<int32_t>(span - s.spans);
    int32_t length = 0;
    const unsigned char *bytes = span_bytes(s, k, length);
    int32_t start = span->end - length;
    return story_char{bytes[index - start], 0, id_at(s.char_ids, index), id_at(s.para_ids, index)};
}

void set_story_image(const doc_image &image)
{
    story_image = image;
}

void reset_story_table()
{
    std::free(run_stories.stories);
    run_stories = story_table{nullptr, 0, 0};
    storage_reserved = 0;
    story_image = doc_image{nullptr, 0};
    for (size_t i = 0; i < old_chunk_count; i++)
        munmap(old_chunks[i].base, static_cast<size_t>(old_chunks[i].size));
    if (arena.base != nullptr)
        munmap(arena.base, static_cast<size_t>(arena.size));
    arena = arena_chunk{nullptr, 0, 0};
    std::free(old_chunks);
    old_chunks = nullptr;
    old_chunk_count = 0;
    old_chunk_capacity = 0;
}
