// SPDX-License-Identifier: MIT
// The run that the unit tests of the stages use, set up in-process, the
// page it writes, and the scan of a document both ways (with the
// shortcuts and reading every entry) that the tests and the differential
// fuzz target compare.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "doc_builder.h"
#include "format/reading.h"
#include "run/run.h"
#include "shortcuts/stride_index.h"

// The tests' run record, made once for the test process.
run &test_run();

// The reading of the tests' run: its image, block map and claims.
inline image_reading &test_reading()
{
    return test_run().reading;
}

// A stride set of the tests' own over the tests' run's claims and format
// version, for the tests of the stride indexes: started anew when the
// version changes, else reset by the caller.
stride_set &test_strides();

// Starts a run of the tests' record over doc: version fixed, an all-zero
// block map, an empty story table, no storage limit. The returned image
// points into doc.
doc_image use_document(const test_doc &doc, int version);

// The page of the tests' run.
std::string page_of_run();

// What a scan leaves: how the run ended, every story's characters (code,
// character id, paragraph id), the block map and the page.
struct scan_result {
    run_failure failure;
    std::vector<std::vector<int32_t>> stories;
    std::vector<unsigned char> claims;
    std::string page;
    bool operator==(const scan_result &) const = default;
};

// Starts a run of r over image with settings, walks the main chain and
// scans every block (also after a bad main chain, so that both ways are
// compared on what the scan finds there), and collects what it left, the
// page only when with_page (it costs the differential fuzz target a fifth
// of its time, and that target holds the library's page against the
// reference's instead). failure is run_bad_chain after a bad main chain,
// run_out_of_memory when the scan ran out of memory, else run_whole.
scan_result scan_in_run(run &r, const doc_image &image, int version, run_settings settings, bool with_page);

// Walks the main chain and scans doc in the tests' run with the header
// reader's shortcuts on or off. With them on, every long list goes to
// walk_list at its first entry, as it does once failed lists have read
// their budget.
scan_result scan_with(const test_doc &doc, int version, bool shortcuts);

// The same with the shortcuts on, and long lists read one by one for as
// long as they meet no segment an earlier list read, however many entries
// failed lists have read: so that even a small document takes that way.
scan_result scan_reading_first(const test_doc &doc, int version);
