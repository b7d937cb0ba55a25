// SPDX-License-Identifier: MIT
// The page writer: the frame, the separators, the conversion of every byte
// value against the reference's own table, and the page in blocks against
// the reference's page written a byte at a time.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "page/html.h"
#include "reference_reading.h"
#include "stories/storage_internal.h"
#include "stories/story_table.h"
#include "test_state.h"

namespace {

// What byte b becomes on the page: the page of one story of that one
// byte, taken from the image as the header reader takes it, less the
// frame and the separator.
std::string emitted(unsigned char b)
{
    static test_doc doc = doc_of_blocks(1);
    doc.bytes[0] = b;
    use_document(doc, 4);
    EXPECT_TRUE(append_image_chars(test_run().storage, new_story(test_run().storage), 0, 1));
    std::string page = page_of_run();
    std::string tail = "\n<hr>\n" + page_tail;
    if (page.size() < page_head.size() + tail.size() || page.rfind(page_head, 0) != 0 ||
        page.compare(page.size() - tail.size(), tail.size(), tail) != 0) {
        ADD_FAILURE() << "byte " << int{b} << " gave no frame around its story: " << page;
        return page;
    }
    return page.substr(page_head.size(), page.size() - page_head.size() - tail.size());
}

// Decodes one UTF-8 sequence of two or three bytes, as the writer encodes them.
uint32_t decode_utf8(const std::string &s)
{
    auto u = [&](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(s[i])); };
    if (s.size() == 2 && (u(0) & 0xE0) == 0xC0 && (u(1) & 0xC0) == 0x80)
        return ((u(0) & 0x1F) << 6) | (u(1) & 0x3F);
    if (s.size() == 3 && (u(0) & 0xF0) == 0xE0 && (u(1) & 0xC0) == 0x80 && (u(2) & 0xC0) == 0x80)
        return ((u(0) & 0x0F) << 12) | ((u(1) & 0x3F) << 6) | (u(2) & 0x3F);
    return 0;
}

TEST(Writer, LowerHalfEdgeBytes)
{
    const std::vector<std::pair<unsigned char, std::string>> cases = {
        {0x00, " "},   {0x09, " "}, {0x0A, " "}, {0x0D, "\n<p>\n"}, {0x1E, " "},    {0x1F, ""},
        {0x20, " "},   {0x21, "!"}, {'"', "\""}, {'&', "&"},        {'\'', "'"},    {'<', "&lt;"},
        {'>', "&gt;"}, {'=', "="},  {'?', "?"},  {0x7E, "~"},       {0x7F, "\x7F"},
    };
    for (const auto &[b, want] : cases)
        EXPECT_EQ(emitted(b), want) << b;
    // Between the space and the upper half, only the angle brackets change.
    for (int b = 0x21; b < 0x80; b++) {
        if (b != '<' && b != '>') {
            EXPECT_EQ(emitted(static_cast<unsigned char>(b)), std::string(1, static_cast<char>(b))) << b;
        }
    }
}

TEST(Writer, UpperHalfIsMacRomanInUtf8)
{
    const std::vector<std::pair<unsigned char, std::string>> pinned = {
        {0x80, "\xC3\x84"},     {0xCA, "\xC2\xA0"},     {0xBD, "\xCE\xA9"},
        {0xDB, "\xE2\x82\xAC"}, {0xF0, "\xEF\xA3\xBF"}, {0xC6, "\xE2\x88\x86"},
        {0x8E, "\xC3\xA9"},     {0xD5, "\xE2\x80\x99"}, {0xDF, "\xEF\xAC\x82"},
    };
    for (const auto &[b, want] : pinned)
        EXPECT_EQ(emitted(b), want) << b;

    std::set<uint32_t> points;
    int two = 0, three = 0;
    for (int b = 0x80; b < 0x100; b++) {
        std::string out = emitted(static_cast<unsigned char>(b));
        uint32_t x = decode_utf8(out);
        ASSERT_NE(x, 0u) << "byte " << b << " is not one 2- or 3-byte sequence";
        EXPECT_EQ(x, reference_mac_roman[b - 0x80]) << "byte " << b;
        points.insert(x);
        (out.size() == 2 ? two : three)++;
    }
    EXPECT_EQ(points.size(), 128u);
    EXPECT_EQ(two, 95);
    EXPECT_EQ(three, 33);
    EXPECT_EQ(*points.begin(), 0x00A0u);
    EXPECT_EQ(*points.rbegin(), 0xFB02u);
    for (int b = 0; b < 0x100; b++)
        EXPECT_EQ(emitted(static_cast<unsigned char>(b)), reference_char(static_cast<unsigned char>(b)))
            << "byte " << b;
}

TEST(Writer, FrameAroundTheStoriesInTableOrder)
{
    test_doc doc = doc_of_blocks(1);
    use_document(doc, 4);
    EXPECT_EQ(page_of_run(), page_head + page_tail);

    const unsigned char hello[] = {0x48, 0x65, 0x6C, 0x6C, 0x6F};
    append_copied_chars(test_run().storage, new_story(test_run().storage), hello, 5);
    EXPECT_EQ(page_of_run(), page_head + "Hello\n<hr>\n</body>\n</html>\n");

    new_story(test_run().storage);
    const unsigned char second[] = {'a', 0x0D, 0x0D, '&', '"', '\''};
    append_copied_chars(test_run().storage, new_story(test_run().storage), second, 6);
    EXPECT_EQ(page_of_run(), page_head + "Hello\n<hr>\n\n<hr>\na\n<p>\n\n<p>\n&\"'\n<hr>\n</body>\n</html>\n");
}

// A new story of text in the tests' run, copied a block at most at a time.
void add_copied_story(const std::vector<unsigned char> &text)
{
    story *s = new_story(test_run().storage);
    for (size_t at = 0; at < text.size(); at += 256) {
        size_t n = std::min<size_t>(256, text.size() - at);
        append_copied_chars(test_run().storage, s, text.data() + at, static_cast<int32_t>(n));
    }
}

// Stories that put every byte value next to runs of one byte, from 0 to
// 600 long, of bytes that pass unchanged and of bytes that do not, and a
// story long enough to cross the writer's blocks at many phases: the page
// must be what the reference writes a byte at a time.
TEST(Writer, PageInBlocksIsThePageByteByByte)
{
    std::string one_by_one[256];
    std::vector<unsigned char> unchanged, changed;
    for (int b = 0; b < 256; b++) {
        one_by_one[b] = reference_char(static_cast<unsigned char>(b));
        (one_by_one[b] == std::string(1, static_cast<char>(b)) ? unchanged : changed)
            .push_back(static_cast<unsigned char>(b));
    }
    ASSERT_EQ(unchanged.size(), 94u);  // the space to 0x7F, but for the angle brackets

    test_doc doc = doc_of_blocks(1);
    use_document(doc, 4);
    std::string want = page_head;
    auto add = [&want, &one_by_one](const std::vector<unsigned char> &text) {
        add_copied_story(text);
        for (unsigned char b : text)
            want += one_by_one[b];
        want += "\n<hr>\n";
    };
    for (size_t length = 0; length <= 600; length++) {
        std::vector<unsigned char> text;
        for (size_t j = 0; j < 8; j++) {
            const std::vector<unsigned char> &kind = j % 2 == 0 ? unchanged : changed;
            text.push_back(static_cast<unsigned char>(8 * length + j));
            text.insert(text.end(), length, kind[(4 * length + j / 2) % kind.size()]);
        }
        add(text);
    }
    std::vector<unsigned char> long_text;
    uint32_t x = 99;
    for (int i = 0; i < 300000; i++) {
        x = x * 1103515245u + 12345u;
        long_text.push_back(static_cast<unsigned char>(x >> 23));
    }
    add(long_text);
    want += page_tail;

    std::string page = page_of_run();
    auto [p, w] = std::mismatch(page.begin(), page.end(), want.begin(), want.end());
    EXPECT_TRUE(p == page.end() && w == want.end())
        << "the pages part at byte " << (p - page.begin()) << " of " << want.size();
}

// Stretches of the bytes that grow most (carriage returns, five bytes
// each), of angle brackets and of plain bytes, placed so that a whole step
// of the writer of them starts at each offset from 80 bytes before the
// page's first block edge to 80 after it: the page must be what the
// reference writes a byte at a time.
TEST(Writer, GrowingBytesAtTheBlockEdgeAreThePageByteByByte)
{
    test_doc doc = doc_of_blocks(1);
    int64_t edge = 65536 - static_cast<int64_t>(page_head.size());
    for (int64_t d = -80; d <= 80; d++) {
        use_document(doc, 4);
        std::vector<unsigned char> text(static_cast<size_t>(edge + d), 'a');
        text.insert(text.end(), 130, 0x0D);
        text.insert(text.end(), 70, 'x');
        text.insert(text.end(), 129, '<');
        text.insert(text.end(), 3, 0xE9);
        add_copied_story(text);
        std::string want = page_head;
        for (unsigned char b : text)
            want += reference_char(b);
        want += "\n<hr>\n" + page_tail;
        ASSERT_EQ(page_of_run(), want) << d;
    }
}

// A story built as the header reader builds it, entry by entry, each
// entry the first n bytes of a block; the reference's copy of its text.
struct built_story {
    story *s;
    reference_story text;
};

built_story start_story(int32_t candidate)
{
    return built_story{new_story(test_run().storage), reference_story{candidate, {}, {}, {}}};
}

void add_entry(const test_doc &doc, built_story &b, int32_t block, int32_t n)
{
    int64_t offset = int64_t{block} * 256;
    ASSERT_TRUE(append_image_chars(test_run().storage, b.s, offset, n));
    b.text.codes.insert(b.text.codes.end(), doc.bytes.begin() + offset, doc.bytes.begin() + offset + n);
}

void expect_reference_page(const std::vector<reference_story> &stories)
{
    std::string page = page_of_run();
    std::string want = reference_page(stories);
    auto [p, w] = std::mismatch(page.begin(), page.end(), want.begin(), want.end());
    EXPECT_TRUE(p == page.end() && w == want.end())
        << "the pages part at byte " << (p - page.begin()) << " of " << want.size();
}

// Stories of several spans each, as the header reader makes them: entries
// of 16 bytes or more kept as references into the document, shorter ones
// copied, whole blocks followed by the next block lengthening a span, and
// spans of every length from 1 to 256, so that a span ends at every offset
// mod 16 of the writer's steps, in stories that mix all of them.
TEST(Writer, StoriesOfManySpansAreTheReferencesPage)
{
    test_doc doc = doc_of_blocks(600);
    uint32_t x = 7;
    for (unsigned char &b : doc.bytes) {
        x = x * 1103515245u + 12345u;
        b = static_cast<unsigned char>(x >> 23);
    }
    use_document(doc, 4);
    std::vector<reference_story> stories;
    for (int32_t length = 1; length <= 256; length++) {
        built_story b = start_story(length);
        int32_t block = (length * 37) % 560;
        add_entry(doc, b, block, length);               // a span alone
        add_entry(doc, b, block + 3, 256);              // a whole block...
        add_entry(doc, b, block + 4, 257 - length);     // ...the next one lengthening it
        add_entry(doc, b, block + 4, length % 16 + 1);  // a copy, or a short reference
        add_entry(doc, b, block + 9, 15);               // a copy after a reference
        add_entry(doc, b, block + 9, 16);               // the shortest reference, the same block again
        stories.push_back(b.text);
        // A second span whose length and the first's add up to a block: the
        // next block starts where the first two together would end, but
        // the second alone does not reach it, so the third is a span of
        // its own.
        built_story two = start_story(length);
        add_entry(doc, two, block, length);
        add_entry(doc, two, block + 3, length < 256 ? 256 - length : 255);
        add_entry(doc, two, block + 4, 100);
        stories.push_back(two.text);
        ASSERT_FALSE(test_run().storage.failed);
    }
    expect_reference_page(stories);
}

// A span of plain bytes, made of whole blocks and a last partial one, that
// ends at each offset from 40 bytes before the page's first 64 KiB block
// edge to 40 after it, then a copy and a reference of bytes that convert.
TEST(Writer, SpansEndingAroundTheBlockEdgeAreTheReferencesPage)
{
    test_doc doc = doc_of_blocks(300);
    for (size_t i = 0; i < doc.bytes.size(); i++)
        doc.bytes[i] = static_cast<unsigned char>('a' + i % 26);
    for (size_t i = 290 * 256; i < doc.bytes.size(); i++)
        doc.bytes[i] = static_cast<unsigned char>(0x80 + i % 128);
    doc.bytes[295 * 256 + 3] = 0x0D;
    doc.bytes[296 * 256 + 5] = '<';
    int64_t edge = 65536 - static_cast<int64_t>(page_head.size());
    for (int64_t d = -40; d <= 40; d++) {
        use_document(doc, 4);
        built_story b = start_story(2);
        int64_t length = edge + d;
        int32_t block = 0;
        for (; length > 256; length -= 256)
            add_entry(doc, b, block++, 256);
        add_entry(doc, b, block, static_cast<int32_t>(length));
        add_entry(doc, b, 295, 9);
        add_entry(doc, b, 296, 200);
        ASSERT_EQ(test_run().storage.table.rows[0].span_count, 3) << d;
        expect_reference_page({b.text});
    }
}

}  // namespace
