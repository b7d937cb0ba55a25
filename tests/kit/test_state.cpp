// SPDX-License-Identifier: MIT
// The tests' run record, started anew for each in-process test, the page
// it writes, and the scan of a document in a run.
#include "test_state.h"

#include <cstdio>
#include <cstdlib>

#include "format/main_chain.h"
#include "page/html.h"
#include "scan/scan.h"

// What the tests' runs are set to unless a scan says otherwise.
static const run_settings test_settings{true, -1, INT64_MAX};

// The lambda runs once, on the first call, and the record is not freed here, so the returned
// reference stays good until the process ends. A failed make_run aborts, so callers need no null
// check.
run &test_run()
{
    static run *r = [] {
        run *made = make_run();
        if (made == nullptr)
            std::abort();
        made->settings = test_settings;
        return made;
    }();
    return *r;
}

stride_set &test_strides()
{
    static stride_set strides{};
    const image_reading &reading = test_reading();
    // The set begins zeroed, so its null claims force a start on the first call. After that only
    // the version is compared: a new document of the same version does not restart the set.
    if (strides.claims == nullptr || strides.format_version != reading.format_version) {
        reset_stride_set(strides);
        start_stride_set(strides, reading.claims, reading.format_version);
    }
    return strides;
}

doc_image use_document(const test_doc &doc, int version)
{
    doc_image image{doc.bytes.data(), static_cast<int32_t>(doc.bytes.size())};
    // A direct scan_in_run on this record leaves its own settings behind, so they are put back
    // before the run starts.
    test_run().settings = test_settings;
    if (!start_run(test_run(), image, version, nullptr))
        std::abort();
    return image;
}

static int append_piece(void *user, const void *bytes, size_t length)
{
    static_cast<std::string *>(user)->append(static_cast<const char *>(bytes), length);
    return 0;
}

static std::string page_of(run &r)
{
    std::string page;
    write_run_page(r, append_piece, &page);
    return page;
}

std::string page_of_run()
{
    return page_of(test_run());
}

scan_result scan_in_run(run &r, const doc_image &image, int version, run_settings settings, bool with_page)
{
    r.settings = settings;
    if (!start_run(r, image, version, nullptr))
        std::abort();
    scan_result result;
    result.failure = run_whole;
    if (!walk_main_chain(r.reading))
        result.failure = run_bad_chain;
    // The scan stands first in the condition so that it runs even after a bad chain, whose failure
    // is then kept over running out of memory.
    if (!scan_stories(scan_of(r)) && result.failure == run_whole)
        result.failure = run_out_of_memory;
    // Each story becomes one flat list of triples, so a story of 2 characters gives 6 numbers.
    for (int32_t i = 0; i < r.storage.table.count; i++) {
        const story &s = r.storage.table.rows[i];
        std::vector<int32_t> chars;
        for (int32_t j = 0; j < s.count; j++) {
            story_char c = story_char_at(r.storage, s, j);
            chars.push_back(c.code);
            chars.push_back(c.char_format);
            chars.push_back(c.para_format);
        }
        result.stories.push_back(chars);
    }
    // Copied out, because the next run on this record starts with a cleared block map.
    result.claims.assign(r.reading.claims.block_map, r.reading.claims.block_map + block_count_of(image));
    // Without with_page the page stays empty, and since == compares it too, both results must be
    // made with the same choice.
    if (with_page)
        result.page = page_of(r);
    return result;
}

static scan_result scan_run(const test_doc &doc, int version, bool shortcuts, int64_t plain_budget)
{
    doc_image image{doc.bytes.data(), static_cast<int32_t>(doc.bytes.size())};
    run_settings settings{shortcuts, plain_budget, INT64_MAX};
    scan_result result = scan_in_run(test_run(), image, version, settings, true);
    // Later tests share this record and must not inherit the scan's settings.
    test_run().settings = test_settings;
    return result;
}

scan_result scan_with(const test_doc &doc, int version, bool shortcuts)
{
    return scan_run(doc, version, shortcuts, 0);
}

scan_result scan_reading_first(const test_doc &doc, int version)
{
    // The shift needs the 64-bit operand: 1 << 40 would not fit an int.
    return scan_run(doc, version, true, int64_t{1} << 40);
}
