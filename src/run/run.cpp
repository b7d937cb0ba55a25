// SPDX-License-Identifier: MIT
// Making and letting go of the run record, and setting up, running and
// letting go of one conversion in it.
#include "run/run.h"

#include <cerrno>
#include <cstdlib>

#include "format/main_chain.h"

// A run record outlives its conversions: start_run first clears what the last one held,
// find_stories fills the storage, and write_run_page turns that into a page. Failures travel in
// r.failure and r.lines, and the lost-pages flag is consulted before a stage's own failure is
// blamed.
run *make_run()
{
    auto *r = static_cast<run *>(std::calloc(1, sizeof(run)));
    if (r == nullptr)
        return nullptr;
    r->page.bytes = static_cast<char *>(std::malloc(page_block_room));
    r->engine = make_engine();
    // One test covers both allocations, so either pointer may be null in this branch.
    if (r->page.bytes == nullptr || r->engine == nullptr) {
        std::free(r->page.bytes);
        free_engine(r->engine);
        std::free(r);
        return nullptr;
    }
    r->settings = run_settings{true, -1, 0};
    // The zeroed record would otherwise name slot 0, a real slot; -1 means none.
    r->document.watch_slot = -1;
    reset_story_storage(r->storage);
    clear_lines(r->lines);
    return r;
}

void release_run(run *r)
{
    if (r == nullptr)
        return;
    // This comes before free_engine because it resets the engine through its pointer.
    finish_run(*r);
    unload_document(r->document);
    free_engine(r->engine);
    std::free(r->page.bytes);
    std::free(r);
}

bool start_run(run &r, const doc_image &image, int32_t version, const volatile sig_atomic_t *pages_lost)
{
    // The old block map must be freed before its pointer is overwritten below.
    finish_run(r);
    r.failure = run_whole;
    clear_lines(r.lines);
    image_reading &reading = r.reading;
    reading.image = image;
    reading.block_count = block_count_of(image);
    reading.format_version = version;
    r.pages_lost = pages_lost;
    reading.claims.block_map = static_cast<unsigned char *>(std::calloc(static_cast<size_t>(reading.block_count), 1));
    if (reading.claims.block_map == nullptr) {
        report_system_error(r.lines, "calloc");
        r.failure = run_out_of_memory;
        return false;
    }
    // Zero or a negative setting selects the machine's limit.
    int64_t limit = r.settings.story_storage_limit > 0 ? r.settings.story_storage_limit : machine_story_storage_limit();
    start_story_storage(r.storage, image, limit);
    start_engine(*r.engine, reading, r.settings.plain_reading_budget);
    return true;
}

// Stories grown from lost pages, or a chain read from them, are not what
// the document holds: the loss is what is reported.
bool image_lost(run &r)
{
    if (r.pages_lost == nullptr || *r.pages_lost == 0)
        return false;
    report_image_lost(r.lines);
    r.failure = run_load_failed;
    return true;
}

bool find_stories(run &r)
{
    if (!walk_main_chain(r.reading)) {
        if (!image_lost(r)) {
            report_text(r.lines, "bad xpress file\n");
            r.failure = run_bad_chain;
        }
        return false;
    }
    if (!scan_stories(scan_of(r))) {
        if (!image_lost(r)) {
            // The report takes its text from errno, so it is set first.
            errno = ENOMEM;
            report_system_error(r.lines, "realloc");
            r.failure = run_out_of_memory;
        }
        return false;
    }
    // A scan that succeeded may still have read zeros, so the flag decides last.
    return !image_lost(r);
}

bool write_run_page(run &r, page_sink sink, void *user)
{
    page_outcome outcome = write_html(r.page, r.storage, r.pages_lost, sink, user);
    if (outcome == page_refused) {
        report_system_error(r.lines, "write()");
        r.failure = run_write_failed;
    }
    if (outcome == page_lost)
        image_lost(r);
    // A lost image has its failure and lines set just above; only a whole page gives true.
    return outcome == page_written;
}

void finish_run(run &r)
{
    reset_engine(*r.engine);
    std::free(r.reading.claims.block_map);
    // The null map makes a repeated finish_run harmless here, as when release_run follows a
    // finished run.
    r.reading.claims = block_claims{nullptr, false, claim_hook{nullptr, nullptr}};
    reset_story_storage(r.storage);
}
