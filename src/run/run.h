// SPDX-License-Identifier: MIT
// The run record, which holds everything one conversion holds, and the one
// way into a conversion for the library, the tests, the benchmarks and the
// fuzz targets: a run set up, its stages in their order, its page, and all
// it holds let go again. Nothing here exits, prints or jumps: a failure is
// kept in the record with its message lines and returned as false.
#pragma once
#include <csignal>
#include <cstdint>

#include "format/blocks.h"
#include "page/html.h"
#include "load/load.h"
#include "base/report.h"
#include "shortcuts/shortcuts.h"
#include "stories/story_table.h"
#include "shortcuts/stride_index.h"

// What ended a run early, each with its message lines.
enum run_failure {
    run_whole = 0,
    run_path_failed,   // the path cannot be queried: no lines
    run_load_failed,   // the loader's two lines, or the lost pages' ones
    run_out_of_memory, // "calloc: ..." for the block map, "realloc: ..." for the stories or the shortcuts
    run_bad_chain,     // "bad xpress file\n"
    run_write_failed,  // "write(): ..."
};

// The caller makes the record (make_run) and lets it go (release_run); each
// run over it starts with start_run and ends with finish_run. The stages
// read and write nothing else: the document image, format_version, the
// block map with claim_on_entry and the log of recent claims, the
// shortcuts' engine (its vertices, the link-cut forest and the stab sets),
// the stride indexes, the story table with its storage and limit, the
// page block, and the loaded document with its mapping.
struct run {
    doc_image image;
    int32_t block_count;
    int32_t format_version;        // 3 or 4
    block_claims claims;
    int32_t dry_run_shortcuts;     // 1: long lists take the shortcuts; 0: every entry is read
    int64_t plain_reading_budget;  // for the runs to come: entries failed long lists read one by one; -1: the image's / 32
    shortcut_engine *engine;       // made at the first long list of a dry run
    stride_set strides;
    story_storage stories;
    int64_t story_storage_limit;   // for the runs to come: 0 is a quarter of the machine's memory
    const volatile sig_atomic_t *pages_lost;  // the mapped image's flag, or null
    loaded_document document;      // a document loaded from a path
    page_block page;
    run_failure failure;
    message_lines lines;
};

// All that one entry is tested on besides the characters still owed: its
// own numbers, and for a text entry that its block is not yet claimed.
inline bool entry_passes(const run &r, entry_fields f, entry_kind kind)
{
    return entry_passes_alone(f, kind, r.block_count) &&
           (kind != text_entry || !block_claimed(r.claims, f.first - 1));
}

// How many whole entries lie between the cursor, at an entry boundary, and
// its segment's link, or the image's end when the segment runs past it.
inline int64_t entries_before_link(const run &r, const chain_cursor &cursor)
{
    int64_t in_image = int64_t{r.image.size} - cursor.position;
    int64_t bytes = cursor.data_left < in_image ? cursor.data_left : in_image;
    return bytes > 0 ? bytes / entry_bytes(r.format_version) : 0;
}

// Entries [0, n) at p, which lie in one segment, as a list reads them: how
// many come before the first that fails its own tests or brings the sum of
// the counts past limit (n when none does), and in sum the counts of all n
// when none does. Inside a segment no link lies between fields, so the
// order of the tests changes nothing.
inline int64_t entries_within(const run &r, entry_kind kind, const unsigned char *p, int64_t n, int64_t limit,
                              int64_t &sum)
{
    int32_t eb = entry_bytes(r.format_version);
    int64_t total = 0;
    for (int64_t i = 0; i < n; i++) {
        entry_fields f = decode_entry(p + i * eb, kind, r.format_version);
        if (!entry_passes(r, f, kind) || (total += f.count) > limit)
            return i;
    }
    sum = total;
    return n;
}

// A new record with no run in it, or nullptr when there is no memory.
run *make_run();

// Lets go of everything r holds, and of r.
void release_run(run *r);

// Starts a run over image in format version 3 or 4, after letting go of
// any earlier run in r: an all-zero block map and an empty story table.
// pages_lost is the image's flag when it is mapped, else null. false, with
// the "calloc" report, when the map cannot be had.
bool start_run(run &r, const doc_image &image, int32_t version, const volatile sig_atomic_t *pages_lost);

// Claims the header and the main chain, then scans the stories, which
// r.stories then holds. false when the run cannot go on, its failure and
// lines set.
bool find_stories(run &r);

// Writes the page of r's stories to sink; false when the sink refused a
// piece ("write()" report, errno as the sink left it) or the image lost
// pages, which stops the page before anything read from them is handed on.
bool write_run_page(run &r, page_sink sink, void *user);

// Whether the mapped image has lost pages; if so, r's failure and lines are
// the short read's, as for a run that met the loss. Text read from the
// image since its loss is zeros, so every reading of it asks this after.
bool image_lost(run &r);

// Lets go of the block map, the stories and what the scan remembered; the
// failure and its lines stay for the caller until the next start_run. The
// loaded document is the caller's to unload.
void finish_run(run &r);
