// SPDX-License-Identifier: MIT
// Resets the run-wide values between in-process tests and captures the page.
#include "test_state.h"

#include <cstdio>
#include <cstdlib>
#include <unistd.h>

#include "html.h"
#include "run.h"
#include "stories.h"

// Each scan sets up the run-wide state, walks the main chain, reads the stories, then copies
// stories, block map and page into a result that outlives the next scan. The page is captured by
// pointing descriptor 1 at a temporary file. That descriptor and the state belong to the whole
// process, so scans must run one after another.
doc_image use_document(const test_doc &doc, int version)
{
    doc_image image{doc.bytes.data(), static_cast<int32_t>(doc.bytes.size())};
    if (!start_run(image, version))
        std::abort();
    story_storage_limit = INT64_MAX;
    return image;
}

std::string captured_stdout(void (*write)())
{
    // Text still buffered must reach the real output first, or it would land in the captured text.
    std::fflush(stdout);
    std::FILE *sink = std::tmpfile();
    int saved = dup(1);
    dup2(fileno(sink), 1);
    write();
    std::fflush(stdout);
    dup2(saved, 1);
    close(saved);
    std::rewind(sink);
    std::string text = read_stream(sink);
    std::fclose(sink);
    return text;
}

scan_result scan_with(const test_doc &doc, int version, int32_t shortcuts)
{
    doc_image image = use_document(doc, version);
    dry_run_shortcuts = shortcuts;
    walk_main_chain(image);
    scan_stories(image);
    dry_run_shortcuts = 1;
    scan_result r;
    for (int32_t i = 0; i < run_stories.count; i++) {
        const story &s = run_stories.stories[i];
        std::vector<int32_t> chars;
        for (int32_t j = 0; j < s.count; j++) {
            story_char c = story_char_at(s, j);
            chars.push_back(c.code);
            chars.push_back(c.char_format);
            chars.push_back(c.para_format);
        }
        // Three values per character, so a story of 2 characters gives 6.
        r.stories.push_back(chars);
    }
    r.claims.assign(block_map, block_map + block_count_of(image));
    r.page = captured_stdout(write_html);
    return r;
}
