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
#include "stories.h"

static jmp_buf run_ended;

void end_run(int)
{
    std::longjmp(run_ended, 1);
}

void report_system_error(const char *) {}
void report_text(const char *) {}

// Every story's bytes and ids, and the block map, as one byte string.
static std::vector<int32_t> scan_result(const doc_image &image, int32_t shortcuts)
{
    std::vector<int32_t> result;
    int32_t blocks = block_count_of(image);
    block_map = static_cast<unsigned char *>(std::calloc(static_cast<size_t>(blocks), 1));
    dry_run_shortcuts = shortcuts;
    story_storage_limit = int64_t{1} << 22;
    if (setjmp(run_ended) == 0) {
        walk_main_chain(image);
        scan_stories(image);
    } else {
        result.push_back(-1);  // the run ended early, the same way both times
    }
    for (int32_t i = 0; i < run_stories.count; i++) {
        const story &s = run_stories.stories[i];
        result.push_back(s.count);
        for (int32_t j = 0; j < s.count; j++) {
            result.push_back(story_char_at(s, j).code);
            result.push_back(story_char_at(s, j).char_format);
            result.push_back(story_char_at(s, j).para_format);
        }
    }
    for (int32_t k = 0; k < blocks; k++)
        result.push_back(block_map[k]);
    std::free(block_map);
    block_map = nullptr;
    reset_story_table();
    reset_story_scan();
    return result;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1 + block_size || size - 1 > (size_t{1} << 20))
        return 0;
    size_t length = (size - 1) / block_size * block_size;
    auto *bytes = static_cast<unsigned char *>(std::malloc(length));
    std::memcpy(bytes, data + 1, length);
    format_version = (data[0] & 1) != 0 ? 4 : 3;
    doc_image image{bytes, static_cast<int32_t>(length)};
    std::vector<int32_t> fast = scan_result(image, 1);
    std::vector<int32_t> plain = scan_result(image, 0);
    if (fast != plain) {
        std::fprintf(stderr, "shortcuts change the result\n");
        std::abort();
    }
    std::free(bytes);
    return 0;
}
