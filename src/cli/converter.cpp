// SPDX-License-Identifier: MIT
// The command-line converter: checks the arguments and has the library
// convert the document, writing the page on standard output and any
// failure's message lines on standard error.
#include "cli/converter.h"

#include <cstdio>
#include <cstring>

static void write_usage()
{
    std::fputs("<prog> [-v3|-v4] <XPress file>\n", stderr);
    std::fputs("    -v3 : if you have a version 3 file\n", stderr);
    std::fputs("    -v4 : if it is a version 4 file\n", stderr);
}

static int choose_version(const char *option)
{
    int version = -1;
    if (std::strcmp(option, "-v3") == 0)
        version = 3;
    if (std::strcmp(option, "-v4") == 0)
        version = 4;
    return version;
}

int convert_from_command_line(int argc, char **argv, conversion_set_up set_up)
{
    if (argc != 3) {
        write_usage();
        return 1;
    }
    int version = choose_version(argv[1]);
    if (version == -1) {
        write_usage();
        return 1;
    }
    xpstories_conversion *conversion = xpstories_create(version);
    if (conversion == nullptr) {
        std::perror("calloc");
        return 1;
    }
    if (set_up != nullptr)
        set_up(conversion);
    // The library hands the page over in blocks of 64 KiB, so stdio's own
    // buffer would only add a copy, and its allocation, the terminal test
    // that sizes it and a second write for a small page.
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    int status = 0;
    if (xpstories_convert_path(conversion, argv[2], xpstories_file_sink, stdout) != XPSTORIES_OK) {
        std::fputs(xpstories_message(conversion), stderr);
        status = 1;
    }
    xpstories_free(conversion);
    return status;
}
