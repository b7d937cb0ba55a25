// SPDX-License-Identifier: MIT
// The page writer: the frame, the separators, the conversion of every byte
// value, and the page in blocks against the page a byte at a time.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "html.h"
#include "story_table.h"
#include "test_state.h"

namespace {

int current_byte = 0;

std::string emitted(int b)
{
    current_byte = b;
    return captured_stdout([] { emit_char(current_byte); });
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
    const std::vector<std::pair<int, std::string>> cases = {
        {0x00, " "},     {0x09, " "},  {0x0A, " "},  {0x0D, "\n<p>\n"}, {0x1E, " "},  {0x1F, ""},
        {0x20, " "},     {0x21, "!"},  {'"', "\""}, {'&', "&"},        {'\'', "'"}, {'<', "&lt;"},
        {'>', "&gt;"},   {'=', "="},   {'?', "?"},   {0x7E, "~"},       {0x7F, "\x7F"},
        {0x141, "A"},  // only the low eight bits of the code count
    };
    for (const auto &[b, want] : cases)
        EXPECT_EQ(emitted(b), want) << b;
    // Between the space and the upper half, only the angle brackets change.
    for (int b = 0x21; b < 0x80; b++) {
        if (b != '<' && b != '>') {
            EXPECT_EQ(emitted(b), std::string(1, static_cast<char>(b))) << b;
        }
    }
}

TEST(Writer, UpperHalfIsMacRomanInUtf8)
{
    const std::vector<std::pair<int, std::string>> pinned = {
        {0x80, "\xC3\x84"},     {0xCA, "\xC2\xA0"},     {0xBD, "\xCE\xA9"},
        {0xDB, "\xE2\x82\xAC"}, {0xF0, "\xEF\xA3\xBF"}, {0xC6, "\xE2\x88\x86"},
        {0x8E, "\xC3\xA9"},     {0xD5, "\xE2\x80\x99"}, {0xDF, "\xEF\xAC\x82"},
    };
    for (const auto &[b, want] : pinned)
        EXPECT_EQ(emitted(b), want) << b;

    std::set<uint32_t> points;
    int two = 0, three = 0;
    for (int b = 0x80; b < 0x100; b++) {
        std::string out = emitted(b);
        uint32_t x = decode_utf8(out);
        ASSERT_NE(x, 0u) << "byte " << b << " is not one 2- or 3-byte sequence";
        EXPECT_EQ(x, mac_roman_to_unicode[b - 0x80]);
        points.insert(x);
        (out.size() == 2 ? two : three)++;
    }
    EXPECT_EQ(points.size(), 128u);
    EXPECT_EQ(two, 95);
    EXPECT_EQ(three, 33);
    EXPECT_EQ(*points.begin(), 0x00A0u);
    EXPECT_EQ(*points.rbegin(), 0xFB02u);
}

TEST(Writer, FrameAroundTheStoriesInTableOrder)
{
    test_doc doc = doc_of_blocks(1);
    use_document(doc, 4);
    EXPECT_EQ(page_of_run(), page_head + page_tail);

    const unsigned char hello[] = {0x48, 0x65, 0x6C, 0x6C, 0x6F};
    append_chars(test_run().stories, new_story(test_run().stories), hello, 5);
    EXPECT_EQ(page_of_run(), page_head + "Hello\n<hr>\n</body>\n</html>\n");

    new_story(test_run().stories);
    const unsigned char second[] = {'a', 0x0D, 0x0D, '&', '"', '\''};
    append_chars(test_run().stories, new_story(test_run().stories), second, 6);
    EXPECT_EQ(page_of_run(),
              page_head + "Hello\n<hr>\n\n<hr>\na\n<p>\n\n<p>\n&\"'\n<hr>\n</body>\n</html>\n");
}

// Stories that put every byte value next to runs of one byte, from 0 to
// 600 long, of bytes that pass unchanged and of bytes that do not, and a
// story long enough to cross the writer's blocks at many phases: the page
// must be what writing them a byte at a time gives.
TEST(Writer, PageInBlocksIsThePageByteByByte)
{
    std::string one_by_one[256];
    std::vector<unsigned char> unchanged, changed;
    for (int b = 0; b < 256; b++) {
        one_by_one[b] = emitted(b);
        (one_by_one[b] == std::string(1, static_cast<char>(b)) ? unchanged : changed).push_back(static_cast<unsigned char>(b));
    }
    ASSERT_EQ(unchanged.size(), 94u);  // the space to 0x7F, but for the angle brackets

    test_doc doc = doc_of_blocks(1);
    use_document(doc, 4);
    std::string want = page_head;
    auto add = [&want, &one_by_one](const std::vector<unsigned char> &text) {
        story *s = new_story(test_run().stories);
        for (size_t at = 0; at < text.size(); at += 256) {
            size_t n = std::min<size_t>(256, text.size() - at);
            append_chars(test_run().stories, s, text.data() + at, static_cast<int32_t>(n));
        }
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
    EXPECT_TRUE(p == page.end() && w == want.end()) << "the pages part at byte " << (p - page.begin())
                                                    << " of " << want.size();
}

}  // namespace
