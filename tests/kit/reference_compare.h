// SPDX-License-Identifier: MIT
// The converter, reached through its public interface only, held against
// the reference reading of the same document: status, stories and page.
#pragma once
#include <cstdint>
#include <string>

#include "reference_reading.h"

enum reference_verdict {
    reference_agrees,
    reference_differs,
    reference_not_compared,  // too long for the reference, or the converter ran short of memory
};

// Converts the size bytes at bytes in format version 3 or 4 through the
// library and compares with ref, the reference reading of the same bytes.
// On a difference, why says what differs first.
reference_verdict compare_with_reference(const reference_result &ref, const unsigned char *bytes, int64_t size,
                                         int version, std::string &why);

// Reads the document with the default budget, then compares as above.
reference_verdict check_against_reference(const unsigned char *bytes, int64_t size, int version, std::string &why);
