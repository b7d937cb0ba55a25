/* SPDX-License-Identifier: MIT */
/* A C program with functions and tables of its own under names that the
 * library also uses inside, linked with the static library: it links, and
 * writes the page of the document it is given on standard output.
 *   static_names_c 3|4 DOCUMENT > page.html */
#include <stdio.h>
#include <string.h>

#include "xpstories.h"

/* The library's own table of this name is the upper half of Mac OS Roman. */
const unsigned short mac_roman_to_unicode[2] = {0x00C4, 0x00C5};

/* Bytes of the page, counted by their first bit. */
size_t block_map[2];

int write_html(void *user, const void *bytes, size_t length)
{
    const unsigned char *b = bytes;
    for (size_t i = 0; i < length; i++)
        block_map[b[i] >> 7]++;
    return length == 0 || fwrite(bytes, 1, length, user) == length ? 0 : -1;
}

int load_document(xpstories_conversion *c, const char *path)
{
    return xpstories_read_path(c, path);
}

size_t scan_stories(const xpstories_conversion *c)
{
    return xpstories_story_count(c);
}

void *make_run(int version)
{
    return xpstories_create(version);
}

int find_stories(xpstories_conversion *c, const char *path)
{
    if (load_document(c, path) != XPSTORIES_OK || scan_stories(c) == 0)
        return -1;
    return xpstories_write_page(c, write_html, stdout) == XPSTORIES_OK ? 0 : -1;
}

int run(int version, const char *path)
{
    xpstories_conversion *c = make_run(version);
    if (c == NULL)
        return 1;
    int status = find_stories(c, path);
    fputs(xpstories_message(c), stderr);
    xpstories_free(c);
    return status == 0 && fflush(stdout) == 0 ? 0 : 1;
}

int main(int argc, char **argv)
{
    if (argc != 3 || (strcmp(argv[1], "3") != 0 && strcmp(argv[1], "4") != 0))
        return 2;
    int status = run(argv[1][0] - '0', argv[2]);
    if (status == 0 && mac_roman_to_unicode[0] != 0x00C4)
        status = 1;
    return status;
}
