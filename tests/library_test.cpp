// SPDX-License-Identifier: MIT
// The public interface as a caller meets it: the page and the stories of a
// document, each failure's status and message lines against the program's,
// the sinks, the refusals, and a conversion that fails for want of memory
// and lets go of all it took, after which the next one works.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <malloc.h>
#include <string>
#include <sys/resource.h>
#include <vector>

#include "api/library.h"
#include "doc_builder.h"
#include "run_binary.h"
#include "xpstories.h"

namespace {

const std::string examples = XPSTORIES_EXAMPLES;

int append_piece(void *user, const void *bytes, size_t length)
{
    static_cast<std::string *>(user)->append(static_cast<const char *>(bytes), length);
    return 0;
}

std::string doc_file(const test_doc &doc)
{
    std::string path = temp_path("doc.xpb");
    write_doc(path, doc);
    return path;
}

struct owned_conversion {
    xpstories_conversion *c;
    explicit owned_conversion(int version) : c(xpstories_create(version)) { }
    ~owned_conversion() { xpstories_free(c); }
};

TEST(Library, CreatesConversionsOfVersions3And4Only)
{
    for (int version : {-1, 0, 2, 5, 34}) {
        errno = 0;
        EXPECT_EQ(xpstories_create(version), nullptr) << version;
        EXPECT_EQ(errno, EINVAL);
    }
    xpstories_free(nullptr);
    EXPECT_STREQ(xpstories_version(), XPSTORIES_PROJECT_VERSION);
}

TEST(Library, PageAndStoriesOfTheExamples)
{
    const std::string page = read_file(examples + "/harbour.html");
    for (int version : {3, 4}) {
        SCOPED_TRACE(version);
        std::string path = examples + "/harbour.v" + std::to_string(version) + ".xpb";
        owned_conversion conv(version);
        std::string out;
        ASSERT_EQ(xpstories_convert_path(conv.c, path.c_str(), append_piece, &out), XPSTORIES_OK);
        EXPECT_EQ(out, page);
        EXPECT_EQ(xpstories_story_count(conv.c), 0u) << "a conversion to a page keeps nothing";

        ASSERT_EQ(xpstories_read_path(conv.c, path.c_str()), XPSTORIES_OK);
        EXPECT_STREQ(xpstories_message(conv.c), "");
        ASSERT_EQ(xpstories_story_count(conv.c), 3u);
        std::vector<long> blocks;
        for (size_t i = 0; i < 3; i++)
            blocks.push_back(xpstories_story_block(conv.c, i));
        EXPECT_TRUE(blocks[0] < blocks[1] && blocks[1] < blocks[2]);
        EXPECT_EQ(xpstories_story_length(conv.c, 0), 592u);
        EXPECT_EQ(xpstories_story_block(conv.c, 3), -1);
        EXPECT_EQ(xpstories_story_length(conv.c, 3), 0u);
        // The page can be written again and again from what was read.
        for (int time = 0; time < 2; time++) {
            out.clear();
            EXPECT_EQ(xpstories_write_page(conv.c, append_piece, &out), XPSTORIES_OK);
            EXPECT_EQ(out, page);
        }
    }
}

// A document of one story holding every byte value once, in order.
test_doc every_byte_doc()
{
    test_doc doc = doc_of_blocks(5);
    byte_vector text;
    for (int b = 0; b < 256; b++)
        text.push_back(static_cast<unsigned char>(b));
    put_bytes(doc, 3, 0, text);
    put_bytes(doc, 4, 0, encode_header(4, simple_header(4, 256)));
    return doc;
}

std::string text_of(xpstories_conversion *c, size_t index, int form)
{
    size_t length = 0;
    EXPECT_EQ(xpstories_story_text(c, index, form, nullptr, 0, &length), XPSTORIES_OK);
    std::string text(length, '\0');
    size_t again = 0;
    EXPECT_EQ(xpstories_story_text(c, index, form, text.data(), text.size(), &again), XPSTORIES_OK);
    EXPECT_EQ(again, length);
    return text;
}

TEST(Library, TextFormsAreTheBytesAndTheirMacRomanCharacters)
{
    test_doc doc = every_byte_doc();
    owned_conversion conv(4);
    ASSERT_EQ(xpstories_read_bytes(conv.c, doc.bytes.data(), doc.bytes.size()), XPSTORIES_OK);
    ASSERT_EQ(xpstories_story_count(conv.c), 1u);
    EXPECT_EQ(xpstories_story_block(conv.c, 0), 4);
    EXPECT_EQ(xpstories_story_length(conv.c, 0), 256u);
    std::string mac = text_of(conv.c, 0, XPSTORIES_TEXT_MAC_ROMAN);
    ASSERT_EQ(mac.size(), 256u);
    for (int b = 0; b < 256; b++)
        EXPECT_EQ(static_cast<unsigned char>(mac[static_cast<size_t>(b)]), b);

    // The ASCII half as it stands, controls, CR and '<' included; a few of
    // the upper half, from each length of UTF-8 form.
    std::string utf8 = text_of(conv.c, 0, XPSTORIES_TEXT_UTF8);
    EXPECT_EQ(utf8.substr(0, 128), mac.substr(0, 128));
    std::string upper = utf8.substr(128);
    EXPECT_EQ(upper.substr(0, 2), "\u00C4");              // 0x80
    EXPECT_NE(upper.find("\u20AC"), std::string::npos);   // 0xDB, the euro
    EXPECT_NE(upper.find("\uF8FF"), std::string::npos);   // 0xF0, the Apple logo
    EXPECT_EQ(upper.substr(upper.size() - 2), "\u02C7");  // 0xFF
    EXPECT_EQ(upper.size(), 128u * 2 + 33u) << "33 of the upper half take three bytes";

    // A buffer too short, by a whole character or by part of one, learns
    // the length and gets nothing past its capacity: the guard bytes after
    // it stay as they were.
    for (int form : {XPSTORIES_TEXT_MAC_ROMAN, XPSTORIES_TEXT_UTF8}) {
        const std::string &whole = form == XPSTORIES_TEXT_UTF8 ? utf8 : mac;
        for (size_t shortfall : {size_t{1}, size_t{2}, size_t{3}, whole.size()}) {
            size_t capacity = whole.size() - shortfall;
            std::string buffer(whole.size() + 16, 'x');
            size_t length = 0;
            EXPECT_EQ(xpstories_story_text(conv.c, 0, form, capacity > 0 ? buffer.data() : nullptr, capacity, &length),
                      XPSTORIES_OK);
            EXPECT_EQ(length, whole.size());
            EXPECT_EQ(buffer.substr(capacity), std::string(buffer.size() - capacity, 'x')) << form << " " << shortfall;
        }
    }
}

// What the program writes for a file, against what the library says for
// the same file by path and, where the file can be read, by its bytes.
struct failing_case {
    const char *what;
    std::string path;
    int status;
};

TEST(Library, FailuresCarryTheProgramsLinesAndLeaveNoDocument)
{
    std::string missing = temp_path("missing.xpb");
    std::string folder = temp_path("folder");
    ASSERT_EQ(std::system(("mkdir " + folder).c_str()), 0);
    const std::vector<failing_case> cases = {
        {"missing", missing, XPSTORIES_ERROR_PATH},
        {"folder", folder, XPSTORIES_ERROR_LOAD},
        {"empty", doc_file(test_doc{}), XPSTORIES_ERROR_LOAD},
        {"300 bytes", doc_file(test_doc{byte_vector(300)}), XPSTORIES_ERROR_LOAD},
        {"one block", doc_file(doc_of_blocks(1)), XPSTORIES_ERROR_FORMAT},
        {"two blocks", doc_file(doc_of_blocks(2)), XPSTORIES_ERROR_FORMAT},
    };
    owned_conversion conv(4);
    for (const failing_case &f : cases) {
        SCOPED_TRACE(f.what);
        run_result program = run_xpstories({"-v4", f.path});
        ASSERT_EQ(program.status, 1);
        // Each failure follows a good read, which it must undo.
        ASSERT_EQ(xpstories_read_path(conv.c, (examples + "/harbour.v4.xpb").c_str()), XPSTORIES_OK);
        EXPECT_EQ(xpstories_read_path(conv.c, f.path.c_str()), f.status);
        EXPECT_EQ(xpstories_status(conv.c), f.status);
        EXPECT_EQ(xpstories_message(conv.c), program.err);
        EXPECT_EQ(xpstories_story_count(conv.c), 0u);
        std::string out;
        EXPECT_EQ(xpstories_write_page(conv.c, append_piece, &out), XPSTORIES_ERROR_ARGUMENT);
        EXPECT_EQ(out, "");
        out.clear();
        EXPECT_EQ(xpstories_convert_path(conv.c, f.path.c_str(), append_piece, &out), f.status);
        EXPECT_EQ(xpstories_message(conv.c), program.err);
        EXPECT_EQ(out, "") << "a failed read writes nothing";
        if (f.status != XPSTORIES_ERROR_PATH && f.path != folder) {
            std::string bytes = read_file(f.path);
            EXPECT_EQ(xpstories_read_bytes(conv.c, bytes.data(), bytes.size()), f.status);
            EXPECT_EQ(xpstories_message(conv.c), program.err);
        }
    }
    EXPECT_EQ(xpstories_read_path(conv.c, missing.c_str()), XPSTORIES_ERROR_PATH);
    EXPECT_EQ(xpstories_system_error(conv.c), ENOENT);
}

TEST(Library, DocumentsInMemoryFollowTheLoadersSizeRules)
{
    owned_conversion conv(4);
    static const unsigned char nothing[1] = {0};
    EXPECT_EQ(xpstories_read_bytes(conv.c, nothing, 0), XPSTORIES_ERROR_LOAD);
    EXPECT_STREQ(xpstories_message(conv.c), "malloc(): Success\nmfill: Success\n");
    EXPECT_EQ(xpstories_read_bytes(conv.c, nullptr, 0), XPSTORIES_ERROR_LOAD);
    // Sizes at and past 2^31 are refused before a byte is read.
    EXPECT_EQ(xpstories_read_bytes(conv.c, nothing, size_t{1} << 31), XPSTORIES_ERROR_LOAD);
    EXPECT_STREQ(xpstories_message(conv.c), "malloc(): Cannot allocate memory\nmfill: Cannot allocate memory\n");
    EXPECT_EQ(xpstories_read_bytes(conv.c, nothing, (size_t{1} << 31) + 300), XPSTORIES_ERROR_LOAD);
    EXPECT_STREQ(xpstories_message(conv.c), "bad length, not multiple of 256\nmfill: Success\n");
    // A whole number of blocks past 2^63 is too large, not a negative size.
    EXPECT_EQ(xpstories_read_bytes(conv.c, nothing, SIZE_MAX - 255), XPSTORIES_ERROR_LOAD);
    EXPECT_STREQ(xpstories_message(conv.c), "malloc(): Cannot allocate memory\nmfill: Cannot allocate memory\n");
    // errno left over from the caller does not change the lines.
    errno = EACCES;
    EXPECT_EQ(xpstories_read_bytes(conv.c, nothing, 255), XPSTORIES_ERROR_LOAD);
    EXPECT_STREQ(xpstories_message(conv.c), "bad length, not multiple of 256\nmfill: Success\n");
}

// A sink that takes some pieces, then refuses with ENOSPC.
struct refusing_sink {
    int pieces_left;
    int calls;
    bool end_seen;
};

int refuse_after(void *user, const void *, size_t length)
{
    auto *s = static_cast<refusing_sink *>(user);
    s->calls++;
    if (length == 0)
        s->end_seen = true;
    if (s->pieces_left-- > 0)
        return 0;
    errno = ENOSPC;
    return -1;
}

TEST(Library, ASinkThatRefusesStopsThePageWithTheWriteReport)
{
    std::string path = temp_path("realistic.xpb");
    ASSERT_EQ(std::system((std::string(XPSTORIES_MAKE_REALISTIC) + " 4 4 " + path).c_str()), 0);
    owned_conversion conv(4);
    for (int taken : {0, 1, 3}) {
        SCOPED_TRACE(taken);
        refusing_sink sink{taken, 0, false};
        EXPECT_EQ(xpstories_convert_path(conv.c, path.c_str(), refuse_after, &sink), XPSTORIES_ERROR_WRITE);
        EXPECT_STREQ(xpstories_message(conv.c), "write(): No space left on device\n");
        EXPECT_EQ(xpstories_system_error(conv.c), ENOSPC);
        EXPECT_EQ(sink.calls, taken + 1) << "no piece is offered after a refusal";
        EXPECT_FALSE(sink.end_seen);
    }
    // The page's end is one call of length 0, after every piece.
    refusing_sink all{1000000, 0, false};
    EXPECT_EQ(xpstories_convert_path(conv.c, path.c_str(), refuse_after, &all), XPSTORIES_OK);
    EXPECT_TRUE(all.end_seen);
    EXPECT_GT(all.calls, 2);

    // The FILE sink on a full device fails at the end, as the program does.
    std::FILE *full = std::fopen("/dev/full", "w");
    ASSERT_NE(full, nullptr);
    EXPECT_EQ(xpstories_convert_path(conv.c, path.c_str(), xpstories_file_sink, full), XPSTORIES_ERROR_WRITE);
    run_options to_full;
    to_full.stdout_path = "/dev/full";
    EXPECT_EQ(xpstories_message(conv.c), run_xpstories({"-v4", path}, to_full).err);
    std::fclose(full);
}

TEST(Library, RefusedCallsSayWhyInOneLine)
{
    owned_conversion conv(3);
    std::string out;
    size_t length = 0;
    char buffer[4];
    const std::vector<int> statuses = {
        xpstories_read_path(conv.c, nullptr),
        xpstories_convert_path(conv.c, (examples + "/harbour.v3.xpb").c_str(), nullptr, nullptr),
        xpstories_write_page(conv.c, append_piece, &out),
        xpstories_story_text(conv.c, 0, XPSTORIES_TEXT_UTF8, buffer, sizeof buffer, &length),
    };
    for (int status : statuses)
        EXPECT_EQ(status, XPSTORIES_ERROR_ARGUMENT);
    EXPECT_EQ(xpstories_read_path(nullptr, "x"), XPSTORIES_ERROR_ARGUMENT);
    ASSERT_EQ(xpstories_read_path(conv.c, (examples + "/harbour.v3.xpb").c_str()), XPSTORIES_OK);
    EXPECT_EQ(xpstories_story_text(conv.c, 0, 2, buffer, sizeof buffer, &length), XPSTORIES_ERROR_ARGUMENT);
    EXPECT_EQ(xpstories_story_text(conv.c, 3, XPSTORIES_TEXT_UTF8, buffer, sizeof buffer, &length),
              XPSTORIES_ERROR_ARGUMENT);
    std::string line = xpstories_message(conv.c);
    EXPECT_TRUE(line.rfind("xpstories_story_text: ", 0) == 0 && line.find('\n') == line.size() - 1) << line;
    EXPECT_EQ(xpstories_story_count(conv.c), 3u) << "a refused call leaves the document";
    EXPECT_STREQ(xpstories_status_text(XPSTORIES_ERROR_FORMAT), "bad xpress file");
    EXPECT_STREQ(xpstories_status_text(99), "unknown status");
}

// One story of a million references of 16 characters to one block: 8 MB
// of spans, the largest storage of the run.
test_doc huge_story_doc()
{
    const int32_t entries = 1000000;
    const int32_t text_block = 32771;
    field_writer w;
    w.be32(static_cast<uint32_t>(entries) * 16).be32(static_cast<uint32_t>(entries) * 8);
    for (int32_t i = 0; i < entries; i++)
        w.be32(text_block + 1).be32(16);
    w.be32(8).be32(1).be32(static_cast<uint32_t>(entries) * 16);
    w.be32(8).be32(1).be32(static_cast<uint32_t>(entries) * 16);
    test_doc doc = doc_of_blocks(text_block + 1);
    write_stream(doc, {single_at(3), multi_at(4, 32767)}, w.bytes);
    return doc;
}

// Heap bytes in use, and the process's address space outside the heap's
// own area, whose free top the heap may keep for later.
struct held_memory {
    size_t heap;
    uint64_t address_space;
    bool operator==(const held_memory &) const = default;
};

uint64_t address_space_now()
{
    uint64_t bytes = 0;
    std::FILE *status = std::fopen("/proc/self/status", "r");
    char line[256];
    while (status != nullptr && std::fgets(line, sizeof line, status) != nullptr)
        if (std::strncmp(line, "VmSize:", 7) == 0)
            bytes = std::strtoull(line + 7, nullptr, 10) << 10;
    if (status != nullptr)
        std::fclose(status);
    return bytes;
}

held_memory memory_held()
{
    struct mallinfo2 m = mallinfo2();
    return held_memory{m.uordblks + m.hblkhd, address_space_now() - m.arena};
}

bool set_address_space(uint64_t bytes)
{
    struct rlimit limit = {bytes, RLIM_INFINITY};
    return setrlimit(RLIMIT_AS, &limit) == 0;
}

// Counts the page's bytes: under an address-space limit nothing of the
// test's own may need memory while the library runs.
int count_piece(void *user, const void *, size_t length)
{
    *static_cast<size_t *>(user) += length;
    return 0;
}

[[noreturn]] void fail(const std::string &why)
{
    std::fprintf(stderr, "%s\n", why.c_str());
    std::exit(1);
}

// One conversion of doc that must fail for want of memory, with one of the
// lines the program writes then, and leave the process holding what it held.
void expect_failure_releasing_all(xpstories_conversion *c, const test_doc &doc, const std::string &what)
{
    held_memory before = memory_held();
    size_t written = 0;
    int status = xpstories_convert_bytes(c, doc.bytes.data(), doc.bytes.size(), count_piece, &written);
    held_memory after = memory_held();
    std::string lines = xpstories_message(c);
    if (status != XPSTORIES_ERROR_MEMORY || written != 0 ||
        (lines != "realloc: Cannot allocate memory\n" && lines != "calloc: Cannot allocate memory\n"))
        fail(what + ": status " + std::to_string(status) + ", " + lines);
    if (!(after == before))
        fail(what + ": held " + std::to_string(before.heap) + " bytes of heap and " +
             std::to_string(before.address_space) + " of address space, then " + std::to_string(after.heap) + " and " +
             std::to_string(after.address_space));
}

// In a child process, whose address space the limit narrows: conversions
// that fail for want of memory at each point that the limit or a storage
// limit reaches, each compared with what the process held before it, then
// conversions that work.
void fail_for_memory_then_convert(const test_doc &huge, const std::string &page)
{
    // Blocks of 128 KiB and more are always mappings of their own, which
    // the limit stops, however much the heap has kept free.
    mallopt(M_MMAP_THRESHOLD, 128 << 10);
    xpstories_conversion *c = xpstories_create(4);
    std::string out;
    out.reserve(page.size() * 4);
    // What the C library sets up once for the process, for the text of a
    // system error and in a first conversion, is set up before counting.
    char text[128];
    if (strerror_r(ENOMEM, text, sizeof text) == nullptr)
        fail("strerror_r");
    std::string v4 = examples + "/harbour.v4.xpb";
    if (xpstories_convert_path(c, v4.c_str(), append_piece, &out) != XPSTORIES_OK)
        fail("the first conversion");
    uint64_t space = address_space_now();
    // From no room at all for the block map to room for all but the spans.
    int failures = 0;
    for (uint64_t headroom = 0; headroom <= uint64_t{40} << 20; headroom += uint64_t{1} << 20) {
        if (!set_address_space(space + headroom))
            fail("setrlimit");
        held_memory before = memory_held();
        size_t written = 0;
        int status = xpstories_convert_bytes(c, huge.bytes.data(), huge.bytes.size(), count_piece, &written);
        held_memory after = memory_held();
        if (status == XPSTORIES_OK)
            break;
        if (!(after == before))
            fail("a failure at " + std::to_string(headroom >> 20) + " MiB of headroom held " +
                 std::to_string(after.heap - before.heap) + " bytes of heap and " +
                 std::to_string(static_cast<int64_t>(after.address_space - before.address_space)) +
                 " of address space more after it: " + xpstories_message(c));
        expect_failure_releasing_all(c, huge, "again at " + std::to_string(headroom >> 20) + " MiB");
        failures++;
    }
    if (failures < 3)
        fail("the address-space limits made only " + std::to_string(failures) + " conversions fail");
    if (!set_address_space(RLIM_INFINITY))
        fail("setrlimit");
    for (int64_t limit : {int64_t{1}, int64_t{64} << 10, int64_t{4} << 20}) {
        set_conversion_storage_limit(c, limit);
        expect_failure_releasing_all(c, huge, "a storage limit of " + std::to_string(limit));
    }
    set_conversion_storage_limit(c, 0);
    out.clear();
    if (xpstories_convert_path(c, v4.c_str(), append_piece, &out) != XPSTORIES_OK || out != page)
        fail("the next conversion");
    out.clear();
    if (xpstories_convert_bytes(c, huge.bytes.data(), huge.bytes.size(), append_piece, &out) != XPSTORIES_OK)
        fail("the large conversion without a limit");
    xpstories_free(c);
    std::exit(0);
}

TEST(LibraryMemory, AFailedConversionLetsGoOfAllItTookAndTheNextOneWorks)
{
#ifdef XPSTORIES_SANITIZED
    GTEST_SKIP() << "an address-space limit stops the sanitizers first, and they keep freed memory";
#endif
    // The child runs this binary again, with the freed small blocks going
    // straight back to the heap's free lists, where its count of what is
    // in use sees them, instead of staying in a per-thread cache.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    setenv("GLIBC_TUNABLES", "glibc.malloc.tcache_count=0", 1);
    test_doc huge = huge_story_doc();
    std::string page = read_file(examples + "/harbour.html");
    EXPECT_EXIT(fail_for_memory_then_convert(huge, page), testing::ExitedWithCode(0), "");
    unsetenv("GLIBC_TUNABLES");
}

}  // namespace
