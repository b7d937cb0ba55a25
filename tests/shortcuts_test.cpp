// SPDX-License-Identifier: MIT
// Hand-built documents for the header reader's shortcuts: loops, claims
// between candidates, entries that straddle links, long multi-block
// segments. Each is scanned with the shortcuts and by reading every entry,
// over a range of list lengths that crosses from passing to failing.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "doc_builder.h"
#include "run/run.h"
#include "scan/scan.h"
#include "shortcuts/shortcuts.h"
#include "test_state.h"

namespace {

const int32_t text_block = 3;  // holds the text every story names

int32_t entry_size(int version)
{
    return version == 3 ? 6 : 8;
}

// Bytes that finish, in the next segment, an entry begun in a one-block
// segment after `used` bytes of it.
int32_t lead_after(int version, size_t used)
{
    int32_t e = entry_size(version);
    int32_t left = (252 - static_cast<int32_t>(used)) % e;
    return left == 0 ? 0 : e - left;
}

// Entries of one list, as the stream carries them.
struct entry_writer {
    int version;
    field_writer w;
    entry_writer &text(int32_t block_number, int32_t count)
    {
        w.be32(static_cast<uint32_t>(block_number));
        version == 3 ? w.be16(static_cast<uint32_t>(count)) : w.be32(static_cast<uint32_t>(count));
        return *this;
    }
    entry_writer &run(int32_t id, int32_t count)
    {
        version == 3 ? w.be16(static_cast<uint32_t>(id)) : w.be32(static_cast<uint32_t>(id));
        w.be32(static_cast<uint32_t>(count));
        return *this;
    }
};

// The start of a header whose text and character lists are one entry each,
// leaving its paragraph list of `entries` runs to the stream that follows.
byte_vector paragraph_header(int version, int32_t text_length, int32_t entries)
{
    header_spec h;
    h.text_length = text_length;
    for (int32_t left = text_length; left > 0; left -= 256)
        h.text_blocks.push_back({text_block + 1, left < 256 ? left : 256});
    h.char_runs = {{1, text_length}};
    h.para_list_size = int64_t{entries} * entry_size(version);
    return encode_header(version, h);
}

// Runs of count 0 with one run of `count` every `every` entries, after
// `lead` zero bytes. Their ids are 0, so that a list that reads them out of
// step takes counts of 0 from the ids.
byte_vector sparse_runs(int version, int32_t lead, int32_t bytes, int32_t every, int32_t count)
{
    entry_writer e{version, {}};
    e.w.bytes.assign(static_cast<size_t>(lead), 0);
    for (int32_t i = 0; static_cast<int32_t>(e.w.bytes.size()) < bytes; i++)
        e.run(0, i % every == every - 1 ? count : 0);
    e.w.bytes.resize(static_cast<size_t>(bytes));
    return e.w.bytes;
}

// A story of n characters whose text list takes one byte of the text block
// n times, but for entry `odd`, which names block number `named`.
header_spec one_byte_entries(int32_t n, int32_t odd, int32_t named)
{
    header_spec h;
    h.text_length = n;
    for (int32_t i = 0; i < n; i++)
        h.text_blocks.push_back({i == odd ? named : text_block + 1, 1});
    h.char_runs = {{1, n}};
    h.para_runs = {{2, n}};
    return h;
}

test_doc with_text(int32_t blocks)
{
    test_doc doc = doc_of_blocks(blocks);
    put_bytes(doc, text_block, 0, std::string(256, 'x'));
    return doc;
}

// Scans the document of every length by reading every entry, with the
// shortcuts from each long list's first entry, and with long lists read
// one by one first (taking the laps of a loop they go round, handing over
// where they meet an earlier list's segments); returns how many lengths
// gave more than `baseline` stories.
int compare_over(int version, int32_t from, int32_t to, size_t baseline, const std::function<test_doc(int32_t)> &make)
{
    int passing = 0;
    for (int32_t n = from; n <= to; n++) {
        test_doc doc = make(n);
        scan_result plain = scan_with(doc, version, 0);
        scan_result fast = scan_with(doc, version, 1);
        scan_result reading_first = scan_reading_first(doc, version);
        EXPECT_EQ(plain, fast) << "version " << version << ", length " << n;
        EXPECT_EQ(plain, reading_first) << "version " << version << ", length " << n << ", read one by one first";
        if (plain != fast || plain != reading_first)
            return -1;
        passing += plain.stories.size() > baseline;
    }
    return passing;
}

struct looping_case {
    const char *name;
    std::vector<int32_t> loop;  // one-block segments, the last linking back to the first
    int32_t every;              // a run of `count` every this many runs
    int32_t count;
    int32_t text_length;
};

TEST(ShortcutsByHand, LoopsPassExactlyAsReadingEveryRunDoes)
{
    const std::vector<looping_case> cases = {
        {"a self-loop", {5}, 20, 1, 1},
        {"a two-block loop", {5, 6}, 25, 1, 3},
        {"a lap cut short by what is owed", {5, 6, 7}, 20, 5, 10},
        {"laps whose sums pass a thousand", {5, 6, 7}, 30, 400, 2400},
    };
    for (int version : {3, 4}) {
        for (const looping_case &c : cases) {
            SCOPED_TRACE(c.name);
            int32_t lap_entries = static_cast<int32_t>(c.loop.size()) * 252 / entry_size(version);
            int passing = compare_over(version, 40, 40 + 4 * lap_entries, 0, [&](int32_t n) {
                test_doc doc = with_text(8);
                std::vector<segment> chain = {single_at(4)};
                for (int32_t b : c.loop)
                    chain.push_back(single_at(b));
                byte_vector stream = paragraph_header(version, c.text_length, n);
                int32_t lead = lead_after(version, stream.size());
                stream.resize(252, 0);
                byte_vector runs = sparse_runs(version, lead, static_cast<int32_t>(c.loop.size()) * 252, c.every,
                                               c.count);
                stream.insert(stream.end(), runs.begin(), runs.end());
                write_stream(doc, chain, stream, link_to(chain[1]));
                return doc;
            });
            EXPECT_GT(passing, 0);
        }
    }
}

// A walk learns a chain only as far as its list reads: the first
// candidate's counts pass its text length a block or two into the loop
// 5 -> 6 -> 7 -> 8 -> 9 -> 5, leaving the vertex it stopped at open. The
// next enters the loop at block 7 and reaches that vertex, so its walk
// follows the open exit back into its own tree and closes the loop there;
// the last enters at block 5 and takes laps of it; a list of every length
// from 40 entries to four laps, each scanned both ways.
TEST(ShortcutsByHand, WalksThatStopEarlyLeaveTheRestForLaterWalks)
{
    struct entering {
        int32_t block;
        int32_t loop_block;
        int32_t text_length;
    };
    const std::vector<std::vector<entering>> orders = {
        {{4, 5, 1}, {12, 7, 12}, {13, 5, 20}},
        {{4, 5, 2}, {12, 9, 30}, {13, 6, 5}},
        {{4, 8, 1}, {12, 8, 3}, {13, 8, 40}},
    };
    for (int version : {3, 4}) {
        for (size_t o = 0; o < orders.size(); o++) {
            SCOPED_TRACE("order " + std::to_string(o));
            const std::vector<int32_t> loop = {5, 6, 7, 8, 9};
            int32_t lap_entries = static_cast<int32_t>(loop.size()) * 252 / entry_size(version);
            int passing = compare_over(version, 40, 40 + 4 * lap_entries, 0, [&](int32_t n) {
                test_doc doc = with_text(16);
                int32_t lead = lead_after(version, paragraph_header(version, 1, n).size());
                byte_vector runs = sparse_runs(version, lead, static_cast<int32_t>(loop.size()) * 252, 25, 1);
                std::vector<segment> chain;
                for (int32_t b : loop)
                    chain.push_back(single_at(b));
                write_stream(doc, chain, runs, link_to(chain[0]));
                for (const entering &e : orders[o]) {
                    byte_vector stream = paragraph_header(version, e.text_length, n);
                    stream.resize(252, 0);
                    write_stream(doc, {single_at(e.block)}, stream, link_to(single_at(e.loop_block)));
                }
                return doc;
            });
            EXPECT_GT(passing, 0);
        }
    }
}

// One claim makes text entries in several segments of one index region
// fail: the walks that pass over each of those segments whole must fail.
// A first walk learns the chain 5 -> 6 -> 7 -> 8 -> 9 of one-byte
// entries, two of which, in blocks 6 and 8, name block 10; block 10 is
// claimed; then lists of every length from each block's first entry
// boundary are walked and held against the entries they cover.
TEST(ShortcutsByHand, AClaimCutsEverySegmentItsNamedEntriesLieIn)
{
    // Text segments found before the run's first claim are indexed at that
    // claim; those found after one are watched as they are found, and the
    // claim reaches them through the stab sets: both orders are walked.
    for (int version : {3, 4}) {
        for (bool claim_before : {false, true}) {
            SCOPED_TRACE("version " + std::to_string(version) + (claim_before ? ", a claim before" : ""));
            int32_t e = entry_size(version);
            int32_t total = 5 * 252 / e;
            std::vector<int32_t> named = {(252 + 100) / e, (3 * 252 + 100) / e};
            test_doc doc = with_text(16);
            entry_writer w{version, {}};
            for (int32_t i = 0; i < total; i++)
                w.text(i == named[0] || i == named[1] ? 11 : text_block + 1, 1);
            std::vector<segment> chain = {single_at(5), single_at(6), single_at(7), single_at(8), single_at(9)};
            write_stream(doc, chain, w.w.bytes);
            use_document(doc, version);
            shortcut_engine &engine = *test_run().engine;
            int64_t sum = 0;
            if (claim_before) {
                chain_cursor start{5 * 256, 252};
                ASSERT_EQ(walk_list(engine, text_entry, start, 1, 1, sum), list_passes);  // starts the engine
                claim_block(test_reading().claims, 12);
            }
            chain_cursor first{5 * 256, 252};
            ASSERT_EQ(walk_list(engine, text_entry, first, total, total, sum), list_passes);
            ASSERT_EQ(sum, total);
            claim_block(test_reading().claims, 10);
            for (int32_t b = 5; b <= 9; b++) {
                int32_t offset = (b - 5) * 252;
                int32_t k = (offset + e - 1) / e;  // the first entry that starts in block b
                for (int32_t n = 1; k + n <= total; n++) {
                    chain_cursor at{int64_t{b} * 256 + (k * e - offset), 252 - (k * e - offset)};
                    bool covers = (k <= named[0] && named[0] < k + n) || (k <= named[1] && named[1] < k + n);
                    sum = 0;
                    list_answer got = walk_list(engine, text_entry, at, n, n, sum);
                    EXPECT_EQ(got == list_passes && sum == n, !covers) << "from block " << b << ", " << n << " entries";
                }
            }
            EXPECT_FALSE(shortcuts_short_of_memory(engine));
        }
    }
}

TEST(ShortcutsByHand, AClaimInsideALoopStopsTheLapsThatCrossIt)
{
    // Candidate 4 enters the loop 6 -> 7 -> 8 -> 9 -> 6 at block 6 and fails
    // on its text length, leaving the loop known. The story at block 10
    // continues its header into block 7 and claims it. Candidate 11 enters
    // the loop at block 8: its laps must stop at block 7, even where a
    // lap taken at once would end in block 6, short of it. Without the
    // story, some of its lengths pass.
    for (int version : {3, 4}) {
        int32_t lap = 4 * 252 / entry_size(version);
        for (bool story_there : {false, true}) {
            SCOPED_TRACE(story_there ? "with the story" : "without it");
            int passing = compare_over(version, lap, 3 * lap, story_there ? 1 : 0, [&](int32_t n) {
                test_doc doc = with_text(12);
                byte_vector head = paragraph_header(version, 3, n);
                int32_t lead = lead_after(version, head.size());
                byte_vector runs = sparse_runs(version, lead, 4 * 252, 50, 1);
                std::vector<segment> loop = {single_at(6), single_at(7), single_at(8), single_at(9)};
                write_stream(doc, loop, runs, link_to(loop[0]));
                for (int32_t k : {4, 11}) {
                    byte_vector own = paragraph_header(version, k == 4 ? 4 : 3, n);
                    own.resize(252, 0);
                    put_bytes(doc, k, 0, own);
                    set_link(doc, k, k == 4 ? 7 : 9);
                }
                if (story_there) {
                    // Its header ends in runs of count 0, which leave the
                    // loop's sums as they were.
                    header_spec story;
                    story.text_length = 1;
                    story.text_blocks = {{text_block + 1, 1}};
                    story.char_runs = {{1, 1}};
                    story.para_runs.assign(39, {0, 0});
                    story.para_runs.push_back({0, 1});
                    write_stream(doc, {single_at(10), single_at(7)}, encode_header(version, story),
                                 link_to(single_at(8)));
                }
                return doc;
            });
            if (story_there)
                EXPECT_EQ(passing, 0);  // block 7 is claimed before candidate 11 reads
            else
                EXPECT_GT(passing, 0);
        }
    }
}

TEST(ShortcutsByHand, TextEntriesThatNameALaterStoryFailAfterItIsClaimed)
{
    // Candidates 4 and 12 read one text list through the chain 6, 7, 8, 9.
    // Candidate 4 fails on its text length after reading it all. Block 10
    // then holds a story. One entry of the list names block 10: the
    // entry across the link from 7 to 8, or one inside block 8, or one in
    // a long multi-block segment; candidate 12 must fail on it.
    struct naming_case {
        const char *name;
        bool multi;
        int32_t named_entry;  // which entry of the list names block 10
        int32_t beyond;       // lists end this far past it, or 0: around it
    };
    for (int version : {3, 4}) {
        int32_t e = entry_size(version);
        int32_t across = (3 * 252 - 8) / e;  // the entry across the link from 7 to 8
        const std::vector<naming_case> cases = {
            {"across a link", false, across, 0},
            {"inside a segment", false, across + 5, 0},
            {"deep in a multi-block segment", true, 700, 0},
            // Block 8's first entry, its slice's first, with lists that
            // go on through block 9: the walk passes block 8 whole.
            {"first in a segment", false, across + 1, 36},
        };
        for (const naming_case &c : cases) {
            SCOPED_TRACE(c.name);
            std::vector<segment> chain = c.multi ? std::vector<segment>{single_at(6), multi_at(13, 40)}
                                                 : std::vector<segment>{single_at(6), single_at(7), single_at(8),
                                                                        single_at(9)};
            int32_t from = c.beyond == 0 ? c.named_entry - 2 : c.named_entry + c.beyond;
            int32_t to = c.beyond == 0 ? c.named_entry + 3 : from + 3;
            int passing = compare_over(version, from, to, 1, [&](int32_t n) {
                test_doc doc = with_text(60);
                put_bytes(doc, 10, 0, encode_header(version, simple_header(text_block + 1, 3)));
                for (int32_t k : {4, 12}) {
                    header_spec h = one_byte_entries(n, c.named_entry, 11);
                    if (k == 4)
                        h.text_length = n + 1;  // fails on its length after reading the whole list
                    std::vector<segment> path = {single_at(k)};
                    path.insert(path.end(), chain.begin(), chain.end());
                    write_stream(doc, path, encode_header(version, h));
                }
                return doc;
            });
            // Lists that end before the naming entry still pass.
            EXPECT_EQ(passing, c.beyond == 0 ? 3 : 0);
        }
    }
}

// Where the list that starts `start` bytes into a header stream straddles
// the link that ends the stream's first `links` segments: the candidate's
// block, then multi-block segments of one block (250 data bytes each).
int32_t straddling_entry(int version, int32_t start, int32_t links)
{
    int32_t link = 252 + 250 * (links - 1);
    int32_t e = entry_size(version);
    return (link - start) % e == 0 ? -1 : (link - start) / e;
}

TEST(ShortcutsByHand, AnEntryAcrossALinkThatFailsAloneStopsTheList)
{
    // A text entry of 300 bytes, or a run of a negative count, straddling a
    // link: the first, out of the candidate's block, or a later one,
    // between two segments of the chain.
    for (int version : {3, 4}) {
        int32_t e = entry_size(version);
        for (bool runs : {false, true}) {
            int32_t start = runs ? 4 + 4 + e + 4 + e + 4 : 8;
            for (int32_t first_links : {1, 2, 3}) {
                int32_t across = straddling_entry(version, start, first_links);
                if (across < 0)
                    continue;
                SCOPED_TRACE(std::string(runs ? "a run" : "a text entry") + " across link " +
                             std::to_string(first_links));
                int passing = compare_over(version, across - 2, across + 3, 0, [&](int32_t n) {
                    test_doc doc = with_text(12);
                    header_spec h;
                    h.text_length = n;
                    // The failing entry's count keeps the list's sum right,
                    // so that only its own test can stop the list.
                    if (runs) {
                        h.text_length = 1;
                        h.text_blocks = {{text_block + 1, 1}};
                        h.char_runs = {{1, 1}};
                        for (int32_t i = 0; i < n; i++)
                            h.para_runs.push_back({0, i == 0 || i == across + 1 ? 1 : i == across ? -1 : 0});
                    } else {
                        if (n > across)
                            h.text_length = n - 1 + 300;
                        for (int32_t i = 0; i < n; i++)
                            h.text_blocks.push_back({text_block + 1, i == across ? 300 : 1});
                        h.char_runs = {{1, h.text_length}};
                        h.para_runs = {{2, h.text_length}};
                    }
                    std::vector<segment> chain = {single_at(4)};
                    for (int32_t b = 5; b < 12; b++)
                        chain.push_back(multi_at(b, 1));
                    write_stream(doc, chain, encode_header(version, h));
                    return doc;
                });
                EXPECT_EQ(passing, 3);  // the lists that end before it
            }
        }
    }
}

TEST(ShortcutsByHand, AFailureFarInsideALongSegmentIsFound)
{
    // A text list through a multi-block segment of 40 blocks whose entries
    // all pass but one, a few hundred entries in.
    for (int version : {3, 4}) {
        const int32_t failing = 400;
        int passing = compare_over(version, failing - 2, failing + 3, 0, [&](int32_t n) {
            test_doc doc = with_text(60);
            header_spec h = one_byte_entries(n, failing, 999);
            write_stream(doc, {single_at(4), multi_at(10, 40)}, encode_header(version, h));
            return doc;
        });
        EXPECT_EQ(passing, 3);
    }
}

TEST(ShortcutsByHand, AClaimBeforeTheFirstLongListIsSeen)
{
    // The story at block 4 claims its block before any long list is read;
    // the long text list of candidate 6 names block 4 once: deep in a
    // multi-block segment, where lists around it cross from passing to
    // failing, or in the candidate's own block or the entry across its
    // link, which every list long enough for the shortcuts holds.
    struct naming_case {
        const char *name;
        int32_t naming;
        int32_t from;
        int32_t to;
        int passing;
    };
    for (int version : {3, 4}) {
        int32_t across = straddling_entry(version, 8, 1);
        const std::vector<naming_case> cases = {
            {"deep in a segment", 300, 298, 303, 3},
            {"across the candidate's link", across, shortcut_floor, shortcut_floor + 5, 0},
            {"inside the candidate's block", 10, shortcut_floor, shortcut_floor + 5, 0},
        };
        for (const naming_case &c : cases) {
            SCOPED_TRACE(c.name);
            int passing = compare_over(version, c.from, c.to, 1, [&](int32_t n) {
                test_doc doc = with_text(60);
                put_bytes(doc, 4, 0, encode_header(version, simple_header(text_block + 1, 3)));
                header_spec h = one_byte_entries(n, c.naming, 5);
                write_stream(doc, {single_at(6), multi_at(10, 40)}, encode_header(version, h));
                return doc;
            });
            EXPECT_EQ(passing, c.passing);
        }
    }
}

TEST(ShortcutsByHand, RunsTaggedAcrossTheIndexRegions)
{
    // A story whose paragraph list of 6,000 runs lies in a multi-block
    // segment of 200 blocks; its nonzero runs sit at the ends and starts of
    // the index's chunks and regions (of 32 and 4096 entries of a phase),
    // where a recording pass that steps over zero runs must still stop.
    for (int version : {3, 4}) {
        int32_t e = entry_size(version);
        int32_t start = 4 + 4 + e + 4 + e + 4;  // the paragraph runs' offset in the stream
        const int32_t runs = 6000;
        std::vector<std::pair<int32_t, int32_t>> para;
        int32_t total = 0;
        for (int32_t i = 0; i < runs; i++) {
            int64_t offset = start + int64_t{i} * e;
            int64_t position = offset < 252 ? 4 * 256 + offset : 5 * 256 + 2 + (offset - 252);
            int64_t j = position / e;
            int64_t in_region = j % 4096;
            bool marked = in_region == 4095 || in_region == 0 || j % 32 == 31 || i == runs - 1;
            para.push_back({i % 7, marked ? 1 : 0});
            total += marked ? 1 : 0;
        }
        header_spec h;
        h.text_length = total;
        for (int32_t left = total; left > 0; left -= 256)
            h.text_blocks.push_back({text_block + 1, left < 256 ? left : 256});
        h.char_runs = {{1, total}};
        h.para_runs = para;
        test_doc doc = with_text(210);
        write_stream(doc, {single_at(4), multi_at(5, 200)}, encode_header(version, h));
        scan_result plain = scan_with(doc, version, 0);
        ASSERT_EQ(plain.stories.size(), 1u);
        EXPECT_EQ(scan_with(doc, version, 1), plain);
    }
}

}  // namespace
