// SPDX-License-Identifier: MIT
// The checking build reaches the program: the checking converter aborts on
// a wrong answer of the shortcuts (turned round by its fault switch) and
// otherwise writes the shipped program's page; the shipped program and
// library hold no check at all.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "doc_builder.h"
#include "run_binary.h"

namespace {

// One story whose text list of 100 one-byte entries runs across the links
// of its header's four blocks: more than a document this small
// lets a list read one by one before the shortcuts take the rest.
std::string long_list_document()
{
    test_doc doc = doc_of_blocks(8);
    put_bytes(doc, 7, 0, std::string("Harbour"));
    header_spec h;
    h.text_length = 100;
    for (int i = 0; i < 100; i++)
        h.text_blocks.push_back({8, 1});
    h.char_runs = {{1, 100}};
    h.para_runs = {{2, 100}};
    write_stream(doc, {single_at(3), single_at(4), single_at(5), single_at(6)}, encode_header(4, h));
    std::string path = temp_path("long-list.xpb");
    write_doc(path, doc);
    return path;
}

bool holds(const std::string &file, const std::string &text)
{
    return read_file(file).find(text) != std::string::npos;
}

}  // namespace

TEST(CheckingBuild, TheCheckingProgramAbortsOnAWrongAnswer)
{
    std::string doc = long_list_document();
    run_result plain = run_xpstories({"-v4", doc});
    ASSERT_EQ(plain.status, 0) << plain.err;
    EXPECT_EQ(plain.out, page_head + std::string(100, 'H') + "\n<hr>\n" + page_tail);

    setenv("XPSTORIES_CHECK_FAULT", "1", 1);
    run_result faulty = run_xpstories({"-v4", doc});
    unsetenv("XPSTORIES_CHECK_FAULT");
    EXPECT_EQ(faulty.status, 128 + SIGABRT);
    EXPECT_NE(faulty.err.find("shortcut check: walk_list(kind text, entries "), std::string::npos) << faulty.err;
    EXPECT_EQ(faulty.out, "");
}

TEST(CheckingBuild, TheShippedProgramAndLibrariesHoldNoCheck)
{
    if (std::string(XPSTORIES_SHIPPED_CHECKS) == "ON")
        GTEST_SKIP() << "this build checks the shortcuts in every binary";
    for (const char *file : {XPSTORIES_SHIPPED_BIN, XPSTORIES_SHIPPED_SHARED, XPSTORIES_SHIPPED_STATIC}) {
        ASSERT_FALSE(read_file(file).empty()) << file;
        EXPECT_FALSE(holds(file, "shortcut check:")) << file;
        EXPECT_FALSE(holds(file, "XPSTORIES_CHECK_FAULT")) << file;
    }
    EXPECT_TRUE(holds(XPSTORIES_BIN, "XPSTORIES_CHECK_FAULT"));
}
