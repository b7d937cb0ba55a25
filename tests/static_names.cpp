// SPDX-License-Identifier: MIT
// A C++ program with functions of its own whose names and parameter types
// are those of functions inside the library, so that their symbols are the
// same, linked with the static library: it links, and the library's code
// still calls its own functions (a program's scan_stories in their place
// would find no story), so that it writes the page of the document it is
// given on standard output.
//   static_names_cpp 3|4 DOCUMENT > page.html
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "xpstories.h"

// Records of the program's own, named as the library's are.
struct run {
    xpstories_conversion *c;
    int status;
};
struct message_lines {
    const char *text;
};
struct doc_image {
    const char *path;
};
struct block_claims {
    int32_t claimed;
};
struct image_reading {
    const run *r;
};
struct story_scan {
    run &r;
};

// The library's inline function of this name is a section group of its
// own in a build without optimisation, and so is this one.
[[gnu::noinline]] inline bool block_claimed(const block_claims &claims, int32_t block)
{
    return claims.claimed == block;
}

extern const uint32_t mac_roman_to_unicode[128];
constexpr uint32_t mac_roman_to_unicode[128] = {0x00C4};

run *make_run()
{
    static run one;
    return &one;
}

void clear_lines(message_lines &lines)
{
    lines.text = "";
}

bool read_be32(const doc_image &image, int64_t position, int32_t *value)
{
    *value = image.path != nullptr && position == 0;
    return true;
}

bool walk_main_chain(image_reading &reading)
{
    return reading.r->c != nullptr;
}

bool scan_stories(const story_scan &scan)
{
    return xpstories_story_count(scan.r.c) > 0;
}

bool find_stories(run &r)
{
    image_reading reading{&r};
    return walk_main_chain(reading) && scan_stories(story_scan{r});
}

void release_run(run *r)
{
    xpstories_free(r->c);
    r->c = nullptr;
}

int main(int argc, char **argv)
{
    if (argc != 3 || (std::strcmp(argv[1], "3") != 0 && std::strcmp(argv[1], "4") != 0))
        return 2;
    run *r = make_run();
    r->c = xpstories_create(argv[1][0] - '0');
    doc_image image{argv[2]};
    int32_t ok = 0;
    read_be32(image, 0, &ok);
    ok = ok && block_claimed(block_claims{1}, 1);
    if (r->c != nullptr && xpstories_read_path(r->c, image.path) == XPSTORIES_OK && find_stories(*r))
        r->status = xpstories_write_page(r->c, xpstories_file_sink, stdout);
    else
        r->status = -1;
    message_lines lines{r->c != nullptr ? xpstories_message(r->c) : ""};
    std::fputs(lines.text, stderr);
    clear_lines(lines);
    release_run(r);
    return r->status == XPSTORIES_OK && ok && mac_roman_to_unicode[0] == 0x00C4 ? 0 : 1;
}
