// SPDX-License-Identifier: MIT
// The story table: stories in discovery order, their text spans and format
// ids, and the memory those live in.
#include "stories/story_table.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <sys/mman.h>
#include <unistd.h>

#include "base/memory.h"

static_assert(sizeof(void *) != 8 || sizeof(story) == 40, "a story's record is 40 bytes on a 64-bit machine");

// Room is added 64 stories at a time.
constexpr int32_t story_table_step = 64;
// A story's spans start with room for 1 and double, and its kept bytes
// with room for its first copy; when the story is finished, whichever of
// the two was handed out last gives its spare room back.
constexpr int64_t first_span_room = 1;
// The work lists start with room for 8 runs and double; ids one per
// character have room for 128 beyond the count they are grown for, or
// twice their old room. Lists past 64 KiB are let go when their story is
// finished, so that one long story does not leave its room to the rest.
constexpr int64_t first_run_room = 8;
constexpr int64_t spare_each_room = 128;
constexpr int64_t work_keep_bytes = int64_t{64} << 10;

int64_t machine_story_storage_limit()
{
    long pages = sysconf(_SC_PHYS_PAGES);
    int64_t limit = INT64_MAX;
    if (pages > 0)
        limit = int64_t{pages} / 4 * static_cast<int64_t>(system_page_bytes());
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

// A story's arrays live in mappings, handed out from the end of the newest
// one. Stories are filled one at a time, and a story's text, then its
// character runs, then its paragraph runs, each before the next, so the
// array that grows is nearly always the last one handed out and grows where
// it is; otherwise it is copied to the end, or to a new mapping. The first
// mapping is small and each new one at least twice the last, so that a
// document pays for the storage its stories need and no more.
constexpr int64_t first_chunk_bytes = int64_t{64} << 10;
constexpr int64_t chunk_align_bytes = int64_t{64} << 10;
// Spans and coded ids start on a multiple of 4 bytes, which their fields
// need; kept bytes anywhere.
constexpr int64_t word_align = 4;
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
// bytes, keeping its first keep bytes, at a multiple of align; nullptr
// when there is no room.
static void *resize_array(story_storage &st, void *old, int64_t old_bytes, int64_t bytes, int64_t keep, int64_t align)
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
constexpr int64_t span_bytes_each = sizeof(text_span);

// The work lists live in their own allocations, kept from story to story.
// Gives *list (of room elements of size bytes) room for exactly capacity,
// counting the difference against the limit.
static bool resize_work_list(story_storage &st, void **list, int32_t &room, int64_t capacity, int64_t size)
{
    if (!reserve_storage(st, (capacity - room) * size))
        return false;
    void *grown = std::realloc(*list, static_cast<size_t>(capacity * size));
    if (grown == nullptr) {
        st.reserved -= (capacity - room) * size;
        return growth_failed(st);
    }
    *list = grown;
    room = static_cast<int32_t>(capacity);
    return true;
}

// Gives w room for at least need ids one per character.
static bool each_room_for(story_storage &st, id_work &w, int64_t need)
{
    if (need <= w.each_room)
        return true;
    int64_t capacity = std::min(std::max(need + spare_each_room, 2 * int64_t{w.each_room}), int64_t{INT32_MAX});
    if (need > capacity)
        return growth_failed(st);
    void *list = w.each;
    bool grown = resize_work_list(st, &list, w.each_room, capacity, id_bytes);
    w.each = static_cast<int32_t *>(list);
    return grown;
}

// Room for n more characters in the ids of s that are kept one per
// character, and never past 2^31 - 1 characters.
static bool make_room(story_storage &st, story *s, int32_t n)
{
    int64_t need = int64_t{s->count} + n;
    if (need > INT32_MAX)
        return growth_failed(st);
    for (id_work &w : st.work)
        if (w.one_each && !each_room_for(st, w, need))
            return false;
    return true;
}

static bool push_span(story_storage &st, story *s, uint32_t from)
{
    if (s->span_count == st.room.spans) {
        int64_t room = st.room.spans == 0 ? first_span_room : int64_t{st.room.spans} * 2;
        room = std::min(room, int64_t{INT32_MAX});
        auto *spans =
            static_cast<text_span *>(resize_array(st, s->spans, st.room.spans * span_bytes_each,
                                                  room * span_bytes_each, s->span_count * span_bytes_each, word_align));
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
    int32_t &kept_count = st.room.kept_count;
    if (int64_t{kept_count} + n > st.room.kept) {
        int64_t room = std::max(int64_t{st.room.kept} * 2, int64_t{kept_count} + n);
        room = std::min(room, int64_t{INT32_MAX});
        auto *kept = static_cast<unsigned char *>(resize_array(st, s->kept, st.room.kept, room, kept_count, 1));
        if (kept == nullptr)
            return false;
        s->kept = kept;
        st.room.kept = static_cast<int32_t>(room);
    }
    bool continues = s->span_count > 0 && (s->spans[s->span_count - 1].from & kept_bytes) != 0;
    if (!continues && !push_span(st, s, kept_bytes | static_cast<uint32_t>(kept_count)))
        return false;
    if (!reserve_storage(st, n))
        return false;
    std::memcpy(s->kept + kept_count, bytes, static_cast<size_t>(n));
    kept_count += n;
    return true;
}

// The characters just appended get ids 0 where ids are kept one each.
static void finish_append(story_storage &st, story *s, int32_t n)
{
    for (id_work &w : st.work) {
        if (w.one_each)
            std::fill(w.each + s->count, w.each + s->count + n, 0);
    }
    s->count += n;
    s->spans[s->span_count - 1].end = s->count;
}

bool append_copied_chars(story_storage &st, story *s, const unsigned char *bytes, int32_t n)
{
    if (!make_room(st, s, n) || !keep_bytes(st, s, bytes, n))
        return false;
    finish_append(st, s, n);
    return true;
}

bool append_image_chars(story_storage &st, story *s, int64_t offset, int32_t n)
{
    const text_span *last = s->span_count > 0 ? &s->spans[s->span_count - 1] : nullptr;
    bool continues = last != nullptr && (last->from & kept_bytes) == 0 &&
                     int64_t{last->from} + last_span_length(*s) == offset;
    if (!continues && n < shortest_reference)
        return append_copied_chars(st, s, image_span(st.image, offset, n), n);
    if (!make_room(st, s, n) || (!continues && !push_span(st, s, static_cast<uint32_t>(offset))))
        return false;
    finish_append(st, s, n);
    return true;
}

// A run list that has grown past work_keep_bytes is let go once it is
// not needed, so that a long story keeps one list of its ids, not two.
static void let_go_of_large_runs(story_storage &st, id_work &w)
{
    if (w.run_room * run_bytes > work_keep_bytes) {
        std::free(w.runs);
        st.reserved -= w.run_room * run_bytes;
        w.runs = nullptr;
        w.run_room = 0;
    }
}

// From now on the ids of w are kept one per character of s.
static bool keep_each(story_storage &st, const story &s, id_work &w)
{
    if (!each_room_for(st, w, s.count))
        return false;
    int32_t from = 0;
    for (int32_t r = 0; r < w.run_count; r++) {
        std::fill(w.each + from, w.each + w.runs[r].end, w.runs[r].id);
        from = w.runs[r].end;
    }
    std::fill(w.each + from, w.each + s.count, 0);
    w.run_count = 0;
    w.one_each = true;
    let_go_of_large_runs(st, w);
    return true;
}

// Sets the ids up to end to id: the last run is lengthened when it has
// the same id, so that runs that continue one another cost nothing more.
// false when the runs would take more room than one id per character
// (with the room the growth rule gives), or the storage fails.
static bool push_run(story_storage &st, const story &s, id_work &w, int32_t end, int32_t id)
{
    if (w.run_count > 0 && w.runs[w.run_count - 1].id == id) {
        w.runs[w.run_count - 1].end = end;
        return true;
    }
    if (w.run_count == w.run_room) {
        int64_t room = std::max(first_run_room, 2 * int64_t{w.run_room});
        if (room * run_bytes > (int64_t{s.count} + spare_each_room) * id_bytes || room > INT32_MAX)
            return false;
        void *list = w.runs;
        bool grown = resize_work_list(st, &list, w.run_room, room, run_bytes);
        w.runs = static_cast<format_run *>(list);
        if (!grown)
            return false;
    }
    w.runs[w.run_count++] = format_run{end, id};
    return true;
}

// Adds the run from..end - 1 with id, after a run of id 0 over any gap
// since the last; false when runs cannot hold it: it starts before the
// last one ends, or there would be too many.
static bool add_run(story_storage &st, const story &s, id_work &w, int32_t from, int32_t end, int32_t id)
{
    int32_t covered = w.run_count == 0 ? 0 : w.runs[w.run_count - 1].end;
    if (from < covered)
        return false;
    if (from > covered && !push_run(st, s, w, from, 0))
        return false;
    return push_run(st, s, w, end, id);
}

bool tag_chars(story_storage &st, story *s, int32_t from, int32_t count, int32_t id, format_kind kind)
{
    if (st.failed)
        return false;
    if (from < 0 || count <= 0 || from >= s->count)
        return true;
    int32_t end = count < s->count - from ? from + count : s->count;
    id_work &w = st.work[kind];
    if (!w.one_each && !add_run(st, *s, w, from, end, id) && (st.failed || !keep_each(st, *s, w)))
        return false;
    if (w.one_each)
        std::fill(w.each + from, w.each + end, id);
    return true;
}

// How one kind of a finished story is coded: its form, its one id when
// whole, and the runs it keeps (up to the last of an id other than 0)
// when coded as runs.
struct id_plan {
    id_form form;
    int32_t whole;
    int64_t runs;
};

static int64_t rounded_to_word(int64_t bytes) { return (bytes + word_align - 1) / word_align * word_align; }

static int64_t id_width(id_form form) { return form == id_each_1 ? 1 : form == id_each_2 ? 2 : 4; }

static int64_t each_bytes(id_form form, int32_t count) { return rounded_to_word(id_width(form) * count); }

static int64_t part_bytes(const id_plan &plan, int32_t count)
{
    if (plan.form == id_whole)
        return id_bytes;
    if (plan.form == id_runs)
        return id_bytes + plan.runs * run_bytes;
    return each_bytes(plan.form, count);
}

// What the ids of one kind hold: how many runs up to the last of an id
// other than 0, and the least and largest id.
struct id_summary {
    int64_t runs;
    int32_t low;
    int32_t high;
};

static id_summary summary_of_runs(const id_work &w)
{
    int32_t n = w.run_count;
    // Runs that follow one another have different ids, so only the last
    // can be a run of id 0 that need not be kept.
    if (n > 0 && w.runs[n - 1].id == 0)
        n--;
    id_summary sum{n, 0, 0};
    for (int32_t r = 0; r < n; r++) {
        sum.low = std::min(sum.low, w.runs[r].id);
        sum.high = std::max(sum.high, w.runs[r].id);
    }
    return sum;
}

static id_summary summary_of_each(const id_work &w, int32_t count)
{
    id_summary sum{0, 0, 0};
    int64_t runs = 0;
    for (int32_t i = 0; i < count; i++) {
        int32_t id = w.each[i];
        if (i == 0 || id != w.each[i - 1])
            runs++;
        if (id != 0)
            sum.runs = runs;
        sum.low = std::min(sum.low, id);
        sum.high = std::max(sum.high, id);
    }
    return sum;
}

// The form that takes the least room, with ids one per character chosen
// over runs of the same room, as they are read without a search. Whole
// when no run of an id other than 0 is kept, or one that covers every
// character.
static id_plan plan_ids_from_summary(const id_work &w, int32_t count)
{
    id_summary sum = w.one_each ? summary_of_each(w, count) : summary_of_runs(w);
    if (sum.runs == 0)
        return id_plan{id_whole, 0, 0};
    int32_t first_id = w.one_each ? w.each[0] : w.runs[0].id;
    int32_t first_end = w.one_each ? (sum.runs == 1 && w.each[count - 1] == first_id ? count : 0) : w.runs[0].end;
    if (sum.runs == 1 && first_end == count)
        return id_plan{id_whole, first_id, 0};
    id_form each = sum.low >= INT8_MIN && sum.high <= INT8_MAX     ? id_each_1
                   : sum.low >= INT16_MIN && sum.high <= INT16_MAX ? id_each_2
                                                                   : id_each_4;
    id_plan as_runs{id_runs, 0, sum.runs};
    id_plan as_each{each, 0, 0};
    return part_bytes(as_runs, count) < part_bytes(as_each, count) ? as_runs : as_each;
}

// Stores ids from..end - 1 as id, in width bytes each.
template <typename narrow>
static void store_ids(unsigned char *part, int32_t from, int32_t end, int32_t id)
{
    auto value = static_cast<narrow>(id);
    for (int32_t i = from; i < end; i++)
        std::memcpy(part + i * static_cast<int64_t>(sizeof(narrow)), &value, sizeof(narrow));
}

static inline void store_run(unsigned char *part, id_form form, int32_t from, int32_t end, int32_t id)
{
    // Runs of one character are the ones that make ids one per character
    // pay; they are stored without a call.
    if (form == id_each_1 && end - from == 1)
        part[from] = static_cast<unsigned char>(id);
    else if (form == id_each_1)
        std::memset(part + from, static_cast<unsigned char>(id), static_cast<size_t>(end - from));
    else if (form == id_each_2)
        store_ids<int16_t>(part, from, end, id);
    else
        store_ids<int32_t>(part, from, end, id);
}

// Writes the runs of ids kept one per character, up to the plan's count.
static void write_runs_of_each(const id_work &w, int32_t count, int32_t runs, unsigned char *at)
{
    int32_t r = 0;
    for (int32_t i = 0; i < count && r < runs; i++) {
        if (i + 1 < count && w.each[i + 1] == w.each[i])
            continue;
        format_run run{i + 1, w.each[i]};
        std::memcpy(at + int64_t{r++} * run_bytes, &run, run_bytes);
    }
}

// A kind of no run or one, the most common, is planned without a summary.
static inline id_plan plan_ids(const id_work &w, int32_t count)
{
    if (w.one_each || w.run_count > 1)
        return plan_ids_from_summary(w, count);
    if (w.run_count == 0 || w.runs[0].id == 0)
        return id_plan{id_whole, 0, 0};
    if (w.runs[0].end == count)
        return id_plan{id_whole, w.runs[0].id, 0};
    return plan_ids_from_summary(w, count);
}

// Writes one kind's part of the coded block, as planned.
static void write_part(const id_work &w, int32_t count, const id_plan &plan, unsigned char *part)
{
    if (plan.form == id_whole) {
        std::memcpy(part, &plan.whole, id_bytes);
    } else if (plan.form == id_runs) {
        auto n = static_cast<int32_t>(plan.runs);
        std::memcpy(part, &n, id_bytes);
        if (w.one_each)
            write_runs_of_each(w, count, n, part + id_bytes);
        else
            std::memcpy(part + id_bytes, w.runs, static_cast<size_t>(n * run_bytes));
    } else if (w.one_each) {
        for (int32_t i = 0; i < count; i++)
            store_run(part, plan.form, i, i + 1, w.each[i]);
    } else {
        int32_t from = 0;
        for (int32_t r = 0; r < w.run_count; r++) {
            store_run(part, plan.form, from, w.runs[r].end, w.runs[r].id);
            from = w.runs[r].end;
        }
        store_run(part, plan.form, from, count, 0);
    }
}

// A finished story keeps no spare room: the last array handed out, when it
// is one of s's, gives back the room past what it holds.
static void give_back_spare_room(story_storage &st, const story &s)
{
    arena_chunk &arena = st.arena;
    auto give_back = [&arena](const void *array, int64_t room_bytes, int64_t used_bytes) {
        if (room_bytes > used_bytes && static_cast<const unsigned char *>(array) + room_bytes == arena.base + arena.used)
            arena.used -= room_bytes - used_bytes;
    };
    give_back(s.spans, st.room.spans * span_bytes_each, s.span_count * span_bytes_each);
    give_back(s.kept, st.room.kept, st.room.kept_count);
}

// The work lists are emptied for the next story; those that grew past
// work_keep_bytes are let go.
static void empty_work(story_storage &st)
{
    for (id_work &w : st.work) {
        let_go_of_large_runs(st, w);
        if (w.each_room * id_bytes > work_keep_bytes) {
            std::free(w.each);
            st.reserved -= w.each_room * id_bytes;
            w.each = nullptr;
            w.each_room = 0;
        }
        w.run_count = 0;
        w.one_each = false;
    }
}

// Codes the ids of s, the newest story, in the forms that take the least
// room; false when the storage cannot hold them.
static bool finish_story(story_storage &st, story &s)
{
    give_back_spare_room(st, s);
    id_plan chars = plan_ids(st.work[char_format_ids], s.count);
    id_plan paras = plan_ids(st.work[para_format_ids], s.count);
    if (chars.form == id_whole && paras.form == id_whole) {
        s.ids.whole[char_format_ids] = chars.whole;
        s.ids.whole[para_format_ids] = paras.whole;
    } else {
        int64_t char_bytes = part_bytes(chars, s.count);
        int64_t bytes = char_bytes + part_bytes(paras, s.count);
        if (!reserve_storage(st, bytes))
            return false;
        auto *coded = static_cast<unsigned char *>(resize_array(st, nullptr, 0, bytes, 0, word_align));
        if (coded == nullptr)
            return false;
        write_part(st.work[char_format_ids], s.count, chars, coded);
        write_part(st.work[para_format_ids], s.count, paras, coded + char_bytes);
        s.ids.coded = coded;
    }
    s.char_form = chars.form;
    s.para_form = paras.form;
    empty_work(st);
    return true;
}

story *new_story(story_storage &st)
{
    story_table &t = st.table;
    if (st.failed)
        return nullptr;
    if (t.count > 0 && t.stories[t.count - 1].char_form == id_open && !finish_story(st, t.stories[t.count - 1]))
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
    t.stories[t.count].char_form = id_open;
    t.stories[t.count].para_form = id_open;
    st.room = story_room{0, 0, 0};
    return &t.stories[t.count++];
}

// The id of character index in an open kind.
static int32_t open_id_at(const id_work &w, int32_t index)
{
    if (w.one_each)
        return w.each[index];
    // The first run that ends after index holds it.
    const format_run *r = std::upper_bound(w.runs, w.runs + w.run_count, index,
                                           [](int32_t i, const format_run &run) { return i < run.end; });
    return r == w.runs + w.run_count ? 0 : r->id;
}

static int32_t load_id(const unsigned char *at)
{
    int32_t id = 0;
    std::memcpy(&id, at, id_bytes);
    return id;
}

// The id of character index in one kind's part of a coded block.
static int32_t coded_id_at(const unsigned char *part, id_form form, int32_t index)
{
    if (form == id_whole)
        return load_id(part);
    if (form == id_each_1)
        return static_cast<int8_t>(part[index]);
    if (form == id_each_2) {
        int16_t id = 0;
        std::memcpy(&id, part + int64_t{index} * 2, 2);
        return id;
    }
    if (form == id_each_4)
        return load_id(part + int64_t{index} * id_bytes);
    // The first run that ends after index holds it.
    int32_t low = 0;
    int32_t high = load_id(part);
    const unsigned char *runs = part + id_bytes;
    while (low < high) {
        int32_t middle = low + (high - low) / 2;
        if (load_id(runs + int64_t{middle} * run_bytes) > index)
            high = middle;
        else
            low = middle + 1;
    }
    return low == load_id(part) ? 0 : load_id(runs + int64_t{low} * run_bytes + id_bytes);
}

static int32_t id_at(const story_storage &st, const story &s, format_kind kind, int32_t index)
{
    if (s.char_form == id_open)
        return open_id_at(st.work[kind], index);
    if (s.char_form == id_whole && s.para_form == id_whole)
        return s.ids.whole[kind];
    const unsigned char *part = s.ids.coded;
    if (kind == char_format_ids)
        return coded_id_at(part, s.char_form, index);
    int64_t char_bytes = s.char_form == id_whole  ? id_bytes
                         : s.char_form == id_runs ? id_bytes + load_id(part) * run_bytes
                                                  : each_bytes(s.char_form, s.count);
    return coded_id_at(part + char_bytes, s.para_form, index);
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
    return story_char{bytes[index - start], id_at(st, s, char_format_ids, index),
                      id_at(st, s, para_format_ids, index)};
}

void reset_story_storage(story_storage &st)
{
    std::free(st.table.stories);
    for (size_t i = 0; i < st.old_chunk_count; i++)
        munmap(st.old_chunks[i].base, static_cast<size_t>(st.old_chunks[i].size));
    if (st.arena.base != nullptr)
        munmap(st.arena.base, static_cast<size_t>(st.arena.size));
    std::free(st.old_chunks);
    for (id_work &w : st.work) {
        std::free(w.runs);
        std::free(w.each);
    }
    st = story_storage{};
    st.limit = INT64_MAX;
}
