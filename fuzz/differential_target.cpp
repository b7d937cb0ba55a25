// SPDX-License-Identifier: MIT
// Fuzz target that scans each input twice, with the dry run's shortcuts and
// reading every entry, holds the scan and the library's page against the
// reference reading (tests/reference_reading.h) when the input is within
// its budget, and stops at the first difference in the stories, the ids,
// the claims or the page. Inputs as for the conversion target.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "format/blocks.h"
#include "reference_compare.h"
#include "run/run.h"
#include "scan/scan.h"
#include "stories/story_table.h"

// Every story's bytes and ids, and the block map, as one byte string, from
// a run of its own; plain_budget is the run's plain_reading_budget.
static std::vector<int32_t> scan_result(const doc_image &image, int32_t version, int32_t shortcuts,
                                        int64_t plain_budget)
{
    std::vector<int32_t> result;
    run *r = make_run();
    if (r == nullptr)
        std::abort();
    r->dry_run_shortcuts = shortcuts;
    r->plain_reading_budget = plain_budget;
    r->story_storage_limit = int64_t{1} << 22;
    if (!start_run(*r, image, version, nullptr))
        std::abort();
    if (!find_stories(*r))
        result.push_back(-1 - r->failure);  // the run ended early, the same way both times
    const story_table &table = r->stories.table;
    for (int32_t i = 0; i < table.count; i++) {
        const story &s = table.rows[i];
        result.push_back(s.count);
        for (int32_t j = 0; j < s.count; j++) {
            story_char c = story_char_at(r->stories, s, j);
            result.push_back(c.code);
            result.push_back(c.char_format);
            result.push_back(c.para_format);
        }
    }
    for (int32_t k = 0; k < block_count_of(image); k++)
        result.push_back(r->claims.block_map[k]);
    release_run(r);
    return result;
}

// The reference's reading in the form of scan_result, for a run that ended whole.
static std::vector<int32_t> reference_scan(const reference_result &ref)
{
    std::vector<int32_t> result;
    for (const reference_story &s : ref.stories) {
        result.push_back(static_cast<int32_t>(s.codes.size()));
        for (size_t j = 0; j < s.codes.size(); j++) {
            result.push_back(s.codes[j]);
            result.push_back(s.char_ids[j]);
            result.push_back(s.para_ids[j]);
        }
    }
    for (unsigned char c : ref.claims)
        result.push_back(c);
    return result;
}

// The reference's budget here: a quarter of the comparisons' usual one, so
// that what it keeps (9 bytes a character) stays far below the fuzzer's
// memory limit.
constexpr int64_t fuzz_reference_budget = reference_default_budget / 4;

// The scan and the library against the reference; a run that ran short of
// memory (the storage limit above) is not compared.
static void check_reference(const doc_image &image, int32_t version, const std::vector<int32_t> &fast)
{
    reference_result ref = reference_read(image.bytes, image.size, version, fuzz_reference_budget);
    if (ref.end == reference_too_long || (!fast.empty() && fast[0] == -1 - run_out_of_memory))
        return;
    bool bad_chain = !fast.empty() && fast[0] == -1 - run_bad_chain;
    if ((ref.end == reference_bad_chain) != bad_chain || (!bad_chain && fast != reference_scan(ref))) {
        std::fprintf(stderr, "the scan differs from the reference reading\n");
        std::abort();
    }
    std::string why;
    if (compare_with_reference(ref, image.bytes, image.size, version, why) == reference_differs) {
        std::fprintf(stderr, "the library differs from the reference reading: %s\n", why.c_str());
        std::abort();
    }
}

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1 + block_size || size - 1 > (size_t{1} << 20))
        return 0;
    size_t length = (size - 1) / block_size * block_size;
    auto *bytes = static_cast<unsigned char *>(std::malloc(length));
    std::memcpy(bytes, data + 1, length);
    int32_t version = (data[0] & 1) != 0 ? 4 : 3;
    // The second bit lets long lists read one by one for as long as they
    // meet nothing read before, as a large document's do.
    int64_t plain_budget = (data[0] & 2) != 0 ? int64_t{1} << 40 : -1;
    doc_image image{bytes, static_cast<int32_t>(length)};
    std::vector<int32_t> fast = scan_result(image, version, 1, plain_budget);
    std::vector<int32_t> plain = scan_result(image, version, 0, -1);
    if (fast != plain) {
        std::fprintf(stderr, "shortcuts change the result\n");
        std::abort();
    }
    check_reference(image, version, fast);
    std::free(bytes);
    return 0;
}
