// SPDX-License-Identifier: MIT
// The text index's chains by named block, alone against the plain
// computation: which entries a claim makes fail, and which entries fail
// afterwards, over regions kept in each form and on the size at which
// the grouped form gives way to the dense one.
#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "doc_builder.h"
#include "format/entries.h"
#include "shortcuts/stride_index.h"
#include "test_state.h"

namespace {

constexpr int32_t region = 4096;
constexpr int32_t blocks = 8192;  // 2 MiB: 262,144 version 4 entries at each phase, 64 regions

// What each region of phase 0 holds: how many of its entries pass alone
// (the others have a count of 0) and how many blocks the passing ones
// name. A region's links take 2 + groups + (groups + passing + 1) / 2
// words grouped, against 4097 dense.
struct region_plan {
    int32_t passing;
    int32_t named;
};
const region_plan plans[] = {
    {4096, 1},     // grouped, one block
    {4096, 1364},  // the largest grouped one: 4096 words
    {4096, 1365},  // the smallest dense one
    {4096, 4096},  // dense, a block for each entry
    {2048, 2047},  // grouped at 4097 words, every other entry passing
    {2048, 2048},  // dense
    {0, 0},        // no links at all
    {-1, 0},       // counts and blocks in a fixed muddle, some failing alone
};

// The block that entry k of region r names, for a region that names
// `named` blocks; neighbouring regions share most of theirs.
int32_t named_block(int32_t r, int32_t k, int32_t named)
{
    return 4 + (k % named + (r % 3) * 13) % (blocks - 4);
}

test_doc planned_document()
{
    test_doc doc = doc_of_blocks(blocks);
    uint32_t muddle = 12345;
    for (int32_t r = 0; r < blocks * 256 / 8 / region; r++) {
        const region_plan &p = plans[r % 8];
        for (int32_t k = 0; k < region; k++) {
            int64_t at = (int64_t{r} * region + k) * 8;
            uint32_t first = 0;
            uint32_t count = 0;
            if (p.passing < 0) {
                muddle = muddle * 1103515245u + 12345u;
                first = 1 + (muddle >> 8) % (blocks + 8);  // a few beyond the last block
                count = (muddle >> 4) % 300;               // 0 and above 256 fail alone
            } else if (k % (region / (p.passing > 0 ? p.passing : 1)) == 0 && p.passing > 0) {
                first = static_cast<uint32_t>(named_block(r, k / (region / p.passing), p.named)) + 1;
                count = 1 + static_cast<uint32_t>(k % 256);
            }
            int32_t block = static_cast<int32_t>(at / 256);
            int32_t offset = static_cast<int32_t>(at % 256);
            put_be32(doc, block, offset, first);
            put_be32(doc, block, offset + 4, count);
        }
    }
    return doc;
}

std::vector<int64_t> reported;
// Entries out of ascending order within a call are noted as -1.
void note_failure(void *, stride_index &, const int64_t *entries, int64_t n)
{
    for (int64_t i = 0; i < n; i++)
        reported.push_back(i > 0 && entries[i] <= entries[i - 1] ? -1 : entries[i]);
}

// Whether entry j fails with the block map as it is.
bool fails_now(const doc_image &image, int64_t j)
{
    entry_fields f = decode_entry(image.bytes + j * 8, text_entry, 4);
    return !entry_passes_alone(f, text_entry, blocks) || block_claimed(test_reading().claims, f.first - 1);
}

// The entries that pass alone, by the block they name.
std::vector<std::vector<int64_t>> passing_by_block(const doc_image &image, int64_t entries)
{
    std::vector<std::vector<int64_t>> by_block(blocks);
    for (int64_t j = 0; j < entries; j++) {
        entry_fields f = decode_entry(image.bytes + j * 8, text_entry, 4);
        if (entry_passes_alone(f, text_entry, blocks))
            by_block[static_cast<size_t>(f.first - 1)].push_back(j);
    }
    return by_block;
}

// Claims b and checks that the index reports exactly the entries of the
// filled regions that named b and passed until now.
void claim_and_check(stride_index &x, const std::vector<bool> &filled,
                     const std::vector<std::vector<int64_t>> &by_block, int32_t b)
{
    SCOPED_TRACE(b);
    std::set<int64_t> expected;
    if (!block_claimed(test_reading().claims, b))
        for (int64_t j : by_block[static_cast<size_t>(b)])
            if (filled[static_cast<size_t>(j / region)])
                expected.insert(j);
    claim_block(test_reading().claims, b);
    reported.clear();
    stride_claim(test_reading().image, x, b, note_failure, nullptr);
    std::set<int64_t> got(reported.begin(), reported.end());
    EXPECT_EQ(got.size(), reported.size()) << "an entry was reported twice";
    EXPECT_EQ(got, expected);
}

void fill(const doc_image &image, stride_index &x, std::vector<bool> &filled, int64_t r)
{
    stride_first_failure(test_strides(), image, x, r * region, (r + 1) * region);
    filled[static_cast<size_t>(r)] = true;
}

TEST(TextIndexClaims, EachFormReportsWhatAClaimMakesFail)
{
    test_doc doc = planned_document();
    doc_image image = use_document(doc, 4);
    stride_index *x = index_for(test_strides(), image, text_entry, 0);
    ASSERT_NE(x, nullptr);
    int64_t regions = x->entries / region;
    ASSERT_EQ(regions, 64);
    std::vector<bool> filled(static_cast<size_t>(regions), false);
    std::vector<std::vector<int64_t>> by_block = passing_by_block(image, x->entries);

    // Half the regions, claims over them, the other half (which find some
    // of their blocks claimed already), then more claims over all.
    for (int64_t r = 0; r < regions; r += 2)
        fill(image, *x, filled, r);
    claim_and_check(*x, filled, by_block, 4);
    for (int32_t b = 5; b < 3000; b += 7)
        claim_and_check(*x, filled, by_block, b);
    for (int64_t r = 1; r < regions; r += 2)
        fill(image, *x, filled, r);
    for (int32_t b = 6; b < blocks; b += 5)
        if (!block_claimed(test_reading().claims, b))
            claim_and_check(*x, filled, by_block, b);
    claim_and_check(*x, filled, by_block, 4);  // claimed already: nothing more

    // Every entry fails now exactly when it fails alone or names a claimed block.
    for (int64_t j = 0; j < x->entries; j++) {
        bool fails = stride_first_failure(test_strides(), image, *x, j, j + 1) == j;
        if (fails != fails_now(image, j)) {
            ADD_FAILURE() << "entry " << j << " fails " << fails;
            break;
        }
    }
}

}  // namespace
