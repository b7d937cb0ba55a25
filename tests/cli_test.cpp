// SPDX-License-Identifier: MIT
// End-to-end cases: the built converter's standard output, standard error
// and exit status, byte for byte.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "doc_builder.h"
#include "hostile_docs.h"
#include "run_binary.h"

namespace {

const std::string usage = "<prog> [-v3|-v4] <XPress file>\n"
                          "    -v3 : if you have a version 3 file\n"
                          "    -v4 : if it is a version 4 file\n";

std::string doc_file(const test_doc &doc)
{
    std::string path = temp_path("doc");
    write_doc(path, doc);
    return path;
}

std::string sized_file(int64_t size)
{
    std::string path = temp_path("sized");
    std::FILE *f = std::fopen(path.c_str(), "wb");
    std::fclose(f);
    if (truncate(path.c_str(), size) != 0)
        throw std::runtime_error("truncate failed");
    return path;
}

void expect_run(const std::vector<std::string> &args, const std::string &out, const std::string &err, int status)
{
    run_result r = run_xpstories(args);
    EXPECT_EQ(r.out, out);
    EXPECT_EQ(r.err, err);
    EXPECT_EQ(r.status, status);
}

TEST(CommandLine, WrongArgumentsWriteTheUsageText)
{
    std::string doc = doc_file(doc_of_blocks(3));
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"-v4"},
        {doc},
        {"-v4", doc, "extra"},
        {"-v3", doc, doc, doc},
        {doc, "-v4"},
        {"-V4", doc},
        {"-v5", doc},
        {"-v", doc},
        {"-v44", doc},
        {"v4", doc},
        {"--v4", doc},
        {"-v4 ", doc},
        {"", doc},
    };
    for (const auto &args : cases) {
        SCOPED_TRACE(testing::PrintToString(args));
        expect_run(args, "", usage, 1);
    }
}

TEST(CommandLine, MissingPathEndsSilently)
{
    expect_run({"-v4", temp_path("no-such-file")}, "", "", 1);
    expect_run({"-v3", ""}, "", "", 1);
}

TEST(Loading, SizeAndReadFailuresWriteTwoReports)
{
    struct load_case {
        const char *what;
        int64_t size;
        std::string err;
    };
    const int64_t two_gib = int64_t{1} << 31;
    const std::vector<load_case> cases = {
        {"empty file", 0, "malloc(): Success\nmfill: Success\n"},
        {"300 bytes", 300, "bad length, not multiple of 256\nmfill: Success\n"},
        {"255 bytes", 255, "bad length, not multiple of 256\nmfill: Success\n"},
        {"2^31 + 300 bytes", two_gib + 300, "bad length, not multiple of 256\nmfill: Success\n"},
        {"2^31 bytes", two_gib, "malloc(): Cannot allocate memory\nmfill: Cannot allocate memory\n"},
        {"2^32 bytes", two_gib * 2, "malloc(): Cannot allocate memory\nmfill: Cannot allocate memory\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        expect_run({"-v4", sized_file(c.size)}, "", c.err, 1);
    }
}

TEST(Loading, DirectoryFailsAtTheStepItReaches)
{
    std::string dir = temp_path("folder");
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    struct stat st;
    ASSERT_EQ(stat(dir.c_str(), &st), 0);
    std::string err;
    if (st.st_size % 256 != 0)
        err = "bad length, not multiple of 256\nmfill: Success\n";
    else if (st.st_size == 0)
        err = "malloc(): Success\nmfill: Success\n";
    else
        err = "read(): Is a directory\nmfill: Is a directory\n";
    expect_run({"-v4", dir}, "", err, 1);
}

TEST(Loading, UnreadableFileIsReportedBeforeItsLength)
{
    // Root opens any file, so the child gives up root first.
    std::string path = sized_file(300);
    ASSERT_EQ(chmod(path.c_str(), 0), 0);
    run_options unprivileged;
    unprivileged.as_nobody = true;
    run_result r = run_xpstories({"-v4", path}, unprivileged);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "fopen(): Permission denied\nmfill: Permission denied\n");
    EXPECT_EQ(r.status, 1);
}

TEST(Loading, ShortDocumentsFailTheMainChain)
{
    for (int32_t blocks : {1, 2}) {
        SCOPED_TRACE(blocks);
        expect_run({"-v4", doc_file(doc_of_blocks(blocks))}, "", "bad xpress file\n", 1);
    }
}

TEST(Page, DocumentWithoutStoriesGivesTheFrameAlone)
{
    std::string doc = doc_file(doc_of_blocks(3));
    expect_run({"-v4", doc}, page_head + page_tail, "", 0);
    expect_run({"-v3", doc}, page_head + page_tail, "", 0);
}

// A document of `blocks` blocks whose one story names the block `named`
// (counted from 1, filled with 'k') `times` times, 256 bytes each; its
// header runs over a one-block segment and a multi-block one of
// `header_blocks` blocks.
test_doc one_block_named_doc(int32_t blocks, int32_t named, int32_t times, int32_t header_blocks)
{
    header_spec h;
    h.text_length = times * 256;
    h.text_blocks.assign(static_cast<size_t>(times), {named, 256});
    h.char_runs = {{1, h.text_length}};
    h.para_runs = {{2, h.text_length}};
    test_doc doc = doc_of_blocks(blocks);
    write_stream(doc, {single_at(3), multi_at(4, header_blocks)}, encode_header(4, h));
    put_bytes(doc, named - 1, 0, std::string(256, 'k'));
    return doc;
}

// A page of 256 KB, which leaves the writer in several blocks.
test_doc long_page_doc()
{
    return one_block_named_doc(45, 45, 1000, 40);
}

TEST(Page, FailedWriteIsReported)
{
    ASSERT_EQ(run_xpstories({"-v4", doc_file(long_page_doc())}).out.size(),
              page_head.size() + 256000 + 6 + page_tail.size());
    for (const test_doc &doc : {doc_of_blocks(3), long_page_doc()}) {
        run_options to_full;
        to_full.stdout_path = "/dev/full";
        run_result r = run_xpstories({"-v4", doc_file(doc)}, to_full);
        EXPECT_EQ(r.err, "write(): No space left on device\n");
        EXPECT_EQ(r.status, 1);
    }
}

// A page of 1 MB from a document of sixteen 4 KiB pages whose last holds
// the text alone.
test_doc text_in_last_page_doc()
{
    return one_block_named_doc(256, 256, 4000, 200);
}

// The converter writes into a pipe that the test stops reading after the
// first byte, so that the writer waits with at most two of its 64 KiB
// blocks converted; the document then loses its last page, which the
// writer needs for every block after. The page ends where writing stopped,
// with the short-read report, instead of the process dying of SIGBUS.
TEST(Page, DocumentTruncatedWhileWrittenEndsTheRunAsAShortRead)
{
    std::string path = doc_file(text_in_last_page_doc());
    std::string whole = run_xpstories({"-v4", path}).out;
    ASSERT_EQ(whole.size(), page_head.size() + 4000 * 256 + 6 + page_tail.size());
    std::string err_path = temp_path("stderr");
    int page[2];
    ASSERT_EQ(pipe(page), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (err < 0 || dup2(page[1], 1) < 0 || dup2(err, 2) < 0)
            _exit(127);
        close(page[0]);
        execl(XPSTORIES_BIN, XPSTORIES_BIN, "-v4", path.c_str(), static_cast<char *>(nullptr));
        _exit(127);
    }
    close(page[1]);
    std::string out(1, '\0');
    ASSERT_EQ(read(page[0], out.data(), 1), 1);
    ASSERT_EQ(truncate(path.c_str(), 15 * 4096), 0);
    char buffer[65536];
    for (ssize_t n; (n = read(page[0], buffer, sizeof buffer)) > 0;)
        out.append(buffer, static_cast<size_t>(n));
    close(page[0]);
    int wstatus = 0;
    ASSERT_EQ(waitpid(child, &wstatus, 0), child);
    ASSERT_TRUE(WIFEXITED(wstatus)) << "signal " << WTERMSIG(wstatus);
    EXPECT_EQ(WEXITSTATUS(wstatus), 1);
    EXPECT_EQ(read_file(err_path), "read(): Input/output error\nmfill: Input/output error\n");
    EXPECT_GE(out.size(), size_t{64} << 10);
    EXPECT_LT(out.size(), whole.size());
    EXPECT_EQ(out, whole.substr(0, out.size()));
}
}  // namespace

namespace {

TEST(Page, WorkedExampleInBothVersions)
{
    // Five blocks: the main chain is block 2; block 3 holds the header, block 4 "Hello".
    for (int version : {4, 3}) {
        SCOPED_TRACE(version);
        test_doc doc = doc_of_blocks(5);
        field_writer w;
        if (version == 4)
            w.be32(5).be32(8).be32(5).be32(5).be32(8).be32(7).be32(5).be32(8).be32(2).be32(5);
        else
            w.be32(5).be32(6).be32(5).be16(5).be32(6).be16(7).be32(5).be32(6).be16(2).be32(5);
        ASSERT_EQ(w.bytes.size(), version == 4 ? 40u : 34u);
        put_bytes(doc, 3, 0, w.bytes);
        put_bytes(doc, 4, 0, std::string("Hello"));
        std::string path = doc_file(doc);
        expect_run({"-v" + std::to_string(version), path}, page_head + "Hello\n<hr>\n" + page_tail, "", 0);
    }
}

TEST(Page, ExamplesGiveTheReviewedPage)
{
    std::string page = read_file(XPSTORIES_EXAMPLES "/harbour.html");
    ASSERT_FALSE(page.empty());
    expect_run({"-v4", XPSTORIES_EXAMPLES "/harbour.v4.xpb"}, page, "", 0);
    expect_run({"-v3", XPSTORIES_EXAMPLES "/harbour.v3.xpb"}, page, "", 0);
}

// Each of these documents ends a long paragraph run list on the image's
// last entry, where the entry count of its phase is a whole number of
// index regions; the page once lost or changed stories there.
TEST(Page, ListsEndingOnTheImagesLastEntryKeepTheirStories)
{
    for (const char *name : {"v3-lost-story", "v4-lost-story"}) {
        SCOPED_TRACE(name);
        std::string base = std::string(XPSTORIES_FIXTURES "/") + name;
        std::string page = read_file(base + ".html");
        ASSERT_FALSE(page.empty());
        expect_run({std::string("-v") + name[1], base + ".xpb"}, page, "", 0);
    }
}

TEST(Page, ExamplesAreWhatTheirGeneratorWrites)
{
    std::string folder = temp_path("examples");
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    ASSERT_EQ(std::system((std::string(XPSTORIES_MAKE_EXAMPLES " ") + folder).c_str()), 0);
    for (const char *name : {"/harbour.v4.xpb", "/harbour.v3.xpb"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(read_file(folder + name), read_file(std::string(XPSTORIES_EXAMPLES) + name));
    }
}

// One story that names a text block a million times, count bytes each
// time (256 Mi characters for 256), from a header of 8 MB in one
// multi-block segment.
test_doc huge_story_doc(int32_t count)
{
    const int32_t entries = 1000000;
    const int32_t text_block = 32771;
    const uint32_t length = static_cast<uint32_t>(entries) * static_cast<uint32_t>(count);
    field_writer w;
    w.be32(length).be32(static_cast<uint32_t>(entries) * 8);
    for (int32_t i = 0; i < entries; i++)
        w.be32(text_block + 1).be32(static_cast<uint32_t>(count));
    w.be32(8).be32(1).be32(length);
    w.be32(8).be32(1).be32(length);
    test_doc doc = doc_of_blocks(text_block + 1);
    write_stream(doc, {single_at(3), multi_at(4, 32767)}, w.bytes);
    return doc;
}

// The story of 256 Mi characters keeps its text as a million references of
// 8 bytes into the document, where it once needed 256 MiB for copies.
TEST(Memory, StoryOfReferencesNeedsNoCopyOfItsText)
{
#ifdef XPSTORIES_SANITIZED
    GTEST_SKIP() << "an address-space limit stops the sanitizers first";
#endif
    run_options limited;
    limited.address_space = uint64_t{64} << 20;
    limited.stdout_path = "/dev/null";
    run_result r = run_xpstories({"-v4", doc_file(huge_story_doc(256))}, limited);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
}

}  // namespace

namespace {

// The smallest address-space limit, to 4 KiB, at which the run on doc
// gets as far as got_there says; got_there must hold for every larger limit.
uint64_t smallest_limit(const std::string &doc, uint64_t low, uint64_t high, bool (*got_there)(const run_result &))
{
    while (high - low > 4096) {
        uint64_t mid = (low + high) / 2 / 4096 * 4096;
        run_options limited;
        limited.address_space = mid;
        limited.stdout_path = "/dev/null";
        if (got_there(run_xpstories({"-v4", doc}, limited)))
            high = mid;
        else
            low = mid;
    }
    return high;
}

bool image_allocated(const run_result &r)
{
    return r.err.rfind("malloc()", 0) != 0;
}
bool converted(const run_result &r)
{
    return r.status == 0;
}

// 4 KiB below the smallest address-space limit at which the document
// converts: the last allocation it needs fails, with the realloc report.
// The search starts at 1 MiB, where not even the program loads: linked
// statically, it converts these documents within 4 MiB.
void expect_realloc_just_below_what_converts(const std::string &path)
{
    uint64_t fits = smallest_limit(path, uint64_t{1} << 20, uint64_t{512} << 20, converted);
    run_options tight;
    tight.address_space = fits - 4096;
    run_result r = run_xpstories({"-v4", path}, tight);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "realloc: Cannot allocate memory\n");
    EXPECT_EQ(r.status, 1);
}

TEST(Memory, StoryThatCannotGrowEndsWithTheReallocReport)
{
#ifdef XPSTORIES_SANITIZED
    GTEST_SKIP() << "an address-space limit stops the sanitizers first";
#endif
    // A million references of 16 characters, 8 MB of spans, the largest
    // storage of the run: just below the limit it needs, its growth fails.
    std::string path = doc_file(huge_story_doc(16));
    expect_realloc_just_below_what_converts(path);
}

TEST(Memory, EachAllocationFailureIsReportedForReal)
{
#ifdef XPSTORIES_SANITIZED
    GTEST_SKIP() << "an address-space limit stops the sanitizers first";
#endif
    const uint64_t image = uint64_t{64} << 20;  // a block map of 256 KiB
    std::string doc = sized_file(static_cast<int64_t>(image));

    run_options small;
    small.address_space = image / 2;
    run_result r = run_xpstories({"-v4", doc}, small);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "malloc(): Cannot allocate memory\nmfill: Cannot allocate memory\n");
    EXPECT_EQ(r.status, 1);

    run_options tight;
    // At the smallest limit at which the image fits, the block map cannot.
    tight.address_space = smallest_limit(doc, image / 2, image * 2, image_allocated);
    r = run_xpstories({"-v4", doc}, tight);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "calloc: Cannot allocate memory\n");
    EXPECT_EQ(r.status, 1);

    // With room for both, the zero document converts to the empty page.
    tight.address_space += 4 << 20;
    r = run_xpstories({"-v4", doc}, tight);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, page_head + page_tail);
}

TEST(Memory, StoryTableThatCannotGrowEndsWithTheReallocReport)
{
#ifdef XPSTORIES_SANITIZED
    GTEST_SKIP() << "an address-space limit stops the sanitizers first";
#endif
    // 8,200 one-character stories that share one text block: their spans
    // and kept bytes, 64 bytes a story, take mappings of 64 KiB doubling
    // to 512 KiB, the last of them made near the 7,000th story, while the
    // table of stories keeps growing, to 726 KiB. So the last allocation
    // that needs more address space is the table's.
    const int32_t stories = 8200;
    test_doc doc = doc_of_blocks(4 + stories);
    put_bytes(doc, 3, 0, std::string("s"));
    byte_vector header = encode_header(4, simple_header(4, 1));
    for (int32_t k = 4; k < 4 + stories; k++)
        put_bytes(doc, k, 0, header);
    std::string path = doc_file(doc);
    expect_realloc_just_below_what_converts(path);
}

// A document that needs the shortcuts, under every address-space limit
// from its size up to well past what the run maps with no limit, 128 KiB
// apart: each run gives the page it gives with no limit or ends with a
// memory report, and at once. Starved shortcuts once made the scan read
// every entry of each long list instead, which took seconds here and
// minutes at a few MiB more. At this step the limit falls, at one run or
// another, on each allocation of what the shortcuts keep: their tables by
// block, vertices, forest nodes, intervals, index arrays and region links.
TEST(Memory, StarvedShortcutsEndAtOnceWithTheReallocReport)
{
#ifdef XPSTORIES_SANITIZED
    GTEST_SKIP() << "an address-space limit stops the sanitizers first";
#endif
    const hostile_family *flood = nullptr;
    for (const hostile_family &h : hostile_families())
        if (std::strcmp(h.name, "vertex-flood") == 0)
            flood = &h;
    ASSERT_NE(flood, nullptr);
    const uint64_t size = uint64_t{4} << 20;
    std::string doc = doc_file(flood->make(4, static_cast<int32_t>(size / 256)).doc);
    run_result free_run = run_xpstories({"-v4", doc});
    ASSERT_EQ(free_run.status, 0);
    const std::string no_memory = ": Cannot allocate memory\n";
    int32_t starved = 0;
    int32_t pages = 0;
    for (uint64_t limit = size; limit <= size + (uint64_t{16} << 20); limit += uint64_t{128} << 10) {
        SCOPED_TRACE(limit);
        run_options limited;
        limited.address_space = limit;
        limited.cpu_seconds = 3;
        auto start = std::chrono::steady_clock::now();
        run_result r = run_xpstories({"-v4", doc}, limited);
        double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        EXPECT_LT(seconds, 1.0);
        if (r.status == 0) {
            EXPECT_EQ(r.out, free_run.out);
            EXPECT_EQ(r.err, "");
            pages++;
            continue;
        }
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        // Below the shortcuts, the image or the block map may not fit:
        // their own reports, each line ending the same way.
        EXPECT_TRUE(r.err.size() > no_memory.size() &&
                    r.err.compare(r.err.size() - no_memory.size(), no_memory.size(), no_memory) == 0)
            << r.err;
        if (r.err == "realloc" + no_memory)
            starved++;
    }
    EXPECT_GT(starved, 0);
    EXPECT_GT(pages, 0);
}

}  // namespace
