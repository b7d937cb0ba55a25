// SPDX-License-Identifier: MIT
// The loader's mapping of a regular file, and runs whose mapped document is
// truncated under them: each ends with the short-read report, and no page.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

#include "doc_builder.h"
#include "load/load.h"
#include "run/run.h"

namespace {

std::string temp_file(const std::string &name)
{
    static int serial = 0;
    return testing::TempDir() + "load-" + std::to_string(getpid()) + "-" + std::to_string(serial++) + "-" + name;
}

// 64 blocks, four 4 KiB pages: the main chain (block 2) in the first, the
// header (block 20) in the second, the text (block 63) in the last; the
// one text entry names count bytes of it.
test_doc story_in_pages(int32_t count)
{
    test_doc doc = doc_of_blocks(64);
    put_bytes(doc, 20, 0, encode_header(4, simple_header(64, count)));
    put_bytes(doc, 63, 0, std::string(256, 'k'));
    return doc;
}

TEST(Loading, RegularFileIsMappedAsItIs)
{
    test_doc doc = story_in_pages(200);
    std::string path = temp_file("doc");
    write_doc(path, doc);
    loaded_document loaded{};
    message_lines lines{};
    ASSERT_TRUE(load_document(path.c_str(), static_cast<int64_t>(doc.bytes.size()), loaded, lines));
    EXPECT_TRUE(loaded.mapped);
    ASSERT_EQ(loaded.image.size, static_cast<int32_t>(doc.bytes.size()));
    EXPECT_EQ(byte_vector(loaded.image.bytes, loaded.image.bytes + loaded.image.size), doc.bytes);
    unload_document(loaded);
    std::remove(path.c_str());
}

int append_piece(void *user, const void *bytes, size_t length)
{
    static_cast<std::string *>(user)->append(static_cast<const char *>(bytes), length);
    return 0;
}

// Loads, truncates the file to cut bytes (none when negative), converts in
// a run of its own, and ends as the program would: the page in the page
// file, the lines on standard error.
[[noreturn]] void convert_truncated(const std::string &path, int64_t size, int64_t cut, const std::string &page)
{
    run *r = make_run();
    if (r == nullptr || !load_document(path.c_str(), size, r->document, r->lines) ||
        (cut >= 0 && truncate(path.c_str(), cut) != 0))
        std::_Exit(3);
    if (!start_run(*r, r->document.image, 4, &r->document.pages_lost))
        std::_Exit(3);
    std::string out;
    bool written = find_stories(*r) && write_run_page(*r, append_piece, &out);
    std::FILE *file = std::fopen(page.c_str(), "w");
    if (file == nullptr)
        std::_Exit(3);
    if (written)
        std::fwrite(out.data(), 1, out.size(), file);
    std::fclose(file);
    std::fputs(r->lines.text, stderr);
    release_run(r);
    std::exit(written ? 0 : 1);
}

TEST(LostPages, TruncatedDocumentEndsAsAShortRead)
{
    struct lost_case {
        const char *what;
        int32_t count;  // the text entry's bytes: 16 or more are kept as a reference
        int64_t cut;
    };
    const std::vector<lost_case> cases = {
        {"every page, the main chain's too", 200, 0},
        {"the header's page and after", 200, 4096},
        {"the text's page, which only the writer reads", 200, 12288},
        {"the text's page, which the scan copies from", 10, 12288},
    };
    const std::string short_read = "^read\\(\\): Input/output error\nmfill: Input/output error\n$";
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        test_doc doc = story_in_pages(c.count);
        std::string path = temp_file("doc");
        std::string page = temp_file("page");
        auto size = static_cast<int64_t>(doc.bytes.size());
        write_doc(path, doc);
        EXPECT_EXIT(convert_truncated(path, size, -1, page), testing::ExitedWithCode(0), "^$");
        EXPECT_EQ(read_file(page), page_head + std::string(static_cast<size_t>(c.count), 'k') + "\n<hr>\n" + page_tail);
        EXPECT_EXIT(convert_truncated(path, size, c.cut, page), testing::ExitedWithCode(1), short_read);
        EXPECT_EQ(read_file(page), "");
        std::remove(path.c_str());
        std::remove(page.c_str());
    }
}

}  // namespace
