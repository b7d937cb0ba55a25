// SPDX-License-Identifier: MIT
// The load floor: what the converter's loader does and nothing more (the
// size from the status query, one malloc of exactly that size, one fread),
// so that a benchmark can say how far a conversion is from reading the file.
//   load_floor DOCUMENT
#include <cstdio>
#include <cstdlib>
#include <sys/stat.h>

int main(int argc, char **argv)
{
    if (argc != 2) {
        std::fputs("usage: load_floor DOCUMENT\n", stderr);
        return 2;
    }
    struct stat status;
    if (stat(argv[1], &status) != 0 || status.st_size <= 0)
        return 1;
    size_t size = static_cast<size_t>(status.st_size);
    std::FILE *file = std::fopen(argv[1], "rb");
    if (file == nullptr)
        return 1;
    void *image = std::malloc(size);
    if (image == nullptr || std::fread(image, 1, size, file) != size)
        return 1;
    std::fclose(file);
    std::free(image);
    return 0;
}
