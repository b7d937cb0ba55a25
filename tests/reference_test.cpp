// SPDX-License-Identifier: MIT
// The reference reading on the format's own worked examples and its table
// on the mapping's known properties; and the converter against it where
// only bytes beyond the image's end could make them differ.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "doc_builder.h"
#include "reference_compare.h"
#include "reference_reading.h"

namespace {

reference_result read_doc(const test_doc &doc, int version)
{
    return reference_read(doc.bytes.data(), static_cast<int64_t>(doc.bytes.size()), version, reference_default_budget);
}

// The five-block document with one story of "Hello" in both versions, as
// the format describes it, and with the text block being the header's own.
TEST(Reference, WorkedExamples)
{
    for (int version : {3, 4}) {
        test_doc doc = doc_of_blocks(5);
        put_bytes(doc, 3, 0, encode_header(version, simple_header(5, 5)));
        put_bytes(doc, 4, 0, std::string("Hello"));
        reference_result r = read_doc(doc, version);
        ASSERT_EQ(r.end, reference_whole);
        ASSERT_EQ(r.stories.size(), 1u);
        EXPECT_EQ(r.stories[0].candidate, 3);
        EXPECT_EQ(std::string(r.stories[0].codes.begin(), r.stories[0].codes.end()), "Hello");
        EXPECT_EQ(r.stories[0].char_ids, std::vector<int32_t>(5, 7));
        EXPECT_EQ(r.stories[0].para_ids, std::vector<int32_t>(5, 2));
        EXPECT_EQ(r.claims, (std::vector<unsigned char>{1, 1, 1, 1, 0}));
        EXPECT_EQ(r.page, page_head + "Hello\n<hr>\n" + page_tail);

        put_bytes(doc, 3, 0, encode_header(version, simple_header(4, 5)));
        r = read_doc(doc, version);
        ASSERT_EQ(r.stories.size(), 1u);
        EXPECT_TRUE(r.stories[0].codes.empty());
    }
    EXPECT_EQ(read_doc(doc_of_blocks(2), 4).end, reference_bad_chain);
}

// The table against what the mapping is known to hold: the rows the format
// pins, 128 code points of their own from U+00A0 to U+FB02, 33 of them
// beyond U+07FF.
TEST(Reference, MacRomanTableIsAppleMapping)
{
    EXPECT_EQ(reference_mac_roman[0xCA - 0x80], 0x00A0u);
    EXPECT_EQ(reference_mac_roman[0xBD - 0x80], 0x03A9u);
    EXPECT_EQ(reference_mac_roman[0xC6 - 0x80], 0x2206u);
    EXPECT_EQ(reference_mac_roman[0xDB - 0x80], 0x20ACu);
    EXPECT_EQ(reference_mac_roman[0xF0 - 0x80], 0xF8FFu);
    EXPECT_EQ(reference_mac_roman[0x80 - 0x80], 0x00C4u);
    std::set<uint32_t> points(reference_mac_roman, reference_mac_roman + 128);
    EXPECT_EQ(points.size(), 128u);
    EXPECT_EQ(*points.begin(), 0x00A0u);
    EXPECT_EQ(*points.rbegin(), 0xFB02u);
    int three = 0;
    for (uint32_t x : points)
        three += x > 0x7FF ? 1 : 0;
    EXPECT_EQ(three, 33);
    EXPECT_EQ(reference_char(0xDB), "\xE2\x82\xAC");
    EXPECT_EQ(reference_char(0x0D), "\n<p>\n");
    EXPECT_EQ(reference_char(0x1F), "");
}

// A header whose last paragraph run lies across the image's end, inside a
// multi-block segment that runs past it, with zeros in the caller's memory
// beyond: read there, the run would pass (a count of 0) and the story with
// it. The converter, reading the caller's bytes in place, must find no
// story, as the reference does; with one more block the story is whole.
struct straddle {
    int32_t hops;    // one-block segments between the candidate and the long one
    int32_t blocks;  // blocks of the long segment inside the image
    int32_t runs;    // list entries in all
    int64_t beyond;  // bytes of the last run past the image's end
};

std::vector<straddle> straddles(int version)
{
    int64_t eb = version == 3 ? 6 : 8;
    std::vector<straddle> found;
    for (int32_t hops = 0; hops < 3; hops++) {
        for (int32_t blocks = 1; blocks < 4; blocks++) {
            int64_t end = 252 * (1 + hops) + 256 * int64_t{blocks} - 2;
            for (int32_t n = 60; n < 95; n++) {
                int64_t beyond = 16 + eb * n - end;
                if (beyond > 0 && beyond < eb)
                    found.push_back(straddle{hops, blocks, n, beyond});
            }
        }
    }
    return found;
}

TEST(Reference, LastRunAcrossTheImagesEndIsNoStory)
{
    for (int version : {3, 4}) {
        std::vector<straddle> cases = straddles(version);
        ASSERT_FALSE(cases.empty());
        std::set<int64_t> beyond_seen;
        for (const straddle &c : cases) {
            SCOPED_TRACE(testing::Message() << "version " << version << ", " << c.hops << " hops, " << c.blocks
                                            << " blocks, " << c.runs << " entries, " << c.beyond << " bytes beyond");
            beyond_seen.insert(c.beyond);
            // Fewer than 48 entries a list, so that every reading reads them one by one.
            int32_t text = c.runs / 2, paras = c.runs - 1 - text;
            const int32_t candidate = 4, long_first = candidate + 1 + c.hops;
            test_doc doc = doc_of_blocks(long_first + c.blocks + 1);
            put_bytes(doc, 3, 0, byte_vector{0x80, 'a', 'b', 'c'});
            header_spec h;
            h.text_length = text;
            for (int32_t i = 0; i < text; i++)
                h.text_blocks.push_back({4, 1});
            h.char_runs = {{7, text}};
            h.para_runs = {{2, text}};
            for (int32_t i = 1; i < paras; i++)
                h.para_runs.push_back({2 + i, 0});
            std::vector<segment> chain{single_at(candidate)};
            for (int32_t i = 0; i < c.hops; i++)
                chain.push_back(single_at(candidate + 1 + i));
            chain.push_back(multi_at(long_first, c.blocks + 3));
            byte_vector header = encode_header(version, h);
            doc.bytes.resize(doc.bytes.size() + 4 * 256);
            write_stream(doc, chain, header);
            int64_t size = int64_t{long_first + c.blocks} * 256;
            ASSERT_EQ(int64_t{long_first} * 256 + 2 + static_cast<int64_t>(header.size()) - 252 * (1 + c.hops),
                      size + c.beyond);
            for (int64_t at = size; at < size + 256; at++)
                doc.bytes[static_cast<size_t>(at)] = 0;

            for (int64_t n : {size, size + 256}) {
                reference_result ref = reference_read(doc.bytes.data(), n, version, reference_default_budget);
                ASSERT_EQ(ref.end, reference_whole);
                EXPECT_EQ(ref.stories.size(), n == size ? 0u : 1u);
                std::string why;
                EXPECT_EQ(compare_with_reference(ref, doc.bytes.data(), n, version, why), reference_agrees) << why;
            }
        }
        EXPECT_TRUE(beyond_seen.count(2) == 1);
    }
}

}  // namespace
