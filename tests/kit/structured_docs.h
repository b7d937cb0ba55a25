// SPDX-License-Identifier: MIT
// Documents built against the shortcuts' structures: chains of segments
// shared by many headers, whose list lengths, text lengths, failing
// entries and document sizes sit on the boundaries of the entry indexes.
#pragma once
#include <cstdint>
#include <string>

#include "doc_builder.h"

struct structured_doc {
    test_doc doc;
    int version;
    // A few words on the shape, for the report of a difference.
    std::string shape;
};

// The document of one seed; the same seed always gives the same bytes.
structured_doc make_structured_doc(uint32_t seed);
