// SPDX-License-Identifier: MIT
// The shortcut engine's one header, the only one of src/shortcuts that
// other folders include: shortcuts of the header reader for long lists,
// the answer a dry run would reach by reading every entry, found from what
// the engine remembers of the document's chains, and a recording pass
// that steps over the run entries that tag nothing. They rely only on the
// header tests' own properties: an entry's tests look at its bytes and the
// block map alone, passing counts are never negative, and a claim can only
// make an entry or a link fail. The contract in full, the words used here
// (boundary, entry offset, stride phase, vertex, mark) and the files of
// the engine are in src/shortcuts/README.md.
#pragma once
#include <cstdint>

#include "format/chain_cursor.h"
#include "format/entries.h"
#include "format/reading.h"
#include "stories/story_table.h"

// What the shortcuts keep of a run's document: the vertices and their
// forest, the stride indexes, the stab sets, the log of recent claims and
// the plain readings' tables. The engine alone makes, resets and lets go
// of them; the run record holds the one pointer.
struct shortcut_engine;

// A new engine with nothing learnt, or nullptr when there is no memory.
shortcut_engine *make_engine();

// Readies a new or reset engine for a run over reading (start_run resets
// it first, with the run before); plain_reading_budget is the entries
// failed long lists may read one by one, -1 for a thirty-second of the
// image's entries (see plain_reading). The engine keeps reading's address
// and hooks into its claims once its first walk needs them.
void start_engine(shortcut_engine &engine, image_reading &reading, int64_t plain_reading_budget);

// Lets go of everything learnt of the run's document and takes the claim
// hook out; the reading itself is the caller's.
void reset_engine(shortcut_engine &engine);

// Lets go of the engine and everything it holds.
void free_engine(shortcut_engine *engine);

// Lists shorter than this are read entry by entry: the shortcuts' set-up
// would cost more than they save, and ordinary documents never pay it.
constexpr int32_t shortcut_floor = 48;

enum list_answer { list_fails, list_passes };

// A dry run's list of `entries` entries of kind, from the cursor at its
// first boundary, whose counts must add up to `owed`: list_fails when one
// of them fails its own tests, the stream fails before the last, or the
// counts of the entries read pass `owed` (which no later entry can undo);
// list_passes with the sum of their counts and the cursor just past the
// last (the caller compares the sum with `owed`). What a walk learns of
// the chains goes only as far as the entries it reads, or as the entry
// whose count passes `owed`, so that a list that fails early costs what
// reading it would; a later walk that needs more goes on from there.
// When what the shortcuts keep cannot
// grow, the list fails and shortcuts_short_of_memory holds, after which
// the run ends with the "realloc" report: reading the list entry by entry
// instead would make the time depend on the memory at hand.
list_answer walk_list(shortcut_engine &engine, entry_kind kind, chain_cursor &cursor, int32_t entries, int64_t owed,
                      int64_t &sum);

// A dry run reads a long list entry by entry first, which is what a list
// read once should cost, and hands the rest to walk_list where the
// shortcuts can save: from the first segment that an earlier list's plain
// reading has entered at the same entry offset for the same kind of list
// (or that the shortcuts know), and once the list has read its allowance.
// When a list enters a segment it has itself entered at that entry
// offset, it has gone round a loop: nothing it reads depends on more than
// the image and the block map, which a dry run leaves alone, so every lap
// reads the same entries, and it takes as many whole laps at once as its
// entries and what it owes allow.
// The allowance is what is left of a budget, for the whole run, of entries
// read one by one by lists that failed: a list that passes is recorded and
// its segments claimed, so that no later list reads them again, while a
// failed list's entries may be read again by each later candidate, which
// the shortcuts would answer from what they learnt once. The budget is a
// thirty-second of the entries the image holds, so that reading lists
// first costs a document whose lists share their chains at most that much
// more than the shortcuts alone.
struct plain_reading {
    int64_t allowance;  // entries the list may read one by one
    int64_t read;       // entries it has read so far
    bool hand_over;     // its rest goes to walk_list from the next boundary
};

// The reading of a long list about to start; allowance 0 when what the
// shortcuts keep cannot grow (walk_list then fails the list).
plain_reading start_plain_reading(shortcut_engine &engine);

// Before an entry that reaches the link at the end of the cursor's
// segment: which segment, at which entry offset, a list of that kind enters
// there, as 1 + its vertex key; 0 when the link leads nowhere (the entry
// then fails).
uint64_t segment_entered(const shortcut_engine &engine, entry_kind kind, const chain_cursor &cursor);

// Whole laps of a loop that a list can take at once: their entries and
// the sum of their counts.
struct laps_taken {
    int64_t entries;
    int64_t sum;
};

// After that entry, which passed, with `left` entries still to read and
// `owed` still owed: the laps to take at once when the list has come round
// to the segment `entered` again, else none (and the segment is
// remembered, or the list is to be handed over).
laps_taken after_link_crossing(shortcut_engine &engine, plain_reading &reading, uint64_t entered, int64_t left,
                               int64_t owed);

// After the list, read to its end or handed over: what a failed list read
// one by one is taken from the budget.
void finish_plain_reading(shortcut_engine &engine, const plain_reading &reading, bool passed);

// A recording pass's run list: of the next `entries` run entries, those
// that lie wholly inside the cursor's segment tag story s in stories (only
// those with a nonzero count do anything) and are passed over. Returns how
// many were taken and their sum in `taken_sum`; 0 when the caller should
// read them one by one (too few, one that fails, or counts beyond `owed`);
// -1 when the stride index or the story cannot grow, after which the run
// ends with the "realloc" report.
int32_t take_runs_inside(shortcut_engine &engine, story_storage &stories, chain_cursor &cursor, int32_t entries,
                         int32_t owed, story *s, int32_t &index, format_kind ids, int64_t &taken_sum);

// Whether what the shortcuts keep could not grow at some point of the run.
bool shortcuts_short_of_memory(const shortcut_engine &engine);

// The header reader's way into the two shortcuts. In a checking build
// (XPSTORIES_CHECK_SHORTCUTS) every answer is compared on the spot with
// reading the same entries one by one, and the first difference aborts the
// process with the question and both answers on standard error; otherwise
// these are the shortcuts themselves.
#ifdef XPSTORIES_CHECK_SHORTCUTS
list_answer checked_walk_list(shortcut_engine &engine, entry_kind kind, chain_cursor &cursor, int32_t entries,
                              int64_t owed, int64_t &sum);
int32_t checked_take_runs_inside(shortcut_engine &engine, story_storage &stories, chain_cursor &cursor, int32_t entries,
                                 int32_t owed, story *s, int32_t &index, format_kind ids, int64_t &taken_sum);
#else
inline list_answer checked_walk_list(shortcut_engine &engine, entry_kind kind, chain_cursor &cursor, int32_t entries,
                                     int64_t owed, int64_t &sum)
{
    return walk_list(engine, kind, cursor, entries, owed, sum);
}
inline int32_t checked_take_runs_inside(shortcut_engine &engine, story_storage &stories, chain_cursor &cursor,
                                        int32_t entries, int32_t owed, story *s, int32_t &index, format_kind ids,
                                        int64_t &taken_sum)
{
    return take_runs_inside(engine, stories, cursor, entries, owed, s, index, ids, taken_sum);
}
#endif
