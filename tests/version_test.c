/* SPDX-License-Identifier: MIT */
/* The header's version macros, in #if as a program tests them and against
 * the library that the program runs with and the project's version.
 *   version_test PROJECT_VERSION */
#include <stdio.h>
#include <string.h>

#include "xpstories.h"

/* Each part is read back from the number, which #if can compute. */
#if XPSTORIES_VERSION_NUMBER / 10000 != XPSTORIES_VERSION_MAJOR ||                                                     \
    XPSTORIES_VERSION_NUMBER / 100 % 100 != XPSTORIES_VERSION_MINOR ||                                                 \
    XPSTORIES_VERSION_NUMBER % 100 != XPSTORIES_VERSION_PATCH
#error "XPSTORIES_VERSION_NUMBER does not give back MAJOR, MINOR and PATCH"
#endif

int main(int argc, char **argv)
{
    char text[64];
    snprintf(text, sizeof text, "%d.%d.%d", XPSTORIES_VERSION_MAJOR, XPSTORIES_VERSION_MINOR, XPSTORIES_VERSION_PATCH);
    int status = 0;
    if (argc != 2 || strcmp(text, argv[1]) != 0) {
        fprintf(stderr, "the header's version %s is not the project's, %s\n", text, argc == 2 ? argv[1] : "?");
        status = 1;
    }
    if (strcmp(xpstories_version(), text) != 0) {
        fprintf(stderr, "xpstories_version() is %s, the header's %s\n", xpstories_version(), text);
        status = 1;
    }
    if (xpstories_version_number() != XPSTORIES_VERSION_NUMBER) {
        fprintf(stderr, "xpstories_version_number() is %d, the header's %d\n", xpstories_version_number(),
                XPSTORIES_VERSION_NUMBER);
        status = 1;
    }
    return status;
}
