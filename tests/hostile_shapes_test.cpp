// SPDX-License-Identifier: MIT
// The hostile benchmark's families at small sizes, in both versions: each
// holds the stories it is built to hold, and the dry run's shortcuts give
// the stories, ids, claims and page that reading every entry gives.
#include <gtest/gtest.h>

#include <string>

#include "hostile_docs.h"
#include "test_state.h"

namespace {

struct shape_case {
    const hostile_family *family;
    int version;
};

class HostileShapes : public testing::TestWithParam<shape_case> { };

TEST_P(HostileShapes, ShortcutsGiveWhatReadingEveryEntryGives)
{
    const shape_case &c = GetParam();
    // Eight laps or so of the longest loops here.
    hostile_list_limit = 256 * 1024;
    // Sizes on both sides of the families' small-size limits (a nest of a
    // few segments, a handful of candidates), odd and even.
    for (int32_t blocks : {61, 128, 255}) {
        SCOPED_TRACE(blocks);
        hostile_doc h = c.family->make(c.version, blocks);
        if (h.stories < 0)
            continue;  // a main chain rejected before the scan: nothing to compare
        scan_result plain = scan_with(h.doc, c.version, 0);
        EXPECT_EQ(plain.stories.size(), static_cast<size_t>(h.stories));
        EXPECT_EQ(scan_with(h.doc, c.version, 1), plain);
        EXPECT_EQ(scan_reading_first(h.doc, c.version), plain);
    }
}

std::vector<shape_case> all_cases()
{
    std::vector<shape_case> cases;
    for (const hostile_family &f : hostile_families())
        for (int version : {3, 4})
            cases.push_back({&f, version});
    return cases;
}

std::string case_name(const testing::TestParamInfo<shape_case> &info)
{
    std::string name = info.param.family->name;
    for (char &ch : name)
        if (ch == '-')
            ch = '_';
    return name + "_v" + std::to_string(info.param.version);
}

INSTANTIATE_TEST_SUITE_P(Families, HostileShapes, testing::ValuesIn(all_cases()), case_name);

}  // namespace
