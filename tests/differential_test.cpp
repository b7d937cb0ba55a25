// SPDX-License-Identifier: MIT
// The dry run that skips repeated laps against the one that reads every
// record, over generated documents whose headers loop: same stories, same
// claims, same page.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "doc_builder.h"
#include "reference_scan.h"
#include "shortcuts/shortcuts.h"
#include "test_state.h"

namespace {

// Every document of a random test is made from a seed of its own, so that
// a failing one can be made again alone.
uint32_t document_seed(uint32_t test_seed, int version, int index)
{
    return test_seed * 7919u + static_cast<uint32_t>(version) * 100003u + static_cast<uint32_t>(index);
}

// Scans doc both ways, and holds the reading of every entry against the
// reference reading when the main chain is whole and the document within
// the reference's budget. On a difference, writes the document to the
// test's temporary folder and names it with its seed.
testing::AssertionResult same_both_ways(const test_doc &doc, int version, uint32_t seed, scan_result *plain_out)
{
    scan_result plain = scan_with(doc, version, 0);
    scan_result fast = scan_with(doc, version, 1);
    if (plain == fast)
        fast = scan_reading_first(doc, version);
    if (plain_out != nullptr)
        *plain_out = plain;
    reference_result ref = reference_of(doc, version);
    bool reference_agrees = ref.end != reference_whole || scan_of_reference(ref) == plain;
    if (plain == fast && reference_agrees)
        return testing::AssertionSuccess();
    std::string path = testing::TempDir() + "differential-v" + std::to_string(version) + "-seed-" +
                       std::to_string(seed) + ".xpb";
    write_doc(path, doc);
    return testing::AssertionFailure() << "version " << version << ", seed " << seed
                                       << (plain == fast ? ": the scan differs from the reference reading"
                                                         : ": the shortcuts change the scan")
                                       << "; the document is " << path;
}

// Documents whose blocks are filled with a few repeating words that read as
// valid block numbers, byte counts, run counts and list sizes at most
// alignments, and whose links form loops of one or more blocks, through
// one-block and multi-block segments, entered from story headers whose
// lists are longer than the data before the loop.
struct doc_maker {
    std::mt19937 random;
    int version;

    uint32_t pick(uint32_t n) { return std::uniform_int_distribution<uint32_t>(0, n - 1)(random); }

    uint32_t fill_word(int32_t blocks, const std::vector<uint32_t> &alphabet)
    {
        if (pick(40) == 0)
            return pick(2) ? 0u : 0xFFFFFFF0u;  // a word that fails most tests
        if (pick(6) == 0)
            return 4 + pick(static_cast<uint32_t>(blocks) - 3);
        return alphabet[pick(static_cast<uint32_t>(alphabet.size()))];
    }

    test_doc make()
    {
        int32_t blocks = 6 + static_cast<int32_t>(pick(26));
        test_doc doc = doc_of_blocks(blocks);
        std::vector<uint32_t> alphabet;
        for (int i = 0; i < 3; i++)
            alphabet.push_back(1 + pick(6));
        alphabet.push_back(static_cast<uint32_t>(version == 3 ? 6 : 8) * (1 + pick(4)));
        for (int32_t b = 3; b < blocks; b++)
            for (int w = 0; w < 64; w++)
                put_be32(doc, b, 4 * w, fill_word(blocks, alphabet));
        for (int32_t b = 3; b < blocks; b++)
            make_link(doc, b, blocks);
        int headers = 1 + static_cast<int>(pick(4));
        for (int i = 0; i < headers; i++)
            put_header(doc, 3 + static_cast<int32_t>(pick(static_cast<uint32_t>(blocks) - 3)));
        return doc;
    }

    void make_link(test_doc &doc, int32_t b, int32_t blocks)
    {
        int32_t target = 3 + static_cast<int32_t>(pick(static_cast<uint32_t>(blocks) - 3));
        switch (pick(6)) {
        case 0:
            set_link(doc, b, 0);
            break;
        case 1:
        case 2:  // a multi-block segment of one to three blocks at the target
            put_be16(doc, target, 0, 1 + pick(3));
            set_link(doc, b, -(target + 1));
            break;
        case 3:  // a one-block loop
            set_link(doc, b, b + 1);
            break;
        default:
            set_link(doc, b, target + 1);
        }
    }

    void put_header(test_doc &doc, int32_t b)
    {
        int32_t entry = version == 3 ? 6 : 8;
        put_be32(doc, b, 0, 1 + pick(3000));                                   // text length
        put_be32(doc, b, 4, static_cast<uint32_t>(entry) * (1 + pick(2000)));  // text list size
        if (pick(2) == 0) {  // list sizes for the run lists further on, to meet in some alignment
            put_be32(doc, b, 4 * (2 + static_cast<int32_t>(pick(40))), static_cast<uint32_t>(entry) * (1 + pick(3000)));
            put_be32(doc, b, 4 * (2 + static_cast<int32_t>(pick(40))), static_cast<uint32_t>(entry) * (1 + pick(3000)));
        }
    }
};

// A header whose paragraph list runs into a loop of segments: the text and
// character lists lie before the loop, and the text length is set to what
// the first records of the loop add up to, so that the header passes.
struct looping_header_maker {
    std::mt19937 random;
    int version;

    uint32_t pick(uint32_t n) { return std::uniform_int_distribution<uint32_t>(0, n - 1)(random); }

    test_doc make()
    {
        int32_t e = version == 3 ? 6 : 8;
        const int32_t text_block = 3;
        int32_t next = 5;
        std::vector<segment> chain = {single_at(4)};
        // Laps of whole records keep the records aligned from one lap to
        // the next; the others read counts across ids as well.
        const std::vector<std::vector<int32_t>> aligned =
            version == 4 ? std::vector<std::vector<int32_t>>{{0, 0}, {0, 1, 3}, {2, 2, 0}, {1, 1, 1, 1}}
                         : std::vector<std::vector<int32_t>>{{0}, {3}, {0, 0, 3}, {3, 3}};
        std::vector<int32_t> lengths;  // 0: a one-block segment
        if (pick(3) != 0) {
            lengths = aligned[pick(static_cast<uint32_t>(aligned.size()))];
        } else {
            for (uint32_t i = 0, n = 1 + pick(3); i < n; i++)
                lengths.push_back(static_cast<int32_t>(pick(4)));
        }
        for (int32_t length : lengths) {
            chain.push_back(length == 0 ? single_at(next) : multi_at(next, length));
            next += length == 0 ? 1 : length;
        }
        test_doc doc = doc_of_blocks(next + 1);
        // Paragraph runs everywhere in the loop: ids and small counts.
        field_writer loop;
        int32_t lap_bytes = 0;
        for (size_t i = 1; i < chain.size(); i++)
            lap_bytes += segment_data(chain[i]);
        while (static_cast<int32_t>(loop.bytes.size()) < lap_bytes) {
            uint32_t id = pick(4) == 0 ? pick(9) : 0;
            version == 3 ? loop.be16(id) : loop.be32(id);
            loop.be32(pick(5) == 0 ? 0 : pick(4));
        }
        loop.bytes.resize(static_cast<size_t>(lap_bytes));
        int32_t records = 1 + static_cast<int32_t>(pick(4000));
        header_spec h;
        h.text_length = 1;
        h.text_blocks = {{text_block + 1, 1}};
        h.char_runs = {{1, 1}};
        h.para_list_size = int64_t{records} * e + static_cast<int64_t>(pick(static_cast<uint32_t>(e)));
        // The text length decides how many text entries there are, and so
        // where the paragraph runs begin: settle it by a few rounds.
        for (int round = 0; round < 4; round++) {
            byte_vector head = encode_header(version, h);
            int32_t total = paragraph_total(head, loop.bytes, records, e);
            if (total < 1 || total > 20000)
                total = 1;  // a count read across an id: no story, but still a case
            h.text_length = total;
            h.text_blocks.clear();
            for (int32_t left = total; left > 0; left -= 256)
                h.text_blocks.push_back({text_block + 1, left < 256 ? left : 256});
            h.char_runs = {{1, total}};
        }
        byte_vector stream = encode_header(version, h);
        if (stream.size() > 252)
            return doc;  // too long a header for the first segment; plain and skipping still agree
        stream.resize(252, 0);
        stream.insert(stream.end(), loop.bytes.begin(), loop.bytes.end());
        write_stream(doc, chain, stream, link_to(chain[1]));
        return doc;
    }

    // What the paragraph counts of the first records add up to, on the
    // stream of the header's first segment followed by the loop for ever.
    int32_t paragraph_total(const byte_vector &head, const byte_vector &lap, int32_t records, int32_t e)
    {
        auto byte_at = [&](int64_t i) -> uint32_t {
            if (i < 252)
                return i < static_cast<int64_t>(head.size()) ? head[static_cast<size_t>(i)] : 0;
            return lap[static_cast<size_t>((i - 252) % static_cast<int64_t>(lap.size()))];
        };
        int64_t sum = 0;
        int32_t id_width = version == 3 ? 2 : 4;
        for (int64_t r = 0; r < records; r++) {
            int64_t at = static_cast<int64_t>(head.size()) + r * e + id_width;
            uint32_t v = 0;
            for (int i = 0; i < 4; i++)
                v = (v << 8) | byte_at(at + i);
            sum += static_cast<int32_t>(v);
        }
        return sum > INT32_MAX ? INT32_MAX : static_cast<int32_t>(sum);
    }
};

TEST(RepeatedLaps, LoopingParagraphListsPassExactly)
{
    int accepted = 0, made = 0;
    for (int version : {3, 4}) {
        looping_header_maker maker{std::mt19937(0), version};
        for (int i = 0; i < 400; i++) {
            uint32_t seed = document_seed(77, version, i);
            maker.random.seed(seed);
            scan_result plain;
            ASSERT_TRUE(same_both_ways(maker.make(), version, seed, &plain));
            made++;
            accepted += !plain.stories.empty();
        }
    }
    EXPECT_GT(accepted, made / 8);
}

// Several headers whose paragraph lists all run on into one shared chain
// of segments, which holds the closing run and then fails (a zero link or
// a negative count). List lengths are tried on both sides of the last
// entry that passes, where giving up early must not change the answer.
struct shared_chain_maker {
    std::mt19937 random;
    int version;
    int32_t e = 0;
    std::vector<segment> chain;
    std::vector<int32_t> candidates;
    int32_t blocks = 0;
    int32_t closing = 0;
    int32_t failing = 0;  // -1: the chain's last link is zero
    int32_t text_length = 0;
    int32_t chain_records = 0;

    uint32_t pick(uint32_t n) { return std::uniform_int_distribution<uint32_t>(0, n - 1)(random); }

    void plan()
    {
        e = version == 3 ? 6 : 8;
        candidates.clear();
        chain.clear();
        int32_t next = 4;
        for (uint32_t i = 0, n = 2 + pick(4); i < n; i++)
            candidates.push_back(next++);
        int32_t data = 0;
        for (uint32_t i = 0, n = pick(3) == 0 ? 20 + pick(60) : 1 + pick(5); i < n; i++) {
            int32_t length = pick(3) == 0 ? 1 + static_cast<int32_t>(pick(3)) : 0;
            chain.push_back(length == 0 ? single_at(next) : multi_at(next, length));
            next += length == 0 ? 1 : length;
            data += segment_data(chain.back());
        }
        blocks = next;
        chain_records = data / e;
        closing = static_cast<int32_t>(pick(static_cast<uint32_t>(chain_records)));
        failing = pick(2) == 0
                      ? -1
                      : closing + 1 + static_cast<int32_t>(pick(static_cast<uint32_t>(chain_records - closing)));
        if (failing >= chain_records)
            failing = -1;
        text_length = 1 + static_cast<int32_t>(pick(4));
    }

    // Entries of the paragraph list read before the chain: those that fit in
    // the candidate block after the header, and the one across its link.
    int32_t entries_before_chain() const
    {
        int32_t header = 4 + 4 + e + 4 + e + 4;
        return (252 - header + e - 1) / e;
    }

    test_doc render(int32_t para_entries)
    {
        test_doc doc = doc_of_blocks(blocks);
        put_bytes(doc, 3, 0, std::string("abcd"));
        field_writer stream;
        int32_t header = 4 + 4 + e + 4 + e + 4;
        int32_t lead = (e - (252 - header) % e) % e;  // bytes that finish the entry across the link
        for (int32_t i = 0; i < lead; i++)
            stream.bytes.push_back(0);
        for (int32_t r = 0; r < chain_records; r++) {
            uint32_t id = pick(5);
            version == 3 ? stream.be16(id) : stream.be32(id);
            uint32_t count = r == closing ? static_cast<uint32_t>(text_length) : r == failing ? 0xFFFFFFFFu : 0u;
            stream.be32(count);
        }
        write_stream(doc, chain, stream.bytes, 0);
        for (int32_t k : candidates) {
            header_spec h;
            h.text_length = text_length;
            h.text_blocks = {{4, text_length}};
            h.char_runs = {{7, text_length}};
            h.para_list_size = int64_t{para_entries + static_cast<int32_t>(pick(3)) - 1} * e;
            put_bytes(doc, k, 0, encode_header(version, h));
            set_link(doc, k, link_to(chain.front()));
        }
        return doc;
    }
};

TEST(RepeatedLaps, SharedChainsThatFailLateGiveTheSameAnswer)
{
    int boundaries = 0, layouts = 0;
    for (int version : {3, 4}) {
        shared_chain_maker maker;
        maker.version = version;
        for (int i = 0; i < 150; i++) {
            uint32_t seed = document_seed(5, version, i);
            maker.random.seed(seed);
            maker.plan();
            layouts++;
            int32_t last = maker.entries_before_chain() + (maker.failing < 0 ? maker.chain_records : maker.failing);
            bool passed_before = false;
            for (int32_t n = last - 3; n <= last + 3; n++) {
                std::mt19937 saved = maker.random;
                scan_result plain;
                ASSERT_TRUE(same_both_ways(maker.render(n), version, seed, &plain)) << "entries " << n;
                maker.random = saved;
                bool passed = !plain.stories.empty();
                boundaries += passed_before && !passed;
                passed_before = passed;
            }
        }
    }
    // The lengths tried must straddle the last passing entry in most layouts.
    EXPECT_GT(boundaries, layouts / 2);
}

TEST(RepeatedLaps, SegmentsTakenAtOnceAreReadAgainAfterAClaim)
{
    // Headers at blocks 4, 5, 8 and 9 share one chain from block 10 on
    // that holds their text lists: 200 entries of one character, two of
    // which name block 6. Block 6 holds a story of its own. The headers
    // before it fail on their text length, after reading the whole list
    // while block 6 was still free; those after it must fail at the
    // entries that name it, now that its story has claimed it.
    for (int version : {3, 4}) {
        SCOPED_TRACE(version);
        const int32_t entries = 200;
        header_spec shared;
        shared.text_length = entries;
        for (int32_t i = 0; i < entries; i++)
            shared.text_blocks.push_back({i == 90 || i == 150 ? 7 : 4, 1});
        shared.char_runs = {{7, entries}};
        shared.para_runs = {{2, entries}};
        byte_vector stream = encode_header(version, shared);
        test_doc doc = doc_of_blocks(20);
        put_bytes(doc, 3, 0, std::string("t"));
        put_bytes(doc, 6, 0, encode_header(version, simple_header(4, 1)));
        std::vector<segment> chain;
        for (int32_t b = 10; b < 20; b++)
            chain.push_back(single_at(b));
        byte_vector rest(stream.begin() + 252, stream.end());
        write_stream(doc, chain, rest);
        for (int32_t k : {4, 5, 8, 9}) {
            byte_vector head(stream.begin(), stream.begin() + 252);
            if (k < 6)
                head[3] = static_cast<unsigned char>(entries + 1);  // a text length one too long
            put_bytes(doc, k, 0, head);
            set_link(doc, k, 11);
        }
        scan_result plain = scan_with(doc, version, 0);
        EXPECT_EQ(plain.stories.size(), 1u);
        EXPECT_EQ(scan_with(doc, version, 1), plain);
    }
}

TEST(RepeatedLaps, SkippingGivesWhatReadingEveryRecordGives)
{
    int with_stories = 0;
    for (int version : {3, 4}) {
        doc_maker maker{std::mt19937(0), version};
        for (int i = 0; i < 1500; i++) {
            uint32_t seed = document_seed(2024, version, i);
            maker.random.seed(seed);
            scan_result plain;
            ASSERT_TRUE(same_both_ways(maker.make(), version, seed, &plain));
            if (!plain.stories.empty())
                with_stories++;
        }
    }
    // Most of these fail somewhere; a few must pass.
    EXPECT_GT(with_stories, 0);
}

}  // namespace

// Documents whose candidates' long lists run into a shared region of
// segments, one-block and multi-block (overlapping, some past the image's
// end), linked at random into chains, loops and dead ends. The region's
// data repeats an entry that passes as a text entry and as a run, so that
// lists read long stretches before they fail or pass; some of its words
// name candidate blocks. Between the candidates lie short stories whose
// headers continue into region segments, so that their recording passes
// claim blocks that later lists run through or name.
struct region_maker {
    std::mt19937 random;
    int version;
    int32_t e = 0;
    uint32_t count = 1;  // of the repeated entry

    uint32_t pick(uint32_t n) { return std::uniform_int_distribution<uint32_t>(0, n - 1)(random); }

    // Version 4 repeats one word, 4, which every list reads at every word
    // boundary as a text entry of block 3 and 4 bytes, or a run of 4
    // characters; version 3 repeats one 6-byte entry.
    byte_vector motif(uint32_t first, uint32_t second)
    {
        field_writer w;
        w.be32(first);
        version == 3 ? w.be16(second) : w.be32(second);
        return w.bytes;
    }

    // The entry written at one place of the region: mostly the repeated
    // one, sometimes one naming a block that a story may claim, a list
    // size that a run list may read, or one that fails as anything.
    byte_vector region_entry(const std::vector<int32_t> &named)
    {
        uint32_t choice = pick(400);
        if (choice < 6)
            return motif(static_cast<uint32_t>(named[pick(static_cast<uint32_t>(named.size()))]) + 1, count);
        if (choice == 6)
            return motif(static_cast<uint32_t>(e) * (static_cast<uint32_t>(shortcut_floor) + pick(300)), count);
        if (choice == 7)
            return byte_vector(static_cast<size_t>(e), 0xFF);
        if (choice == 8)
            return motif(4, 0);
        return motif(4, count);
    }

    void fill(test_doc &doc, size_t from, size_t to, const std::vector<int32_t> &named)
    {
        for (size_t i = from; i < to; i += static_cast<size_t>(e)) {
            byte_vector entry = region_entry(named);
            for (size_t k = 0; k < entry.size() && i + k < to; k++)
                doc.bytes[i + k] = entry[k];
        }
    }

    void link_region(test_doc &doc, int32_t from, int32_t blocks)
    {
        for (int32_t b = from; b < blocks; b++) {
            uint32_t choice = pick(10);
            int32_t target = from + static_cast<int32_t>(pick(static_cast<uint32_t>(blocks - from)));
            if (choice == 0) {
                set_link(doc, b, 0);
            } else if (choice <= 3) {
                // Multi-block segments of any length, some reaching past the end.
                put_be16(doc, target, 0, 1 + pick(static_cast<uint32_t>(blocks - target + 2)));
                set_link(doc, b, -(target + 1));
            } else if (choice == 4) {
                set_link(doc, b, from + 1 + static_cast<int32_t>(pick(static_cast<uint32_t>(b - from + 1))));
            } else {
                set_link(doc, b, b + 2 < blocks + 1 ? b + 2 : from + 1);
            }
        }
    }

    test_doc make()
    {
        e = version == 3 ? 6 : 8;
        count = version == 3 ? 1 + pick(3) : 4;
        int32_t blocks = 40 + static_cast<int32_t>(pick(120));
        int32_t region = 4 + 8 + static_cast<int32_t>(pick(16));
        test_doc doc = doc_of_blocks(blocks);
        put_bytes(doc, 3, 0, std::string("0123456789abcdef"));
        std::vector<int32_t> named;
        for (int32_t k = 4; k < region; k++)
            named.push_back(k);
        fill(doc, static_cast<size_t>(region) * 256 + (version == 3 ? pick(6) : 4 * pick(2)), doc.bytes.size(), named);
        link_region(doc, region, blocks);
        for (int32_t k = 4; k < region; k++) {
            int32_t into = region + static_cast<int32_t>(pick(static_cast<uint32_t>(blocks - region)));
            if (pick(3) == 0) {
                // A short story whose header runs on into a region segment.
                header_spec h;
                h.text_length = 40;
                for (int i = 0; i < 40; i++)
                    h.text_blocks.push_back({4, 1});
                h.char_runs = {{1, 40}};
                h.para_runs = {{2, 40}};
                write_stream(doc, {single_at(k), single_at(into)}, encode_header(version, h),
                             static_cast<int32_t>(into + 2 < blocks ? into + 2 : 0));
                continue;
            }
            // A candidate whose lists are long enough for the shortcuts,
            // its block filled with the region's entries after the sizes.
            uint32_t entries = static_cast<uint32_t>(shortcut_floor) + pick(400);
            uint32_t length = entries * (pick(2) == 0 ? count : 1 + pick(3));
            fill(doc, static_cast<size_t>(k) * 256 + 8, static_cast<size_t>(k) * 256 + 252, named);
            put_be32(doc, k, 0, length);
            put_be32(doc, k, 4, static_cast<uint32_t>(e) * entries);
            set_link(doc, k, pick(3) == 0 ? -(into + 1) : into + 1);
            if (pick(3) == 0)
                put_be16(doc, into, 0, 1 + pick(static_cast<uint32_t>(blocks - into)));
        }
        return doc;
    }
};

TEST(Shortcuts, ClaimsBetweenCandidatesOverSharedRegionsGiveTheSameAnswer)
{
    int compared = 0, with_stories = 0;
    for (int version : {3, 4}) {
        region_maker maker{std::mt19937(0), version};
        for (int i = 0; i < 1500; i++) {
            uint32_t seed = document_seed(911, version, i);
            maker.random.seed(seed);
            scan_result plain;
            ASSERT_TRUE(same_both_ways(maker.make(), version, seed, &plain));
            compared++;
            with_stories += plain.stories.size() > 1;
        }
    }
    EXPECT_GT(with_stories, compared / 4);
}
