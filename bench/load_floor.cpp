// SPDX-License-Identifier: MIT
// The load floor: what the converter's loader does and nothing more (the
// size from the status query, one malloc of exactly that size, one fread),
// so that a benchmark can say how far a conversion is from reading the
// file. With --populate the image's pages are faulted in by one call
// before the read, and with --huge they are asked to be huge pages as
// well, to measure what each kind of advice costs in each regime. With
// --map it is the mapped-file floor instead: the file mapped read-only and
// populated, as the converter's loader maps a regular file, and one byte
// of every 4 KiB page read.
//   load_floor [--populate | --huge | --map] DOCUMENT
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23
#endif

static void advise(void *p, size_t size, bool huge)
{
    constexpr uintptr_t page = 4096;
    uintptr_t start = (reinterpret_cast<uintptr_t>(p) + page - 1) & ~(page - 1);
    uintptr_t end = (reinterpret_cast<uintptr_t>(p) + size) & ~(page - 1);
    if (end <= start)
        return;
    if (huge)
        madvise(reinterpret_cast<void *>(start), end - start, MADV_HUGEPAGE);
    madvise(reinterpret_cast<void *>(start), end - start, MADV_POPULATE_WRITE);
}

static int map_and_touch(const char *path, size_t size)
{
    int fd = open(path, O_RDONLY);
    if (fd < 0)
        return 1;
    void *p = mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
    close(fd);
    if (p == MAP_FAILED)
        return 1;
    const volatile unsigned char *bytes = static_cast<const unsigned char *>(p);
    unsigned sum = 0;
    for (size_t at = 0; at < size; at += 4096)
        sum += bytes[at];
    return sum == 1 ? 3 : 0;
}

int main(int argc, char **argv)
{
    if (argc == 3 && std::strcmp(argv[1], "--map") == 0) {
        struct stat status;
        if (stat(argv[2], &status) != 0 || status.st_size <= 0)
            return 1;
        return map_and_touch(argv[2], static_cast<size_t>(status.st_size));
    }
    bool populate = argc == 3 && (std::strcmp(argv[1], "--populate") == 0 || std::strcmp(argv[1], "--huge") == 0);
    if (argc != 2 && !populate) {
        std::fputs("usage: load_floor [--populate | --huge | --map] DOCUMENT\n", stderr);
        return 2;
    }
    const char *path = argv[argc - 1];
    struct stat status;
    if (stat(path, &status) != 0 || status.st_size <= 0)
        return 1;
    size_t size = static_cast<size_t>(status.st_size);
    std::FILE *file = std::fopen(path, "rb");
    if (file == nullptr)
        return 1;
    void *image = std::malloc(size);
    if (image == nullptr)
        return 1;
    if (populate)
        advise(image, size, std::strcmp(argv[1], "--huge") == 0);
    if (std::fread(image, 1, size, file) != size)
        return 1;
    std::fclose(file);
    std::free(image);
    return 0;
}
