// SPDX-License-Identifier: MIT
// The reference reading's stories, ids and claims in the shape of a scan's
// result, for the tests that hold the converter's scan against it.
#pragma once
#include "reference_reading.h"
#include "test_state.h"

inline scan_result scan_of_reference(const reference_result &ref)
{
    scan_result out;
    out.failure = ref.end == reference_bad_chain ? run_bad_chain : run_whole;
    for (const reference_story &s : ref.stories) {
        std::vector<int32_t> chars;
        for (size_t j = 0; j < s.codes.size(); j++) {
            chars.push_back(s.codes[j]);
            chars.push_back(s.char_ids[j]);
            chars.push_back(s.para_ids[j]);
        }
        out.stories.push_back(chars);
    }
    out.claims = ref.claims;
    out.page = ref.page;
    return out;
}

// The reference's reading of doc, with the comparisons' budget.
inline reference_result reference_of(const test_doc &doc, int version)
{
    return reference_read(doc.bytes.data(), static_cast<int64_t>(doc.bytes.size()), version, reference_default_budget);
}
