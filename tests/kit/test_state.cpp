// SPDX-License-Identifier: MIT
// The tests' run record, started anew for each in-process test, and the
// page it writes.
#include "test_state.h"

#include <cstdio>
#include <cstdlib>
#include <unistd.h>

#include "page/html.h"
#include "scan/scan.h"

run &test_run()
{
    static run *r = [] {
        run *made = make_run();
        if (made == nullptr)
            std::abort();
        return made;
    }();
    return *r;
}

doc_image use_document(const test_doc &doc, int version)
{
    doc_image image{doc.bytes.data(), static_cast<int32_t>(doc.bytes.size())};
    test_run().story_storage_limit = INT64_MAX;
    test_run().dry_run_shortcuts = 1;
    if (!start_run(test_run(), image, version, nullptr))
        std::abort();
    return image;
}

static int append_piece(void *user, const void *bytes, size_t length)
{
    static_cast<std::string *>(user)->append(static_cast<const char *>(bytes), length);
    return 0;
}

std::string page_of_run()
{
    std::string page;
    write_run_page(test_run(), append_piece, &page);
    return page;
}

std::string captured_stdout(void (*write)())
{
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

static scan_result scan_run(const test_doc &doc, int version, int32_t shortcuts, int64_t plain_budget)
{
    doc_image image = use_document(doc, version);
    run &r = test_run();
    r.dry_run_shortcuts = shortcuts;
    r.plain_reading_budget = plain_budget;
    walk_main_chain(r);
    scan_stories(r);
    r.dry_run_shortcuts = 1;
    r.plain_reading_budget = -1;
    scan_result result;
    for (int32_t i = 0; i < r.stories.table.count; i++) {
        const story &s = r.stories.table.rows[i];
        std::vector<int32_t> chars;
        for (int32_t j = 0; j < s.count; j++) {
            story_char c = story_char_at(r.stories, s, j);
            chars.push_back(c.code);
            chars.push_back(c.char_format);
            chars.push_back(c.para_format);
        }
        result.stories.push_back(chars);
    }
    result.claims.assign(r.claims.block_map, r.claims.block_map + block_count_of(image));
    result.page = page_of_run();
    return result;
}

scan_result scan_with(const test_doc &doc, int version, int32_t shortcuts)
{
    return scan_run(doc, version, shortcuts, 0);
}

scan_result scan_reading_first(const test_doc &doc, int version)
{
    return scan_run(doc, version, 1, int64_t{1} << 40);
}
