// SPDX-License-Identifier: MIT
// The whole conversion of one input in-process, for libFuzzer and for the
// corpus replay test. The first byte picks the version (odd: 4, even: 3);
// the rest, cut to whole blocks as the loader demands, is the document.
// The ends of a run jump back here instead of leaving the process.
#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "blocks.h"
#include "html.h"
#include "report.h"
#include "run.h"
#include "story_table.h"

static jmp_buf run_ended;

// The stages hold no objects with destructors, so leaving them by longjmp
// loses nothing that the reset below does not release.
void end_run(int status)
{
    (void)status;
    std::longjmp(run_ended, 1);
}

void report_system_error(const char *) {}
void report_text(const char *) {}

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    // The page goes nowhere; it is written for the writer's sake only.
    if (std::freopen("/dev/null", "w", stdout) == nullptr)
        std::abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1 + block_size || size - 1 > INT32_MAX)
        return 0;
    size_t length = (size - 1) / block_size * block_size;
    // A copy of exactly the document's length, so that a read past its end
    // is caught at once.
    auto *bytes = static_cast<unsigned char *>(std::malloc(length));
    std::memcpy(bytes, data + 1, length);
    doc_image image{bytes, static_cast<int32_t>(length)};
    if (start_run(image, (data[0] & 1) != 0 ? 4 : 3)) {
        // Enough for every story a megabyte can name, and well inside the
        // fuzzer's memory limit.
        story_storage_limit = int64_t{1} << 24;
        if (setjmp(run_ended) == 0)
            convert(image);
    }
    finish_run();
    std::free(bytes);
    return 0;
}
