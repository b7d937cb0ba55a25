// SPDX-License-Identifier: MIT
// The run that the unit tests of the stages use, set up in-process, and
// the page it writes.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "format/blocks.h"
#include "doc_builder.h"
#include "run/run.h"

// The tests' run record, made once for the test process.
run &test_run();

// Starts a run of the tests' record over doc: version fixed, an all-zero
// block map, an empty story table, no storage limit. The returned image
// points into doc.
doc_image use_document(const test_doc &doc, int version);

// The page of the tests' run.
std::string page_of_run();

// Everything the function wrote to standard output.
std::string captured_stdout(void (*write)());

// What a scan leaves: every story's characters (code, character id,
// paragraph id), the block map and the page.
struct scan_result {
    std::vector<std::vector<int32_t>> stories;
    std::vector<unsigned char> claims;
    std::string page;
    bool operator==(const scan_result &) const = default;
};

// Walks the main chain and scans doc with the header reader's shortcuts on
// (1) or off (0). With them on, every long list goes to walk_list at its
// first entry, as it does once failed lists have read their budget.
scan_result scan_with(const test_doc &doc, int version, int32_t shortcuts);

// The same with the shortcuts on, and long lists read one by one for as
// long as they meet no segment an earlier list read, however many entries
// failed lists have read: so that even a small document takes that way.
scan_result scan_reading_first(const test_doc &doc, int version);
