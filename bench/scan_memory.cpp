// SPDX-License-Identifier: MIT
// What the story scan's shortcuts keep for one document: the resident
// memory they let go of once the scan is over (they free nothing before),
// beside the run's peak and the document's size. The figures go to
// standard output, in KiB.
//   scan_memory VERSION DOCUMENT
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <malloc.h>
#include <sys/stat.h>

#include "format/main_chain.h"
#include "run/run.h"
#include "scan/scan.h"

// A field of /proc/self/status, in KiB.
static long status_kib(const char *field)
{
    std::FILE *f = std::fopen("/proc/self/status", "r");
    if (f == nullptr)
        return -1;
    char line[256];
    long kib = -1;
    size_t n = std::strlen(field);
    while (std::fgets(line, sizeof line, f) != nullptr)
        if (std::strncmp(line, field, n) == 0 && line[n] == ':')
            kib = std::strtol(line + n + 1, nullptr, 10);
    std::fclose(f);
    return kib;
}

int main(int argc, char **argv)
{
    struct stat status;
    if (argc != 3 || (std::strcmp(argv[1], "3") != 0 && std::strcmp(argv[1], "4") != 0) ||
        stat(argv[2], &status) != 0 || status.st_size <= 0 || status.st_size > INT32_MAX ||
        status.st_size % block_size != 0) {
        std::fputs("usage: scan_memory 3|4 DOCUMENT (a whole number of blocks)\n", stderr);
        return 2;
    }
    size_t size = static_cast<size_t>(status.st_size);
    std::FILE *file = std::fopen(argv[2], "rb");
    auto *bytes = static_cast<unsigned char *>(std::malloc(size));
    if (file == nullptr || bytes == nullptr || std::fread(bytes, 1, size, file) != size)
        return 1;
    std::fclose(file);
    doc_image image{bytes, static_cast<int32_t>(size)};
    run *r = make_run();
    if (r == nullptr || !start_run(*r, image, argv[1][0] - '0', nullptr))
        return 1;
    walk_main_chain(r->reading);
    scan_stories(scan_of(*r));
    long before = status_kib("VmRSS");
    reset_engine(*r->engine);
    malloc_trim(0);
    long after = status_kib("VmRSS");
    long peak = status_kib("VmHWM");
    long doc = static_cast<long>(size / 1024);
    std::printf("document %ld  peak %ld  peak-document %ld (%.2fx)  shortcuts %ld (%.2fx)\n", doc, peak, peak - doc,
                static_cast<double>(peak - doc) / static_cast<double>(doc), before - after,
                static_cast<double>(before - after) / static_cast<double>(doc));
    return 0;
}
