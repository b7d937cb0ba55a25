// SPDX-License-Identifier: MIT
// Times each stage of one conversion of a version 4 document, the page
// going to /dev/null: the image's populate and read as the loader does
// them, the main chain, the story scan with its recording passes, and the
// page. The figures go to standard error.
//   stage_times DOCUMENT
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sys/stat.h>

#include "blocks.h"
#include "html.h"
#include "memory.h"
#include "run.h"
#include "stories.h"

static double seconds_now()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

int main(int argc, char **argv)
{
    struct stat status;
    if (argc != 2 || stat(argv[1], &status) != 0 || status.st_size <= 0 || status.st_size > INT32_MAX ||
        status.st_size % block_size != 0) {
        std::fputs("usage: stage_times DOCUMENT (version 4, a whole number of blocks)\n", stderr);
        return 2;
    }
    if (std::freopen("/dev/null", "w", stdout) == nullptr)
        return 1;
    size_t size = static_cast<size_t>(status.st_size);
    double start = seconds_now();
    std::FILE *file = std::fopen(argv[1], "rb");
    auto *bytes = static_cast<unsigned char *>(std::malloc(size));
    if (file == nullptr || bytes == nullptr)
        return 1;
    populate_fresh_memory(bytes, size);
    double populated = seconds_now();
    if (std::fread(bytes, 1, size, file) != size)
        return 1;
    std::fclose(file);
    double read = seconds_now();
    doc_image image{bytes, static_cast<int32_t>(size)};
    if (!start_run(image, 4))
        return 1;
    // The stages of convert, one at a time, to time each.
    walk_main_chain(image);
    double walked = seconds_now();
    scan_stories(image);
    double scanned = seconds_now();
    write_html();
    flush_page();
    double written = seconds_now();
    std::fprintf(stderr, "populate %.3f s, read %.3f s, main chain %.3f s, scan %.3f s, page %.3f s, all %.3f s\n",
                 populated - start, read - populated, walked - read, scanned - walked, written - scanned,
                 written - start);
    return 0;
}
