// SPDX-License-Identifier: MIT
// Crafted documents that make a literal story scan slow: looping headers,
// long shared chains, overlapping multi-block segments, a looping main chain.
#pragma once
#include <string>
#include <vector>

#include "doc_builder.h"

struct hostile_family {
    const char *name;
    const char *what;
    test_doc (*make)(int32_t blocks);
    bool linear_expected;  // the looping families, which must grow linearly
};

const std::vector<hostile_family> &hostile_families();
