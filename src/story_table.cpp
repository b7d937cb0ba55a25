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

#include "memory.h"

// Room is added 64 stories at a time.
constexpr int32_t story_table_step = 64;
// A story's text grows to 128 characters beyond its new count.
constexpr int32_t story_spare_chars = 128;
// A run list keeps its first run in the story itself, then room for 2
// runs, doubling; a story's spans start with room for 1 and double, and
// its kept bytes from 8: a story of one run of each kind and one span
// keeps no more than its record and the span.
constexpr int64_t first_span_room = 1;
constexpr int64_t first_kept_room = 8;

int64_t machine_story_storage_limit()
{
    long pages = sysconf(_SC_PHYS_PAGES);
    long page_size = sysconf(_SC_PAGESIZE);
    int64_t limit = INT64_MAX;
    if (pages > 0 && page_size > 0)
        limit = int64_t{pages} / 4 * page_size;
    return limit;
}

void start_story_storage(story_storage &st, const doc_image &image, int64_t limit)
{
    reset_story_storage(st);
    st.image = image;
    st.limit = limit;
}

// A growth that cannot be had fails for good: the run ends with the
// "realloc" report.
static bool growth_failed(story_storage &st)
{
    st.failed = true;
    return false;
}

story *new_story(story_storage &st)
{
    story_table &t = st.table;
    if (st.failed)
        return nullptr;
    if (t.count == t.capacity) {
        int64_t room = int64_t{t.capacity} + story_table_step;
        void *grown = std::realloc(t.stories, static_cast<size_t>(room) * sizeof(story));
        if (grown == nullptr) {
            growth_failed(st);
            return nullptr;
        }
        t.stories = static_cast<story *>(grown);
        t.capacity = static_cast<int32_t>(room);
    }
    t.stories[t.count] = story{};
    t.stories[t.count].candidate = -1;
    st.room = story_room{0, 0, 0, 0, 0};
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

// Gives an array of old_bytes (none when old is null) room for exactly
// bytes, keeping its first keep bytes; nullptr when there is no room.
static void *resize_array(story_storage &st, void *old, int64_t old_bytes, int64_t bytes, int64_t keep)
{
    arena_chunk &arena = st.arena;
    auto *p = static_cast<unsigned char *>(old);
    bool last = p != nullptr && p + old_bytes == arena.base + arena.used;
    if (last && arena.used - old_bytes + bytes <= arena.size) {
        arena.used += bytes - old_bytes;
        return p;
    }
    int64_t start = (arena.used + array_align - 1) / array_align * array_align;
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

// Counts more bytes of story storage, failing as a refused resize would
// past the limit. All sizes here are 64-bit and at most a few times
// 2^31, so none of them can wrap.
static bool reserve_storage(story_storage &st, int64_t more)
{
    if (st.failed || more > st.limit - st.reserved)
        return growth_failed(st);
    st.reserved += more;
    return true;
}

constexpr int64_t run_bytes = sizeof(format_run);
constexpr int64_t id_bytes = sizeof(int32_t);

static bool grow_each(story_storage &st, format_ids &ids, int64_t old_capacity, int64_t capacity, int32_t count)
{
    if (ids.count == each_form)
        ids.each = static_cast<int32_t *>(
            resize_array(st, ids.each, old_capacity * id_bytes, capacity * id_bytes, count * id_bytes));
    return !st.failed;
}

// Gives s room for exactly capacity characters in any ids it keeps one per
// character; its text grows by what it keeps.
static bool grow_story(story_storage &st, story *s, int64_t capacity)
{
    int64_t kinds = (s->char_ids.count == each_form ? 1 : 0) + (s->para_ids.count == each_form ? 1 : 0);
    if (!reserve_storage(st, (capacity - st.room.chars) * id_bytes * kinds) ||
        !grow_each(st, s->char_ids, st.room.chars, capacity, s->count) ||
        !grow_each(st, s->para_ids, st.room.chars, capacity, s->count))
        return false;
    st.room.chars = static_cast<int32_t>(capacity);
    return true;
}

// The growth rule: a story grows to 128 characters beyond its new count,
// and never past 2^31 - 1.
static bool make_room(story_storage &st, story *s, int32_t n)
{
    int64_t need = int64_t{s->count} + n + story_spare_chars;
    if (need <= st.room.chars)
        return true;
    if (need > INT32_MAX)
        return growth_failed(st);
    return grow_story(st, s, need);
}

constexpr int64_t span_bytes_each = sizeof(text_span);

static bool push_span(story_storage &st, story *s, uint32_t from)
{
    if (s->span_count == st.room.spans) {
        int64_t room = st.room.spans == 0 ? first_span_room : int64_t{st.room.spans} * 2;
        room = std::min(room, int64_t{INT32_MAX});
        auto *spans = static_cast<text_span *>(resize_array(st, s->spans, st.room.spans * span_bytes_each,
                                                            room * span_bytes_each, s->span_count * span_bytes_each));
        if (spans == nullptr)
            return false;
        s->spans = spans;
        st.room.spans = static_cast<int32_t>(room);
    }
    if (!reserve_storage(st, span_bytes_each))
        return false;
    s->spans[s->span_count++] = text_span{s->count, from};
    return true;
}

// The characters since the end of the span before the last.
static int32_t last_span_length(const story &s)
{
    int32_t start = s.span_count > 1 ? s.spans[s.span_count - 2].end : 0;
    return s.spans[s.span_count - 1].end - start;
}

// Copies n bytes to the end of s's kept bytes, in a span of kept bytes.
static bool keep_bytes(story_storage &st, story *s, const unsigned char *bytes, int32_t n)
{
    if (int64_t{s->kept_count} + n > st.room.kept) {
        int64_t room = std::max({first_kept_room, int64_t{st.room.kept} * 2, int64_t{s->kept_count} + n});
        room = std::min(room, int64_t{INT32_MAX});
        auto *kept = static_cast<unsigned char *>(resize_array(st, s->kept, st.room.kept, room, s->kept_count));
        if (kept == nullptr)
            return false;
        s->kept = kept;
        st.room.kept = static_cast<int32_t>(room);
    }
    bool continues = s->span_count > 0 && (s->spans[s->span_count - 1].from & kept_bytes) != 0;
    if (!continues && !push_span(st, s, kept_bytes | static_cast<uint32_t>(s->kept_count)))
        return false;
    if (!reserve_storage(st, n))
        return false;
    std::memcpy(s->kept + s->kept_count, bytes, static_cast<size_t>(n));
    s->kept_count += n;
    return true;
}

// The characters just appended get ids 0 where ids are kept one each.
static void finish_append(story *s, int32_t n)
{
    for (format_ids *ids : {&s->char_ids, &s->para_ids}) {
        if (ids->count == each_form)
            std::fill(ids->each + s->count, ids->each + s->count + n, 0);
    }
    s->count += n;
    s->spans[s->span_count - 1].end = s->count;
}

bool append_chars(story_storage &st, story *s, const unsigned char *bytes, int32_t n)
{
    if (!make_room(st, s, n) || !keep_bytes(st, s, bytes, n))
        return false;
    finish_append(s, n);
    return true;
}

bool append_image_chars(story_storage &st, story *s, int64_t offset, int32_t n)
{
    if (!make_room(st, s, n))
        return false;
    const text_span *last = s->span_count > 0 ? &s->spans[s->span_count - 1] : nullptr;
    bool continues = last != nullptr && (last->from & kept_bytes) == 0 &&
                     int64_t{last->from} + last_span_length(*s) == offset;
    if (!continues && n >= shortest_reference && !push_span(st, s, static_cast<uint32_t>(offset)))
        return false;
    if (!continues && n < shortest_reference && !keep_bytes(st, s, image_span(st.image, offset, n), n))
        return false;
    finish_append(s, n);
    return true;
}

// Gives the runs of ids, which are kept in the storage, room for `room`,
// unless they would then take more room than one id per character of s;
// false then.
// Also false when the storage fails, which the caller tells by st.failed.
static int32_t &runs_room(story_storage &st, const story &s, const format_ids &ids)
{
    return &ids == &s.char_ids ? st.room.char_runs : st.room.para_runs;
}

static bool grow_runs(story_storage &st, const story &s, format_ids &ids, int64_t room)
{
    int32_t &capacity = runs_room(st, s, ids);
    if (room * run_bytes > int64_t{st.room.chars} * id_bytes)
        return false;
    if (!reserve_storage(st, (room - capacity) * run_bytes))
        return false;
    auto *runs = static_cast<format_run *>(
        resize_array(st, ids.runs, capacity * run_bytes, room * run_bytes, ids.count * run_bytes));
    if (runs == nullptr)
        return false;
    ids.runs = runs;
    capacity = static_cast<int32_t>(room);
    return true;
}

// Sets the ids up to end to id: the last run is lengthened when it has
// the same id, so that runs that continue one another cost nothing more.
static bool push_run(story_storage &st, const story &s, format_ids &ids, int32_t end, int32_t id)
{
    format_run *last = ids.count == 1 ? &ids.one : ids.count > 1 ? &ids.runs[ids.count - 1] : nullptr;
    if (last != nullptr && last->id == id) {
        last->end = end;
        return true;
    }
    if (ids.count == 0) {
        ids.one = format_run{end, id};
        ids.count = 1;
        return true;
    }
    if (ids.count == 1) {
        // The run kept in place moves to the storage with the second.
        format_run first = ids.one;
        ids.runs = nullptr;
        ids.count = 0;
        if (!grow_runs(st, s, ids, 2)) {
            ids.one = first;
            ids.count = 1;
            return false;
        }
        ids.runs[ids.count++] = first;
    } else if (ids.count == runs_room(st, s, ids) && !grow_runs(st, s, ids, int64_t{ids.count} * 2)) {
        return false;
    }
    ids.runs[ids.count++] = format_run{end, id};
    return true;
}

// Adds the run from..end - 1 with id, after a run of id 0 over any gap
// since the last; false when runs cannot hold it: it starts before the
// last one ends, or there would be too many.
static bool add_run(story_storage &st, const story &s, format_ids &ids, int32_t from, int32_t end, int32_t id)
{
    int32_t covered = ids.count == 0 ? 0 : runs_of(ids)[ids.count - 1].end;
    if (from < covered)
        return false;
    if (from > covered && !push_run(st, s, ids, from, 0))
        return false;
    return push_run(st, s, ids, end, id);
}

// From now on the ids of this kind are kept one per character.
static bool keep_each(story_storage &st, const story &s, format_ids &ids)
{
    int32_t &capacity = runs_room(st, s, ids);
    st.reserved -= capacity * run_bytes;
    if (!reserve_storage(st, st.room.chars * id_bytes))
        return false;
    auto *each = static_cast<int32_t *>(resize_array(st, nullptr, 0, st.room.chars * id_bytes, 0));
    if (each == nullptr)
        return false;
    int32_t from = 0;
    const format_run *runs = runs_of(ids);
    for (int32_t r = 0; r < ids.count; r++) {
        std::fill(each + from, each + runs[r].end, runs[r].id);
        from = runs[r].end;
    }
    std::fill(each + from, each + s.count, 0);
    if (ids.count > 1)
        release_memory(ids.runs, static_cast<size_t>(capacity * run_bytes));
    capacity = 0;
    ids.each = each;
    ids.count = each_form;
    return true;
}

bool tag_chars(story_storage &st, story *s, int32_t from, int32_t count, int32_t id, format_kind kind)
{
    if (st.failed)
        return false;
    if (from < 0 || count <= 0 || from >= s->count)
        return true;
    int32_t end = count < s->count - from ? from + count : s->count;
    format_ids &ids = kind == char_format_ids ? s->char_ids : s->para_ids;
    if (ids.count != each_form && !add_run(st, *s, ids, from, end, id) && (st.failed || !keep_each(st, *s, ids)))
        return false;
    if (ids.count == each_form)
        std::fill(ids.each + from, ids.each + end, id);
    return true;
}

static int32_t id_at(const format_ids &ids, int32_t index)
{
    if (ids.count == each_form)
        return ids.each[index];
    // The first run that ends after index holds it.
    const format_run *runs = runs_of(ids);
    const format_run *r = std::upper_bound(runs, runs + ids.count, index,
                                           [](int32_t i, const format_run &run) { return i < run.end; });
    return r == runs + ids.count ? 0 : r->id;
}

const unsigned char *span_bytes(const story_storage &st, const story &s, int32_t k, int32_t &length)
{
    const text_span &span = s.spans[k];
    length = span.end - (k > 0 ? s.spans[k - 1].end : 0);
    if ((span.from & kept_bytes) != 0)
        return s.kept + (span.from & ~kept_bytes);
    const unsigned char *bytes = image_span(st.image, span.from, length);
    if (bytes == nullptr)
        length = 0;
    return bytes;
}

story_char story_char_at(const story_storage &st, const story &s, int32_t index)
{
    // The first span that ends after index holds it.
    const text_span *span = std::upper_bound(s.spans, s.spans + s.span_count, index,
                                             [](int32_t i, const text_span &t) { return i < t.end; });
    auto k = static_cast<int32_t>(span - s.spans);
    int32_t length = 0;
    const unsigned char *bytes = span_bytes(st, s, k, length);
    int32_t start = span->end - length;
    return story_char{bytes[index - start], 0, id_at(s.char_ids, index), id_at(s.para_ids, index)};
}

void reset_story_storage(story_storage &st)
{
    std::free(st.table.stories);
    for (size_t i = 0; i < st.old_chunk_count; i++)
        munmap(st.old_chunks[i].base, static_cast<size_t>(st.old_chunks[i].size));
    if (st.arena.base != nullptr)
        munmap(st.arena.base, static_cast<size_t>(st.arena.size));
    std::free(st.old_chunks);
    st = story_storage{};
    st.limit = INT64_MAX;
}
