// SPDX-License-Identifier: MIT
// In-process set-up of the run-wide values, for unit tests of the stages.
#pragma once
#include <string>
#include <vector>

#include "blocks.h"
#include "doc_builder.h"

// Makes doc the current document: version fixed, an all-zero block map, an
// empty story table. The returned image points into doc.
doc_image use_document(const test_doc &doc, int version);

// Everything the function wrote to standard output.
std::string captured_stdout(void (*write)());

// What a scan leaves: every story's characters and ids, the block map and the page.
struct scan_result {
    std::vector<std::vector<int32_t>> stories;  // code, char id, para id of each character
    std::vector<unsigned char> claims;
    std::string page;
    bool operator==(const scan_result &) const = default;
};

// Walks the main chain and scans doc with the dry run's shortcuts on (1)
// or off (0), and leaves them on.
scan_result scan_with(const test_doc &doc, int version, int32_t shortcuts);
