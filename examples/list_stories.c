/* SPDX-License-Identifier: MIT */
/* Lists the stories of an XPress block document through libxpstories: for
 * each, its header block, its number of characters and its text in UTF-8.
 *   cc list_stories.c $(pkg-config --cflags --libs xpstories) -o list_stories
 *   ./list_stories 4 harbour.v4.xpb */
#include <stdio.h>
#include <stdlib.h>

#include <xpstories.h>

static int print_story(xpstories_conversion *c, size_t i)
{
    size_t length = 0;
    if (xpstories_story_text(c, i, XPSTORIES_TEXT_UTF8, NULL, 0, &length) != XPSTORIES_OK)
        return -1;
    char *text = malloc(length > 0 ? length : 1);
    if (text == NULL)
        return -1;
    int status = xpstories_story_text(c, i, XPSTORIES_TEXT_UTF8, text, length, &length);
    if (status == XPSTORIES_OK) {
        printf("story %zu: block %ld, %zu characters\n", i, xpstories_story_block(c, i), xpstories_story_length(c, i));
        /* A paragraph ends in a carriage return, shown here as a new line. */
        for (size_t j = 0; j < length; j++)
            putchar(text[j] == '\r' ? '\n' : text[j]);
        putchar('\n');
    }
    free(text);
    return status == XPSTORIES_OK ? 0 : -1;
}

int main(int argc, char **argv)
{
    if (argc != 3 || (argv[1][0] != '3' && argv[1][0] != '4') || argv[1][1] != '\0') {
        fprintf(stderr, "usage: list_stories 3|4 DOCUMENT  (libxpstories %s)\n", xpstories_version());
        return 2;
    }
    xpstories_conversion *c = xpstories_create(argv[1][0] - '0');
    if (c == NULL) {
        perror("xpstories_create");
        return 1;
    }
    int status = xpstories_read_path(c, argv[2]);
    for (size_t i = 0; status == XPSTORIES_OK && i < xpstories_story_count(c); i++)
        if (print_story(c, i) != 0)
            status = xpstories_status(c);
    if (status != XPSTORIES_OK)
        fprintf(stderr, "%s: %s%s", argv[2], xpstories_status_text(status), *xpstories_message(c) ? ":\n" : "\n");
    fputs(xpstories_message(c), stderr);
    xpstories_free(c);
    return status == XPSTORIES_OK ? 0 : 1;
}
