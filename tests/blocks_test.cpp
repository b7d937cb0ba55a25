// SPDX-License-Identifier: MIT
// The main chain walk and the chained stream reader over built documents.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "doc_builder.h"
#include "format/block_claims.h"
#include "format/chain_cursor.h"
#include "format/main_chain.h"
#include "test_state.h"

namespace {

// Tests every block number below count in rising order, so the result is sorted and can be
// compared directly with a list written in ascending order.
std::vector<int> claimed_blocks(int32_t count)
{
    std::vector<int> claimed;
    for (int32_t k = 0; k < count; k++)
        if (block_claimed(test_reading().claims, k))
            claimed.push_back(k);
    return claimed;
}

// A document, and the exact set of blocks that the walk must claim in it. build is a function so
// that each document is made only when its case runs.
struct chain_case {
    const char *what;
    std::function<test_doc()> build;
    std::vector<int> claimed;  // empty: the walk must fail
};

// The cases share one link encoding: a positive link n names block n - 1 as a one-block segment, a
// negative link -n names block n - 1 as a multi-block segment whose first two bytes hold its
// length in blocks, and 0 ends the chain. The walk starts at block 2, and blocks 0 and 1 are
// claimed even when no link reaches them.
TEST(MainChain, WalksOrRejectsTheChain)
{
    const std::vector<chain_case> cases = {
        {"three blocks, zero link", [] { return doc_of_blocks(3); }, {0, 1, 2}},
        {"link past the last block",
         [] {
             // Link 4 names block 3, while the blocks of this document end at 2.
             auto d = doc_of_blocks(3);
             set_link(d, 2, 4);
             return d;
         },
         {}},
        {"link equal to the block count names the last block",
         [] {
             auto d = doc_of_blocks(4);
             set_link(d, 2, 4);
             return d;
         },
         {0, 1, 2, 3}},
        {"link one past the block count",
         [] {
             auto d = doc_of_blocks(4);
             set_link(d, 2, 5);
             return d;
         },
         {}},
        {"negative link to a three-block segment",
         [] {
             // Link -4 enters block 3 as a multi-block segment, and its length 3 covers blocks 3,
             // 4 and 5. Block 6 stays unclaimed.
             auto d = doc_of_blocks(7);
             set_link(d, 2, -4);
             put_be16(d, 3, 0, 3);
             return d;
         },
         {0, 1, 2, 3, 4, 5}},
        {"three-block segment whose last link is followed",
         [] {
             auto d = doc_of_blocks(7);
             set_link(d, 2, -4);
             put_be16(d, 3, 0, 3);
             // A segment has a single link, in its last block: 3 + 3 - 1 = 5. Link 7 then leads to
             // block 6.
             set_link(d, 5, 7);
             return d;
         },
         {0, 1, 2, 3, 4, 5, 6}},
        {"segment ending past the image",
         [] {
             auto d = doc_of_blocks(6);
             set_link(d, 2, -4);
             // Length 4 from block 3 would cover blocks 3 to 6, one past the last block, 5.
             put_be16(d, 3, 0, 4);
             return d;
         },
         {}},
        {"negative link past the last block",
         [] {
             auto d = doc_of_blocks(6);
             set_link(d, 2, -7);
             return d;
         },
         {}},
        {"link 80 00 00 00",
         [] {
             // INT32_MIN has no positive counterpart in 32 bits, so negating it before subtracting
             // 1 would overflow.
             auto d = doc_of_blocks(6);
             set_link(d, 2, INT32_MIN);
             return d;
         },
         {}},
        {"zero segment length",
         [] {
             auto d = doc_of_blocks(6);
             set_link(d, 2, -4);
             return d;
         },
         {}},
        {"negative segment length",
         [] {
             auto d = doc_of_blocks(6);
             set_link(d, 2, -4);
             // Read as a signed 16-bit number, 0x8000 is -32768.
             put_be16(d, 3, 0, 0x8000);
             return d;
         },
         {}},
        {"links into blocks 0 and 1 are followed",
         [] {
             auto d = doc_of_blocks(5);
             // The path is 2, 0, 1, 3. Blocks 0 and 1 belong to every successful result, yet a
             // link into them must not be taken for a loop.
             set_link(d, 2, 1);
             set_link(d, 0, 2);
             set_link(d, 1, 4);
             return d;
         },
         {0, 1, 2, 3}},
        {"a one-segment loop",
         [] {
             auto d = doc_of_blocks(3);
             set_link(d, 2, 3);
             return d;
         },
         {}},
        {"a loop back to block 2",
         [] {
             auto d = doc_of_blocks(5);
             // The path is 2, 3, 4 and then link 3, which names block 2 again.
             set_link(d, 2, 4);
             set_link(d, 3, 5);
             set_link(d, 4, 3);
             return d;
         },
         {}},
        {"a loop through a multi-block segment",
         [] {
             auto d = doc_of_blocks(8);
             set_link(d, 2, -4);
             put_be16(d, 3, 0, 2);
             // The segment covers blocks 3 and 4, so its link is read from block 4. It leads to
             // block 6, whose link enters block 3 a second time.
             set_link(d, 4, 7);
             set_link(d, 6, -4);
             return d;
         },
         {}},
        {"the same block entered as both kinds",
         [] {
             auto d = doc_of_blocks(5);
             set_link(d, 2, 4);
             // Length 1 makes block 3 its own last block, so after the positive link enters it,
             // its link -4 leads back to the same block and the same link without end.
             put_be16(d, 3, 0, 1);
             set_link(d, 3, -4);
             return d;
         },
         {}},
        {"a multi-block segment over claimed blocks, then the end",
         [] {
             auto d = doc_of_blocks(5);
             // Link -1 names block 0, and length 4 covers blocks 0 to 3, among them block 2, where
             // the walk began. Covering claimed blocks again is no error as long as the chain goes
             // on to an end.
             set_link(d, 2, -1);
             put_be16(d, 0, 0, 4);
             return d;
         },
         {0, 1, 2, 3}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        test_doc doc = c.build();
        use_document(doc, 4);
        int32_t blocks = test_reading().block_count;
        // For a rejected chain only the result is checked; which blocks were claimed before the
        // failure is left open.
        if (c.claimed.empty()) {
            EXPECT_FALSE(walk_main_chain(test_reading()));
        } else {
            EXPECT_TRUE(walk_main_chain(test_reading()));
            // The comparison is exact, so it also needs use_document to leave no claims from the
            // case before.
            EXPECT_EQ(claimed_blocks(blocks), c.claimed);
        }
    }
}

TEST(MainChain, LongChainThatLoopsAtItsEndIsRejected)
{
    // 200,000 segments, the last linking back to the middle of the chain.
    const int32_t blocks = 200000;
    test_doc doc = doc_of_blocks(blocks);
    // Link k + 2 names block k + 1, so each block leads to the next one.
    for (int32_t k = 2; k < blocks - 1; k++)
        set_link(doc, k, k + 2);
    // The link names block 99,999, so the loop never passes block 2 again. Comparing each segment
    // with the first one would not detect it.
    set_link(doc, blocks - 1, blocks / 2);
    use_document(doc, 4);
    EXPECT_FALSE(walk_main_chain(test_reading()));
}

// Main chains of multi-block segments that overlap one another in any
// order, over block counts on both sides of the walk's 64- and 4096-block
// groups: the walk claims the union of the segments, no more.
TEST(MainChain, OverlappingSegmentsClaimTheirUnion)
{
    // The fixed seed gives the same documents on every run.
    std::mt19937 random(25);
    for (int32_t blocks : {40, 63, 64, 65, 129, 4095, 4097, 9000}) {
        for (int round = 0; round < 20; round++) {
            SCOPED_TRACE(std::to_string(blocks) + " blocks, round " + std::to_string(round));
            test_doc doc = doc_of_blocks(blocks);
            std::vector<bool> expected(static_cast<size_t>(blocks), false);
            expected[0] = expected[1] = expected[2] = true;
            std::vector<bool> starts(static_cast<size_t>(blocks), false);
            std::vector<bool> lasts(static_cast<size_t>(blocks), false);
            // Even rounds keep segments to 70 blocks, a little over one 64-block group; odd rounds
            // let them run up to the end of the document.
            int32_t longest = round % 2 == 0 ? 70 : blocks;
            int32_t from = 2;
            int32_t segments = 1 + static_cast<int32_t>(random() % 40);
            for (int32_t i = 0; i < segments; i++) {
                int32_t start = 3 + static_cast<int32_t>(random() % static_cast<uint32_t>(blocks - 3));
                // Keeps the segment inside the document: from block 39 of 40 only a length of 1 is
                // possible.
                int32_t most = std::min(longest, blocks - start);
                int32_t length = 1 + static_cast<int32_t>(random() % static_cast<uint32_t>(most));
                int32_t last = start + length - 1;
                // A block has room for one length and one link. A second segment with the same
                // first block would overwrite the length, and one with the same last block would
                // overwrite the link and so break the chain or close a loop. Such draws are
                // dropped; any other overlap is kept.
                if (starts[static_cast<size_t>(start)] || lasts[static_cast<size_t>(last)] || last == from)
                    continue;
                starts[static_cast<size_t>(start)] = lasts[static_cast<size_t>(last)] = true;
                put_be16(doc, start, 0, static_cast<uint32_t>(length));
                set_link(doc, from, -(start + 1));
                for (int32_t k = start; k <= last; k++)
                    expected[static_cast<size_t>(k)] = true;
                // The next segment is linked from the last block of this one, where the walk looks
                // for the link.
                from = last;
            }
            set_link(doc, from, 0);
            use_document(doc, 4);
            ASSERT_TRUE(walk_main_chain(test_reading()));
            std::vector<int> want;
            for (int32_t k = 0; k < blocks; k++)
                if (expected[static_cast<size_t>(k)])
                    want.push_back(k);
            EXPECT_EQ(claimed_blocks(blocks), want);
        }
    }
}

// A cursor at the start of a one-block segment: 252 bytes of data, then the four bytes of the
// link. The block number is widened before the multiplication.
chain_cursor cursor_at(int32_t block)
{
    return chain_cursor{int64_t{block} * 256, 252};
}

TEST(StreamReader, ReadsABlockThenFollowsTheLinkLazily)
{
    test_doc doc = doc_of_blocks(4);
    for (int i = 0; i < 63; i++)
        put_be32(doc, 3, 4 * i, 0x01020300u + static_cast<uint32_t>(i));
    use_document(doc, 4);
    chain_cursor c = cursor_at(3);
    int32_t status = 1;
    for (int i = 0; i < 63; i++) {
        ASSERT_EQ(cursor_read32(test_reading(), c, status), 0x01020300 + i);
        ASSERT_EQ(status, 0);
    }
    // After 63 reads of 4 bytes the cursor rests on the link without having followed it. Only the
    // next read does so, finds 0, and returns 0 with status -1.
    EXPECT_EQ(c.position, 3 * 256 + 252);
    EXPECT_EQ(c.data_left, 0);
    EXPECT_EQ(cursor_read32(test_reading(), c, status), 0);
    EXPECT_EQ(status, -1);
}

TEST(StreamReader, ReadStraddlesALink)
{
    test_doc doc = doc_of_blocks(6);
    put_be16(doc, 3, 250, 0xAABB);
    set_link(doc, 3, 5);
    put_be16(doc, 4, 0, 0xCCDD);
    use_document(doc, 4);
    // Two bytes are left in block 3, so a four-byte read takes its upper half there and its lower
    // half from block 4, which link 5 names.
    chain_cursor c{3 * 256 + 250, 2};
    int32_t status = -1;
    EXPECT_EQ(static_cast<uint32_t>(cursor_read32(test_reading(), c, status)), 0xAABBCCDDu);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(c.position, 4 * 256 + 2);
    EXPECT_EQ(c.data_left, 250);
    // Sixteen-bit reads are widened with their sign.
    put_be16(doc, 4, 2, 0xFFFE);
    // The bytes were changed after use_document, so this read also relies on the reading seeing
    // the document's own bytes.
    EXPECT_EQ(cursor_read16(test_reading(), c, status), -2);
}

TEST(StreamReader, EntersAMultiBlockSegment)
{
    test_doc doc = doc_of_blocks(9);
    set_link(doc, 3, -6);
    put_be16(doc, 5, 0, 1);
    use_document(doc, 4);
    chain_cursor c{3 * 256 + 252, 0};
    ASSERT_EQ(cursor_step(test_reading(), c), 0);
    // The cursor stands behind the two-byte length, which leaves 256 - 2 - 4 = 250 bytes of data.
    EXPECT_EQ(c.position, 5 * 256 + 2);
    EXPECT_EQ(c.data_left, 250);

    // As signed numbers these are 0, -32768 and -1; a segment needs a length of at least 1.
    for (uint32_t length : {0x0000u, 0x8000u, 0xFFFFu}) {
        SCOPED_TRACE(length);
        put_be16(doc, 5, 0, length);
        chain_cursor d{3 * 256 + 252, 0};
        EXPECT_EQ(cursor_step(test_reading(), d), -1);
    }
}

TEST(StreamReader, LinkTargetsAreTestedAgainstTheImageAndTheMap)
{
    struct target_case {
        int32_t link;
        bool claimed_target;
        int expect;
    };
    const std::vector<target_case> cases = {
        {6, false, 0},           // link equal to the block count: the last block
        {7, false, -1},          // one more
        {-6, false, 0},          // the last block as a one-block multi segment
        {-7, false, -1},         // one more
        {INT32_MIN, false, -1},  // target 2147483647
        {0, false, -1},          // the end of the chain
        {5, true, -1},           // into a claimed block
        {-5, true, -1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.link);
        test_doc doc = doc_of_blocks(6);
        set_link(doc, 3, c.link);
        // Blocks 4 and 5 both get a valid length, so a negative link to either can fail only
        // because of its target.
        put_be16(doc, 4, 0, 1);
        put_be16(doc, 5, 0, 1);
        use_document(doc, 4);
        if (c.claimed_target)
            claim_block(test_reading().claims, 4);
        chain_cursor cur{3 * 256 + 252, 0};
        EXPECT_EQ(cursor_step(test_reading(), cur), c.expect);
    }
}

TEST(StreamReader, ClaimsOnlyFirstBlocksAndOnlyWhenAsked)
{
    // Block 3 -> three-block segment at 5 -> one-block segment at 9.
    test_doc doc = doc_of_blocks(10);
    std::vector<segment> chain = {single_at(3), multi_at(5, 3), single_at(9)};
    // The three segments hold 252, 762 and 252 bytes: the middle one loses 2 to its length and 4
    // to its single link.
    byte_vector stream(252 + 3 * 256 - 6 + 252, 0x41);
    write_stream(doc, chain, stream);
    use_document(doc, 4);
    for (bool claim : {false, true}) {
        SCOPED_TRACE(claim);
        use_document(doc, 4);
        test_reading().claims.claim_on_entry = claim;
        chain_cursor c = cursor_at(3);
        int32_t status = 0;
        for (size_t i = 0; i < stream.size() / 2; i++)
            ASSERT_EQ(cursor_read16(test_reading(), c, status), 0x4141);
        EXPECT_EQ(cursor_read16(test_reading(), c, status), 0);
        EXPECT_EQ(status, -1);
        std::vector<int> want;
        // Block 3 is missing because the cursor started there instead of entering by a link, and
        // blocks 6 and 7 because they are not the first of their segment.
        if (claim)
            want = {5, 9};
        EXPECT_EQ(claimed_blocks(10), want);
    }
}

TEST(StreamReader, LinkBackToABlockOfTheSamePassFailsOnlyWhileClaiming)
{
    // 3 -> 4 -> 3: a dry run goes round; a claiming pass stops on the way back.
    test_doc doc = doc_of_blocks(5);
    set_link(doc, 3, 5);
    set_link(doc, 4, 4);
    use_document(doc, 4);
    for (bool claim : {false, true}) {
        SCOPED_TRACE(claim);
        use_document(doc, 4);
        test_reading().claims.claim_on_entry = claim;
        // The reader does not claim the block a cursor starts in, so the test does it; otherwise
        // the link back to block 3 would be followed once more.
        if (claim)
            claim_block(test_reading().claims, 3);
        chain_cursor c = cursor_at(3);
        int32_t status = 0;
        int reads = 0;
        while (reads < 200 && (cursor_read32(test_reading(), c, status), status == 0))
            reads++;
        // Claiming stops after blocks 3 and 4, 2 * 63 reads of four bytes. The dry run would never
        // end, hence the cap of 200.
        EXPECT_EQ(reads, claim ? 126 : 200);
    }
}

TEST(StreamReader, SegmentPastTheImageEndReadsToTheLastByte)
{
    // A five-block segment at block 4 of a six-block document.
    test_doc doc = doc_of_blocks(6);
    set_link(doc, 3, -5);
    // Blocks 4 to 8 are named but only 4 and 5 exist. The main chain walk rejects such a segment,
    // while the reader enters it.
    put_be16(doc, 4, 0, 5);
    use_document(doc, 4);
    chain_cursor c{3 * 256 + 252, 0};
    int32_t status = 0;
    int reads = 0;
    while (cursor_read16(test_reading(), c, status), status == 0)
        reads++;
    // The segment's link would lie in block 8, so the last four bytes of blocks 4 and 5 are read
    // as data: 512 - 2 = 510 bytes, or 255 reads.
    EXPECT_EQ(reads, (2 * 256 - 2) / 2);
    EXPECT_GE(c.position, 6 * 256);
}

}  // namespace
