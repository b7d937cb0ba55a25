// SPDX-License-Identifier: MIT
// The header reader's way into the two shortcuts. In a checking build
// (XPSTORIES_CHECK_SHORTCUTS) every answer is compared on the spot with
// reading the same entries one by one, and the first difference aborts the
// process with the question and both answers on standard error; otherwise
// these are the shortcuts themselves.
#pragma once
#include <cstdint>

#include "shortcuts/shortcuts.h"

// Lists longer than this many entries are not read again: the plain reading
// of every answer must stay affordable. A failure among the first this many
// entries is still held against a walk that says the list passes.
constexpr int32_t checked_entries_cap = 1 << 18;

#ifdef XPSTORIES_CHECK_SHORTCUTS
list_answer checked_walk_list(run &r, entry_kind kind, chain_cursor &cursor, int32_t entries, int64_t owed,
                              int64_t &sum);
int32_t checked_take_runs_inside(run &r, chain_cursor &cursor, int32_t entries, int32_t owed, story *s,
                                 int32_t &index, format_kind ids, int64_t &taken_sum);
#else
inline list_answer checked_walk_list(run &r, entry_kind kind, chain_cursor &cursor, int32_t entries, int64_t owed,
                                     int64_t &sum)
{
    return walk_list(r, kind, cursor, entries, owed, sum);
}
inline int32_t checked_take_runs_inside(run &r, chain_cursor &cursor, int32_t entries, int32_t owed, story *s,
                                        int32_t &index, format_kind ids, int64_t &taken_sum)
{
    return take_runs_inside(r, cursor, entries, owed, s, index, ids, taken_sum);
}
#endif
