// SPDX-License-Identifier: MIT
// Fuzz target that scans each input twice, with the dry run's shortcuts and
// reading every entry, and stops at the first difference in the stories or
// the claims. Inputs as for the conversion target.
#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "blocks.h"
#include "report.h"
#include "run.h"
#include "shortcuts.h"
#include "story_table.h"

static jmp_buf run_ended;

void end_run(int)
{
    std::longjmp(run_ended, 1);
}

void report_system_error(const char *) {}
void report_text(const char *) {}

// Every story's bytes and ids, and the block map, as one byte string.
static std::vector<int32_t> scan_result(const doc_image &image, int32_t version, int32_t shortcuts)
{
    std::vector<int32_t> result;
    if (!start_run(image, version))
        std::abort();
    dry_run_shortcuts = shortcuts;
    story_storage_limit = int64_t{1} << 22;
    if (setjmp(run_ended) == 0)
        convert(image);
    else
        result.push_back(-1);  // the run ended early, the same way both times
    for (int32_t i = 0; i < run_stories.count; i++) {
        const story &s = run_stories.stories[i];
        result.push_back(s.count);
        for (int32_t j = 0; j < s.count; j++) {
            story_char c = story_char_at(s, j);
            result.push_back(c.code);
            result.push_back(c.char_format);
            result.push_back(c.para_format);
        }
    }
    for (int32_t k = 0; k < block_count_of(image); k++)
        result.push_back(block_map[k]);
    finish_run();
    dry_run_shortcuts = 1;
    return result;
}

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    // The pages go nowhere; they are written for the writer's sake only.
    if (std::freopen("/dev/null", "w", stdout) == nullptr)
        std::abort();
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
