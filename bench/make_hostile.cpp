// SPDX-License-Identifier: MIT
// Writes one hostile family's document, for the work-count guard and for
// looking at a family by hand.
//   make_hostile FAMILY VERSION KIB OUTPUT
//   make_hostile --list      (the families' names, one a line)
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "hostile_docs.h"

int main(int argc, char **argv)
{
    if (argc == 2 && std::strcmp(argv[1], "--list") == 0) {
        for (const hostile_family &f : hostile_families())
            std::printf("%s\n", f.name);
        return 0;
    }
    if (argc != 5) {
        std::fputs("usage: make_hostile FAMILY VERSION KIB OUTPUT | make_hostile --list\n", stderr);
        return 2;
    }
    int version = std::atoi(argv[2]);
    long kib = std::strtol(argv[3], nullptr, 10);
    if ((version != 3 && version != 4) || kib < 1 || kib > 2 * 1024 * 1024 - 1) {
        std::fputs("make_hostile: VERSION is 3 or 4, KIB from 1 to 2097151\n", stderr);
        return 2;
    }
    for (const hostile_family &f : hostile_families()) {
        if (std::strcmp(f.name, argv[1]) != 0)
            continue;
        write_doc(argv[4], f.make(version, static_cast<int32_t>(kib * 4)).doc);
        return 0;
    }
    std::fprintf(stderr, "make_hostile: no family %s\n", argv[1]);
    return 2;
}
