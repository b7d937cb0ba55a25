// SPDX-License-Identifier: MIT
// Fuzz target that scans each input twice, with the dry run's shortcuts and
// reading every entry, and stops at the first difference in the stories or
// the claims. Inputs as for the conversion target.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "blocks.h"
#include "run.h"
#include "stories.h"
#include "story_table.h"

// Every story's bytes and ids, and the block map, as one byte string, from
// a run of its own.
static std::vector<int32_t> scan_result(const doc_image &image, int32_t version, int32_t shortcuts)
{
    std::vector<int32_t> result;
    run *r = make_run();
    if (r == nullptr)
        std::abort();
    r->dry_run_shortcuts = shortcuts;
    r->story_storage_limit = int64_t{1} << 22;
    if (!start_run(*r, image, version, nullptr))
        std::abort();
    if (!find_stories(*r))
        result.push_back(-1 - r->failure);  // the run ended early, the same way both times
    const story_table &table = r->stories.table;
    for (int32_t i = 0; i < table.count; i++) {
        const story &s = table.stories[i];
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
    doc_image image{bytes, static_cast<int32_t>(length)};
    std::vector<int32_t> fast = scan_result(image, version, 1);
    std::vector<int32_t> plain = scan_result(image, version, 0);
    if (fast != plain) {
        std::fprintf(stderr, "shortcuts change the result\n");
        std::abort();
    }
    std::free(bytes);
    return 0;
}
