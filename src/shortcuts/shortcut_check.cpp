// SPDX-License-Identifier: MIT
// The checking build's twins of the two shortcuts: each answer is set
// against the entries read one by one through the stream reader, as the
// header reader would read them, without claiming anything.
#include "shortcuts/shortcuts.h"

#ifdef XPSTORIES_CHECK_SHORTCUTS

#include <cstdio>
#include <cstdlib>

#include "shortcuts/engine_internal.h"

namespace {

// Lists longer than this many entries are not read again: the plain reading
// of every answer must stay affordable. A failure among the first this many
// entries is still held against a walk that says the list passes.
constexpr int32_t checked_entries_cap = 1 << 18;

// A test's way to see that the check is in a program: with the variable
// XPSTORIES_CHECK_FAULT set, every answer of walk_list is turned round
// before it is checked, so that the program aborts at its first long list.
// Only a checking build reads it; the shipped program holds neither.
bool fault_wanted()
{
    static const bool wanted = std::getenv("XPSTORIES_CHECK_FAULT") != nullptr;
    return wanted;
}

const char *kind_name(entry_kind kind)
{
    return kind == text_entry ? "text" : "run";
}

const char *answer_name(list_answer a)
{
    return a == list_passes ? "passes" : "fails";
}

// The stories' order of reading an entry, with its own tests; the test
// against what is still owed is the list's, made on the sum.
bool read_one(image_reading &reading, entry_kind kind, chain_cursor &cursor, entry_fields &f)
{
    bool wide = short_field_width(reading.format_version) == 4;
    int32_t status = 0;
    if (kind == text_entry) {
        f.first = cursor_read32(reading, cursor, status);
        if (status != 0 || !text_block_free(reading, f.first))
            return false;
        f.count = wide ? cursor_read32(reading, cursor, status) : cursor_read16(reading, cursor, status);
        return status == 0 && text_count_passes(f.count);
    }
    f.first = wide ? cursor_read32(reading, cursor, status) : cursor_read16(reading, cursor, status);
    if (status != 0)
        return false;
    f.count = cursor_read32(reading, cursor, status);
    return status == 0 && run_count_passes(f.count);
}

// A list read entry by entry: its answer is known when it passes or fails
// within checked_entries_cap entries.
struct plain_list {
    bool known;
    list_answer answer;
    int64_t failed_at;
    int64_t sum;
    chain_cursor end;
};

plain_list read_plainly(image_reading &reading, entry_kind kind, chain_cursor cursor, int32_t entries)
{
    // The dry run follows links without claiming; so must its twin.
    bool claiming = reading.claims.claim_on_entry;
    reading.claims.claim_on_entry = false;
    plain_list out{false, list_fails, -1, 0, cursor};
    int32_t n = entries < checked_entries_cap ? entries : checked_entries_cap;
    int32_t i = 0;
    for (; i < n; i++) {
        entry_fields f{0, 0};
        if (!read_one(reading, kind, out.end, f)) {
            out.known = true;
            out.failed_at = i;
            break;
        }
        out.sum += f.count;
    }
    if (i == entries) {
        out.known = true;
        out.answer = list_passes;
    }
    reading.claims.claim_on_entry = claiming;
    return out;
}

bool same_cursor(const chain_cursor &a, const chain_cursor &b)
{
    return a.position == b.position && a.data_left == b.data_left;
}

// Sums beyond any text length need not agree: both fail the list.
bool same_sum(int64_t a, int64_t b)
{
    return a == b || (a > INT32_MAX && b > INT32_MAX);
}

[[noreturn]] void walk_differs(entry_kind kind, int32_t entries, const chain_cursor &asked, list_answer answer,
                               int64_t sum, const chain_cursor &after, const plain_list &plain, const char *what)
{
    std::fprintf(stderr,
                 "shortcut check: walk_list(kind %s, entries %d, cursor at %lld with %d data bytes left): %s\n"
                 "  shortcut: %s, sum %lld, cursor at %lld with %d left\n"
                 "  reading the entries: %s, sum %lld, cursor at %lld with %d left, first failing entry %lld\n",
                 kind_name(kind), entries, static_cast<long long>(asked.position), asked.data_left, what,
                 answer_name(answer), static_cast<long long>(sum), static_cast<long long>(after.position),
                 after.data_left, plain.known ? answer_name(plain.answer) : "unknown",
                 static_cast<long long>(plain.sum), static_cast<long long>(plain.end.position), plain.end.data_left,
                 static_cast<long long>(plain.failed_at));
    std::abort();
}

[[noreturn]] void take_differs(int32_t entries, int32_t owed, const chain_cursor &asked, int32_t taken,
                               int64_t taken_sum, const chain_cursor &after, int64_t plain_count, int64_t plain_sum,
                               const char *what)
{
    std::fprintf(stderr,
                 "shortcut check: take_runs_inside(entries %d, owed %d, cursor at %lld with %d data bytes left): %s\n"
                 "  shortcut: took %d runs, sum %lld, cursor at %lld with %d left\n"
                 "  reading the entries: %lld runs inside the segment, sum %lld\n",
                 entries, owed, static_cast<long long>(asked.position), asked.data_left, what, taken,
                 static_cast<long long>(taken_sum), static_cast<long long>(after.position), after.data_left,
                 static_cast<long long>(plain_count), static_cast<long long>(plain_sum));
    std::abort();
}

int32_t id_of(const story_storage &stories, const story &s, int32_t index, format_kind ids)
{
    if (index < 0 || index >= s.count)
        return 0;
    story_char c = story_char_at(stories, s, index);
    return ids == char_format_ids ? c.char_format : c.para_format;
}

}  // namespace

list_answer checked_walk_list(shortcut_engine &engine, entry_kind kind, chain_cursor &cursor, int32_t entries,
                              int64_t owed, int64_t &sum)
{
    chain_cursor asked = cursor;
    plain_list plain = read_plainly(*engine.reading, kind, cursor, entries);
    list_answer answer = walk_list(engine, kind, cursor, entries, owed, sum);
    if (fault_wanted())
        answer = answer == list_passes ? list_fails : list_passes;
    // A walk that ran out of memory ends the run; there is no answer to check.
    if (!plain.known || shortcuts_short_of_memory(engine))
        return answer;
    // A list whose counts pass what it owes fails, whether the walk says
    // so or passes it with its sum: only the list's fate must agree.
    if (answer == list_fails && plain.answer == list_passes && plain.sum > owed)
        return answer;
    if (answer != plain.answer)
        walk_differs(kind, entries, asked, answer, sum, cursor, plain, "the answers differ");
    if (answer == list_passes && entries <= checked_entries_cap &&
        (!same_sum(sum, plain.sum) || !same_cursor(cursor, plain.end)))
        walk_differs(kind, entries, asked, answer, sum, cursor, plain, "the sums or the cursors differ");
    return answer;
}

int32_t checked_take_runs_inside(shortcut_engine &engine, story_storage &stories, chain_cursor &cursor, int32_t entries,
                                 int32_t owed, story *s, int32_t &index, format_kind ids, int64_t &taken_sum)
{
    image_reading &reading = *engine.reading;
    const doc_image &image = reading.image;
    chain_cursor asked = cursor;
    int32_t index_before = index;
    int64_t sum_before = taken_sum;
    int32_t id_before = id_of(stories, *s, index - 1, ids);
    int32_t taken = take_runs_inside(engine, stories, cursor, entries, owed, s, index, ids, taken_sum);
    if (taken < 0)
        return taken;
    if (taken == 0) {
        // The caller reads the runs one by one from where it asked.
        if (!same_cursor(cursor, asked) || index != index_before || taken_sum != sum_before ||
            id_of(stories, *s, index - 1, ids) != id_before)
            take_differs(entries, owed, asked, taken, taken_sum, cursor, -1, -1, "state changed with nothing taken");
        return 0;
    }
    // The runs that lie wholly inside the segment and the image, read one
    // by one; no link is followed while a whole entry is left.
    int32_t eb = entry_bytes(reading.format_version);
    chain_cursor plain = asked;
    int64_t count = 0;
    int64_t sum = 0;
    int32_t at = index_before;
    bool tags_right = true;
    while (count < entries && count <= checked_entries_cap && plain.data_left >= eb &&
           plain.position + eb <= image.size) {
        entry_fields f{0, 0};
        if (!read_one(reading, run_entry, plain, f))
            take_differs(entries, owed, asked, taken, taken_sum, cursor, count, sum, "a run taken fails");
        for (int32_t i = 0; i < f.count && at + i < s->count && tags_right; i++)
            tags_right = id_of(stories, *s, at + i, ids) == f.first;
        sum += f.count;
        at = static_cast<int32_t>(index_before + (sum < owed ? sum : owed));
        count++;
    }
    if (count > checked_entries_cap)
        return taken;
    if (count != taken || sum != taken_sum || sum > owed || !same_cursor(cursor, plain))
        take_differs(entries, owed, asked, taken, taken_sum, cursor, count, sum, "the runs taken differ");
    if (index != index_before + sum)
        take_differs(entries, owed, asked, taken, taken_sum, cursor, count, sum, "the character index differs");
    if (!tags_right || id_of(stories, *s, index_before - 1, ids) != id_before || id_of(stories, *s, index, ids) != 0)
        take_differs(entries, owed, asked, taken, taken_sum, cursor, count, sum, "the characters tagged differ");
    return taken;
}

#endif
