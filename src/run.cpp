// SPDX-License-Identifier: MIT
// Setting up, running and letting go of one conversion.
#include "run.h"

#include <cstdlib>

#include "entries.h"
#include "html.h"
#include "load.h"
#include "report.h"
#include "stories.h"
#include "story_table.h"

bool start_run(const doc_image &image, int32_t version)
{
    finish_run();
    format_version = version;
    block_map = static_cast<unsigned char *>(std::calloc(static_cast<size_t>(block_count_of(image)), 1));
    if (block_map == nullptr) {
        report_system_error("calloc");
        return false;
    }
    set_story_storage_limit();
    set_story_image(image);
    return true;
}

void find_stories(const doc_image &image)
{
    walk_main_chain(image);
    scan_stories(image);
}

int convert(const doc_image &image)
{
    find_stories(image);
    // Nothing of the page is written from an image that lost pages.
    end_if_image_lost();
    write_html();
    if (!flush_page()) {
        report_system_error("write()");
        return 1;
    }
    return 0;
}

void finish_run()
{
    std::free(block_map);
    block_map = nullptr;
    claim_on_entry = 0;
    reset_story_table();
    reset_story_scan();
}
