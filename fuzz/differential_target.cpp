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

#include "base/image.h"
#include "reference_compare.h"
#include "reference_scan.h"
#include "run/run.h"
#include "test_state.h"

// The scan of image in a run of its own (test_state.h); plain_budget is
// the run's plain_reading_budget.
static scan_result scan_in_own_run(const doc_image &image, int32_t version, bool shortcuts, int64_t plain_budget)
{
    run *r = make_run();
    if (r == nullptr)
        std::abort();
    run_settings settings{shortcuts, plain_budget, int64_t{1} << 22};
    scan_result result = scan_in_run(*r, image, version, settings, false);
    release_run(r);
    return result;
}

// Whether the scan found the reference's stories and claims.
static bool same_as_reference(const scan_result &fast, const reference_result &ref)
{
    scan_result want = scan_of_reference(ref);
    return fast.stories == want.stories && fast.claims == want.claims;
}

// The reference's budget here: a quarter of the comparisons' usual one, so
// that what it keeps (9 bytes a character) stays far below the fuzzer's
// memory limit.
constexpr int64_t fuzz_reference_budget = reference_default_budget / 4;

// The scan and the library against the reference; a run that ran short of
// memory (the storage limit above) is not compared.
static void check_reference(const doc_image &image, int32_t version, const scan_result &fast)
{
    reference_result ref = reference_read(image.bytes, image.size, version, fuzz_reference_budget);
    if (ref.end == reference_too_long || fast.failure == run_out_of_memory)
        return;
    bool bad_chain = fast.failure == run_bad_chain;
    if ((ref.end == reference_bad_chain) != bad_chain || (!bad_chain && !same_as_reference(fast, ref))) {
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
    scan_result fast = scan_in_own_run(image, version, true, plain_budget);
    scan_result plain = scan_in_own_run(image, version, false, -1);
    if (fast != plain) {
        std::fprintf(stderr, "shortcuts change the result\n");
        std::abort();
    }
    check_reference(image, version, fast);
    std::free(bytes);
    return 0;
}
