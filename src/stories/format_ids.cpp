// SPDX-License-Identifier: MIT
// A story's format ids: kept as runs, or one per character, while the
// story is the newest, then coded in the form that takes the least room.
#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "stories/storage_internal.h"

// The work lists start with room for 8 runs and double; ids one per
// character have room for 128 beyond the count they are grown for, or
// twice their old room. Lists past 64 KiB are let go when their story is
// finished, so that one long story does not leave its room to the rest.
constexpr int64_t first_run_room = 8;
constexpr int64_t spare_each_room = 128;
constexpr int64_t work_keep_bytes = int64_t{64} << 10;

// The work lists live in their own allocations, kept from story to story.
// Gives list (of room elements) room for exactly capacity, counting the
// difference against the limit.
template <typename element>
static bool resize_work_list(story_storage &st, element *&list, int32_t &room, int64_t capacity)
{
    constexpr auto size = static_cast<int64_t>(sizeof(element));
    if (!reserve_storage(st, (capacity - room) * size))
        return false;
    void *grown = std::realloc(list, static_cast<size_t>(capacity * size));
    if (grown == nullptr) {
        st.reserved -= (capacity - room) * size;
        return growth_failed(st);
    }
    list = static_cast<element *>(grown);
    room = static_cast<int32_t>(capacity);
    return true;
}

// A list that has grown past work_keep_bytes is let go once it is not
// needed.
template <typename element> static void let_go_if_large(story_storage &st, element *&list, int32_t &room)
{
    constexpr auto size = static_cast<int64_t>(sizeof(element));
    if (room * size > work_keep_bytes) {
        std::free(list);
        st.reserved -= room * size;
        list = nullptr;
        room = 0;
    }
}

// Gives w room for at least need ids one per character.
static bool each_room_for(story_storage &st, id_work &w, int64_t need)
{
    if (need <= w.each_room)
        return true;
    int64_t capacity = std::min(std::max(need + spare_each_room, 2 * int64_t{w.each_room}), int64_t{INT32_MAX});
    if (need > capacity)
        return growth_failed(st);
    return resize_work_list(st, w.each, w.each_room, capacity);
}

bool room_for_chars(story_storage &st, const story &s, int32_t n)
{
    int64_t need = int64_t{s.count} + n;
    if (need > INT32_MAX)
        return growth_failed(st);
    for (id_work &w : st.work)
        if (w.one_each && !each_room_for(st, w, need))
            return false;
    return true;
}

void zero_ids_of_new_chars(story_storage &st, int32_t from, int32_t n)
{
    for (id_work &w : st.work) {
        if (w.one_each)
            std::fill(w.each + from, w.each + from + n, 0);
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
    // A long story keeps one list of its ids, not two.
    let_go_if_large(st, w.runs, w.run_room);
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
        if (!resize_work_list(st, w.runs, w.run_room, room))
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

static int64_t rounded_to_word(int64_t bytes)
{
    return (bytes + word_align - 1) / word_align * word_align;
}

static int64_t id_width(id_form form)
{
    return form == id_each_1 ? 1 : form == id_each_2 ? 2 : 4;
}

static int64_t each_bytes(id_form form, int32_t count)
{
    return rounded_to_word(id_width(form) * count);
}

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
template <typename narrow> static void store_ids(unsigned char *part, int32_t from, int32_t end, int32_t id)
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

// The work lists are emptied for the next story; those that grew past
// work_keep_bytes are let go.
static void empty_work(story_storage &st)
{
    for (id_work &w : st.work) {
        let_go_if_large(st, w.runs, w.run_room);
        let_go_if_large(st, w.each, w.each_room);
        w.run_count = 0;
        w.one_each = false;
    }
}

bool code_ids(story_storage &st, story &s)
{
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

int32_t id_at(const story_storage &st, const story &s, format_kind kind, int32_t index)
{
    if (s.char_form == id_open)
        return open_id_at(st.work[kind], index);
    if (s.char_form == id_whole && s.para_form == id_whole)
        return s.ids.whole[kind];
    const unsigned char *part = s.ids.coded;
    if (kind == char_format_ids)
        return coded_id_at(part, s.char_form, index);
    id_plan chars{s.char_form, 0, s.char_form == id_runs ? load_id(part) : 0};
    int64_t char_bytes = part_bytes(chars, s.count);
    return coded_id_at(part + char_bytes, s.para_form, index);
}

void release_id_work(story_storage &st)
{
    for (id_work &w : st.work) {
        std::free(w.runs);
        std::free(w.each);
    }
}
