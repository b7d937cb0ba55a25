// SPDX-License-Identifier: MIT
// In-process set-up of the run-wide values, for unit tests of the stages.
#pragma once
#include <string>

#include "blocks.h"
#include "doc_builder.h"

// Makes doc the current document: version fixed, an all-zero block map, an
// empty story table. The returned image points into doc.
doc_image use_document(const test_doc &doc, int version);

// Everything the function wrote to standard output.
std::string captured_stdout(void (*write)());
