// SPDX-License-Identifier: MIT
// The run record, which holds everything one conversion holds, and the one
// way into a conversion for the library, the tests, the benchmarks and the
// fuzz targets: a run set up, its stages in their order, its page, and all
// it holds let go again. Nothing here exits, prints or jumps: a failure is
// kept in the record with its message lines and returned as false.
#pragma once
#include <csignal>
#include <cstdint>

#include "base/report.h"
#include "format/reading.h"
#include "load/load.h"
#include "page/html.h"
#include "scan/scan.h"
#include "shortcuts/shortcuts.h"
#include "stories/story_table.h"

// What ended a run early, each with its message lines.
enum run_failure {
    run_whole = 0,
    run_path_failed,    // the path cannot be queried: no lines
    run_load_failed,    // the loader's two lines, or the lost pages' ones
    run_out_of_memory,  // "calloc: ..." for the block map, "realloc: ..." for the stories or the shortcuts
    run_bad_chain,      // "bad xpress file\n"
    run_write_failed,   // "write(): ..."
};

// What the caller sets for the runs to come: start_run reads the budget
// and the limit, the scan whether to take the shortcuts.
struct run_settings {
    bool dry_run_shortcuts;        // long lists take the shortcuts; false: every entry is read
    int64_t plain_reading_budget;  // entries failed long lists read one by one; -1: the image's / 32
    int64_t story_storage_limit;   // 0 is a quarter of the machine's memory
};

// The caller makes the record (make_run) and lets it go (release_run); each
// run over it starts with start_run and ends with finish_run. It holds the
// caller's settings, the pipeline's state (the document's reading with its
// block map and claims, the story storage, the page block, the loaded
// document with its mapping, the failure and its lines) and the shortcuts'
// engine, which owns everything the shortcuts keep.
struct run {
    run_settings settings;
    image_reading reading;
    shortcut_engine *engine;
    story_storage storage;
    const volatile sig_atomic_t *pages_lost;  // the mapped image's flag, or null
    loaded_document document;                 // a document loaded from a path
    page_block page;
    run_failure failure;
    message_lines lines;
};

// What the scan of r's stories reads and fills.
inline story_scan scan_of(run &r)
{
    return story_scan{r.reading, r.storage, *r.engine, r.settings.dry_run_shortcuts};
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
// r.storage then holds. false when the run cannot go on, its failure and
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

// Lets go of the block map, the stories and what the engine learnt; the
// failure and its lines stay for the caller until the next start_run. The
// loaded document is the caller's to unload.
void finish_run(run &r);
