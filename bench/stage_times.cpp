// SPDX-License-Identifier: MIT
// Times each stage of one conversion of a version 4 document, the page
// going to /dev/null: the load as the program does it (a regular file
// mapped), the main chain, the story scan with its recording passes, and
// the page. The figures go to standard error.
//   stage_times DOCUMENT
#include <chrono>
#include <cstdio>
#include <sys/stat.h>

#include "format/main_chain.h"
#include "load/load.h"
#include "page/html.h"
#include "run/run.h"
#include "scan/scan.h"
#include "xpstories.h"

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
    run *r = make_run();
    if (r == nullptr)
        return 1;
    double start = seconds_now();
    loaded_document &loaded = r->document;
    if (!load_document(argv[1], status.st_size, loaded, r->lines))
        return 1;
    double read = seconds_now();
    if (!start_run(*r, loaded.image, 4, loaded.mapped ? &loaded.pages_lost : nullptr))
        return 1;
    // The stages of a conversion, one at a time, to time each.
    walk_main_chain(r->reading);
    double walked = seconds_now();
    scan_stories(scan_of(*r));
    double scanned = seconds_now();
    write_run_page(*r, xpstories_file_sink, stdout);
    double written = seconds_now();
    std::fprintf(stderr, "load %.3f s (%s), main chain %.3f s, scan %.3f s, page %.3f s, all %.3f s\n", read - start,
                 loaded.mapped ? "mapped" : "read", walked - read, scanned - walked, written - scanned,
                 written - start);
    return 0;
}
