// SPDX-License-Identifier: MIT
// The story table's growth and ids, and the recognition of story headers.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "doc_builder.h"
#include "format/block_claims.h"
#include "format/main_chain.h"
#include "reference_scan.h"
#include "scan/scan.h"
#include "stories/storage_internal.h"
#include "test_state.h"

namespace {

// Enough stories for the table to grow several times, each with its own
// text and ids: every one must come out as it went in, and a story begun
// after a growth must start empty.
TEST(StoryTable, KeepsWhatItHoldsAcrossGrowth)
{
    test_doc doc = doc_of_blocks(1);
    use_document(doc, 4);
    const int32_t stories = 1000;
    for (int32_t i = 0; i < stories; i++) {
        story *s = new_story(test_run().storage);
        ASSERT_EQ(s->count, 0) << "story " << i;
        EXPECT_EQ(s->spans, nullptr);
        EXPECT_EQ(s->kept, nullptr);
        const unsigned char text[] = {static_cast<unsigned char>('a' + i % 26), 'b',
                                      static_cast<unsigned char>('A' + i / 26 % 26)};
        append_copied_chars(test_run().storage, s, text, 3);
        tag_chars(test_run().storage, s, 1, 1, i, char_format_ids);
    }
    ASSERT_EQ(test_run().storage.table.count, stories);
    for (int32_t i = 0; i < stories; i++) {
        SCOPED_TRACE(i);
        const story &s = test_run().storage.table.rows[i];
        ASSERT_EQ(s.count, 3);
        EXPECT_EQ(story_char_at(test_run().storage, s, 0).code, 'a' + i % 26);
        EXPECT_EQ(story_char_at(test_run().storage, s, 2).code, 'A' + i / 26 % 26);
        EXPECT_EQ(story_char_at(test_run().storage, s, 0).char_format, 0);
        EXPECT_EQ(story_char_at(test_run().storage, s, 1).char_format, i);
        EXPECT_EQ(story_char_at(test_run().storage, s, 2).char_format, 0);
    }
}

TEST(StoryTable, AppendAfterTaggingGivesZerosAndKeepsTheIds)
{
    test_doc doc = doc_of_blocks(1);
    use_document(doc, 4);
    story *s = new_story(test_run().storage);
    unsigned char first[200];
    for (int i = 0; i < 200; i++)
        first[i] = static_cast<unsigned char>(i);
    append_copied_chars(test_run().storage, s, first, 200);
    tag_chars(test_run().storage, s, 0, 1, 9, char_format_ids);
    tag_chars(test_run().storage, s, 0, 200, -3, para_format_ids);
    const unsigned char more[] = {0x00, 0xFF, 0x0D};
    append_copied_chars(test_run().storage, s, more, 3);
    ASSERT_EQ(s->count, 203);
    EXPECT_EQ(story_char_at(test_run().storage, *s, 0).char_format, 9);
    EXPECT_EQ(story_char_at(test_run().storage, *s, 199).para_format, -3);
    EXPECT_EQ(story_char_at(test_run().storage, *s, 199).code, 199);
    for (int i = 200; i < 203; i++) {
        story_char c = story_char_at(test_run().storage, *s, i);
        EXPECT_EQ(c.code, more[i - 200]);
        EXPECT_EQ(c.char_format, 0);
        EXPECT_EQ(c.para_format, 0);
    }
}

// One tagging call of a sequence: characters from, count of them, id.
struct tag_call {
    int32_t from;
    int32_t count;
    int32_t id;
};

struct tagging_case {
    const char *what;
    std::vector<tag_call> calls;
};

// A sequence of runs of one character each, with ids that alternate.
std::vector<tag_call> one_character_runs(int32_t n)
{
    std::vector<tag_call> calls;
    for (int32_t i = 0; i < n; i++)
        calls.push_back({i, 1, i % 2 == 0 ? 5 : -6});
    return calls;
}

// Every way of setting ids reads back as setting them one character at a
// time would: runs in order, the gaps and the out-of-order writes that
// runs cannot hold, and characters never appended left out. Then one more
// append, which must give ids 0 and keep the rest through the growth; and
// the same once the story is finished.
TEST(StoryTable, IdsReadBackAsIfSetOneByOne)
{
    const int32_t length = 1000;
    const std::vector<tagging_case> cases = {
        {"no run at all", {}},
        {"one run over everything", {{0, length, 7}}},
        {"runs in order, a zero-count one among them", {{0, 10, 1}, {10, 0, 9}, {10, 300, 2}, {310, 690, 3}}},
        {"runs that stop early leave 0 beyond them", {{0, 10, 1}, {10, 20, 2}}},
        {"runs with the same id run on", {{0, 10, 4}, {10, 10, 4}, {20, 10, 4}, {30, 5, 8}}},
        {"a gap between runs", {{0, 10, 1}, {50, 10, 2}}},
        {"a first run that starts later", {{100, 10, INT32_MIN}}},
        {"a run past the characters appended", {{990, 100, 3}}},
        {"a run that starts past them", {{0, 10, 1}, {length, 5, 2}, {length + 7, 5, 2}}},
        {"a run over the start of the last", {{0, 100, 1}, {50, 100, 2}}},
        {"runs out of order", {{500, 100, 1}, {0, 100, 2}, {550, 10, 3}}},
        {"more runs than ids one per character would cost", one_character_runs(length)},
    };
    for (const auto &c : cases) {
        for (format_kind kind : {char_format_ids, para_format_ids}) {
            SCOPED_TRACE(std::string(c.what) + (kind == char_format_ids ? ", character ids" : ", paragraph ids"));
            test_doc doc = doc_of_blocks(1);
            use_document(doc, 4);
            story *s = new_story(test_run().storage);
            unsigned char text[250];
            for (int i = 0; i < 250; i++)
                text[i] = static_cast<unsigned char>(i * 7);
            for (int i = 0; i < length / 250; i++)
                append_copied_chars(test_run().storage, s, text, 250);
            std::vector<int32_t> want(length, 0);
            for (const tag_call &t : c.calls) {
                tag_chars(test_run().storage, s, t.from, t.count, t.id, kind);
                for (int32_t i = t.from; i < t.from + t.count && i < length; i++)
                    want[static_cast<size_t>(i)] = t.id;
            }
            append_copied_chars(test_run().storage, s, text, 250);
            want.resize(length + 250, 0);
            ASSERT_EQ(s->count, length + 250);
            std::vector<int32_t> got;
            for (int32_t i = 0; i < s->count; i++) {
                story_char ch = story_char_at(test_run().storage, *s, i);
                ASSERT_EQ(ch.code, text[i % 250]);
                ASSERT_EQ(kind == char_format_ids ? ch.para_format : ch.char_format, 0);
                got.push_back(kind == char_format_ids ? ch.char_format : ch.para_format);
            }
            EXPECT_EQ(got, want);
            ASSERT_NE(new_story(test_run().storage), nullptr);
            got.clear();
            for (int32_t i = 0; i < length + 250; i++) {
                story_char ch = story_char_at(test_run().storage, test_run().storage.table.rows[0], i);
                got.push_back(kind == char_format_ids ? ch.char_format : ch.para_format);
            }
            EXPECT_EQ(got, want) << "once the story is finished";
        }
    }
}

// A finished story keeps its record, its spans and kept bytes, and its ids
// in the form that takes the least room: none beside the record when each
// kind has one id throughout, otherwise a part for each kind (a whole id
// in 4 bytes, 4 + 8 bytes a run, or an id per character in 1, 2 or 4
// bytes by the largest, each part a multiple of 4). The storage counts
// just that once the next story begins, and ids read back the same before
// and after, and after later stories.
TEST(StoryTable, FinishedStoryKeepsItsIdsInTheLeastRoom)
{
    struct room_case {
        const char *what;
        int32_t length;
        std::vector<tag_call> chars;
        std::vector<tag_call> paras;
        int64_t coded;
    };
    auto one_each = [](int32_t n, int32_t first, int32_t step) {
        std::vector<tag_call> calls;
        for (int32_t i = 0; i < n; i++)
            calls.push_back({i, 1, first + i * step});
        return calls;
    };
    auto out_of_order_after = [](std::vector<tag_call> calls) {
        calls.push_back({5, 10, -1});
        return calls;
    };
    const std::vector<room_case> cases = {
        {"no runs", 40, {}, {}, 0},
        {"one run of each kind", 40, {{0, 40, 7}}, {{0, 40, 2}}, 0},
        {"runs of one id that continue one another", 40, {{0, 10, 7}, {10, 30, 7}}, {}, 0},
        {"a run of id 0 and no other", 40, {{0, 10, 0}}, {}, 0},
        {"12 one-character runs of 12 ids", 12, one_each(12, 1, 1), {{0, 12, 2}}, 12 + 4},
        {"ids from -128 to 127 take a byte", 13, one_each(13, -128, 21), {{0, 13, 2}}, 16 + 4},
        {"an id of 128 takes two bytes", 12, one_each(12, 128, -1), {}, 24 + 4},
        {"an id below -32768 takes four", 12, one_each(12, -32769, 1), {}, 48 + 4},
        {"INT32_MIN and INT32_MAX", 2, {{0, 1, INT32_MIN}, {1, 1, INT32_MAX}}, {}, 8 + 4},
        {"long runs are kept as runs", 1000, {{0, 500, 1}, {500, 500, 2}}, {}, 4 + 16 + 4},
        {"runs that stop early keep no run of id 0", 1000, {{0, 10, 5}, {10, 10, 0}}, {}, 4 + 8 + 4},
        {"a gap is a run of id 0", 1000, {{0, 10, 5}, {300, 10, 6}}, {}, 4 + 24 + 4},
        {"both kinds coded, the first part padded", 5, one_each(5, 1, 1), one_each(5, 300, 1), 8 + 12},
        {"runs out of order", 12, {{6, 6, 3}, {0, 8, 4}}, {{0, 12, 1}, {3, 1, 9}}, 12 + 12},
        {"out of order after runs gave way to ids one per character",
         600,
         out_of_order_after(one_each(600, 0, 1)),
         {{10, 5, 70000}},
         1200 + 4 + 16},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        test_doc doc = doc_of_blocks(1);
        use_document(doc, 4);
        story_storage &st = test_run().storage;
        story *s = new_story(st);
        std::vector<unsigned char> text(static_cast<size_t>(c.length));
        for (size_t i = 0; i < text.size(); i++)
            text[i] = static_cast<unsigned char>(i * 5);
        for (int32_t at = 0; at < c.length; at += 250)
            append_copied_chars(st, s, text.data() + at, std::min(250, c.length - at));
        int64_t text_bytes = st.reserved;
        std::vector<int32_t> want_chars(text.size(), 0);
        std::vector<int32_t> want_paras(text.size(), 0);
        auto tag_all = [&](const std::vector<tag_call> &calls, format_kind kind, std::vector<int32_t> &want) {
            for (const tag_call &t : calls) {
                ASSERT_TRUE(tag_chars(st, s, t.from, t.count, t.id, kind));
                std::fill(want.begin() + t.from, want.begin() + std::min(t.from + t.count, c.length), t.id);
            }
        };
        tag_all(c.chars, char_format_ids, want_chars);
        tag_all(c.paras, para_format_ids, want_paras);
        auto read_back = [&](const story &done) {
            for (int32_t i = 0; i < c.length; i++) {
                story_char ch = story_char_at(st, done, i);
                ASSERT_EQ(ch.code, text[static_cast<size_t>(i)]) << i;
                ASSERT_EQ(ch.char_format, want_chars[static_cast<size_t>(i)]) << i;
                ASSERT_EQ(ch.para_format, want_paras[static_cast<size_t>(i)]) << i;
            }
        };
        read_back(*s);
        int64_t work = 0;
        for (const id_work &w : st.work)
            work += int64_t{w.run_room} * 8 + int64_t{w.each_room} * 4;
        ASSERT_NE(new_story(st), nullptr);
        EXPECT_EQ(st.reserved, text_bytes + work + c.coded);
        read_back(st.table.rows[0]);
        append_copied_chars(st, &st.table.rows[1], text.data(), 1);
        tag_chars(st, &st.table.rows[1], 0, 1, 77, char_format_ids);
        ASSERT_NE(new_story(st), nullptr);
        read_back(st.table.rows[0]);
        EXPECT_EQ(story_char_at(st, st.table.rows[1], 0).char_format, 77);
    }
}

// A long story's work lists are let go once they pass 64 KiB: its runs
// when they give way to ids one per character, those when it is finished.
// The storage then counts its text, its coded ids and the small lists
// alone, and the next story starts afresh.
TEST(StoryTable, LongStoryLetsGoOfItsWorkLists)
{
    test_doc doc = doc_of_blocks(1);
    use_document(doc, 4);
    story_storage &st = test_run().storage;
    story *s = new_story(st);
    const unsigned char text[250] = {};
    const int32_t length = 100000;
    for (int32_t at = 0; at < length; at += 250)
        append_copied_chars(st, s, text, 250);
    int64_t text_bytes = st.reserved;
    for (const tag_call &t : one_character_runs(length))
        ASSERT_TRUE(tag_chars(st, s, t.from, t.count, t.id, char_format_ids));
    ASSERT_TRUE(tag_chars(st, s, 0, length, 3, para_format_ids));
    EXPECT_TRUE(st.work[char_format_ids].one_each);
    EXPECT_EQ(st.work[char_format_ids].runs, nullptr);
    ASSERT_NE(new_story(st), nullptr);
    EXPECT_EQ(st.work[char_format_ids].each, nullptr);
    EXPECT_EQ(st.reserved, text_bytes + st.work[para_format_ids].run_room * 8 + length + 4);
    for (int32_t i = 0; i < length; i += 997)
        EXPECT_EQ(story_char_at(st, st.table.rows[0], i).char_format, i % 2 == 0 ? 5 : -6) << i;
    story *next = &st.table.rows[1];
    append_copied_chars(st, next, text, 3);
    tag_chars(st, next, 1, 1, 8, char_format_ids);
    EXPECT_EQ(story_char_at(st, *next, 1).char_format, 8);
    EXPECT_EQ(story_char_at(st, *next, 2).char_format, 0);
}

// Stories of 12 characters kept in one span, with 12 one-character runs of
// 12 ids and one paragraph run, cost at most 64 bytes each beside their
// characters and span, in the table and the storage together.
TEST(StoryTable, RunStoriesCostAtMost64BytesBesideTheirText)
{
    test_doc doc = doc_of_blocks(1);
    use_document(doc, 4);
    story_storage &st = test_run().storage;
    const unsigned char text[12] = {'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i', 'j', 'k', 'l'};
    const int32_t stories = 10000;
    for (int32_t k = 0; k < stories; k++) {
        story *s = new_story(st);
        ASSERT_NE(s, nullptr);
        append_copied_chars(st, s, text, 12);
        for (int32_t i = 0; i < 12; i++)
            tag_chars(st, s, i, 1, i + 1, char_format_ids);
        tag_chars(st, s, 0, 12, 2, para_format_ids);
    }
    new_story(st);
    int64_t arena = st.arena.used;
    for (size_t i = 0; i < st.old_chunk_count; i++)
        arena += st.old_chunks[i].size;
    int64_t total = arena + int64_t{st.table.capacity} * int64_t{sizeof(story)};
    EXPECT_LE(total - int64_t{stories} * (12 + 8), int64_t{stories} * 64);
    for (int32_t i = 0; i < 12; i++)
        EXPECT_EQ(story_char_at(st, st.table.rows[stories - 1], i).char_format, i + 1);
}

// One text entry: the block it names (from 0) and its byte count.
struct named_text {
    int32_t block;
    int32_t count;
};

// The spans hold what copying every entry's bytes would: read back through
// story_char_at and span_bytes alike, with the spans each case expects,
// and never more than a byte a character plus 8.
TEST(StoryTable, SpansGiveWhatCopiesWould)
{
    struct span_case {
        const char *what;
        std::vector<named_text> entries;
        int32_t spans;
        int32_t kept;
    };
    const std::vector<span_case> cases = {
        {"one reference", {{5, 200}}, 1, 0},
        {"the shortest reference and the longest copy", {{5, 16}, {6, 15}}, 2, 15},
        {"copies run on in one span", {{5, 1}, {6, 15}, {7, 3}}, 1, 19},
        {"references that continue one another merge", {{5, 256}, {6, 256}, {7, 40}}, 1, 0},
        {"a short entry that continues a reference joins it", {{5, 256}, {6, 3}}, 1, 0},
        {"a reference that does not continue the last", {{5, 100}, {6, 256}, {5, 256}}, 3, 0},
        {"copies and references taking turns", {{5, 1}, {6, 16}, {7, 15}, {9, 16}, {9, 1}}, 5, 17},
        {"the same block named again and again", {{5, 256}, {5, 256}, {5, 256}}, 3, 0},
        {"the image's last block", {{9, 256}, {9, 7}}, 2, 7},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        test_doc doc = doc_of_blocks(10);
        for (int32_t b = 0; b < 10; b++) {
            std::string text(256, ' ');
            for (int32_t i = 0; i < 256; i++)
                text[static_cast<size_t>(i)] = static_cast<char>(b * 31 + i * 7);
            put_bytes(doc, b, 0, text);
        }
        use_document(doc, 4);
        story *s = new_story(test_run().storage);
        std::string want;
        for (const named_text &e : c.entries) {
            append_image_chars(test_run().storage, s, int64_t{e.block} * 256, e.count);
            want.append(reinterpret_cast<const char *>(doc.bytes.data()) + e.block * 256, static_cast<size_t>(e.count));
        }
        ASSERT_EQ(s->count, static_cast<int32_t>(want.size()));
        std::string by_char;
        for (int32_t i = 0; i < s->count; i++)
            by_char.push_back(static_cast<char>(story_char_at(test_run().storage, *s, i).code));
        std::string by_span;
        for (int32_t k = 0; k < s->span_count; k++) {
            int32_t length = 0;
            const unsigned char *bytes = span_bytes(test_run().storage, *s, k, length);
            by_span.append(reinterpret_cast<const char *>(bytes), static_cast<size_t>(length));
        }
        EXPECT_EQ(by_char, want);
        EXPECT_EQ(by_span, want);
        EXPECT_EQ(s->span_count, c.spans);
        int32_t kept = test_run().storage.room.kept_count;
        EXPECT_EQ(kept, c.kept);
        EXPECT_LE(int64_t{s->span_count} * 8 + kept, int64_t{s->count} + 8);
    }
}

TEST(StoryTable, GrowthPastTheLimitIsAFailedResize)
{
    test_doc doc = doc_of_blocks(1);
    use_document(doc, 4);
    test_run().storage.limit = 1000;
    story *s = new_story(test_run().storage);
    const unsigned char text[256] = {};
    for (int i = 0; i < 3; i++)
        append_copied_chars(test_run().storage, s, text, 256);
    EXPECT_FALSE(append_copied_chars(test_run().storage, s, text, 256));
    EXPECT_TRUE(test_run().storage.failed);
    EXPECT_FALSE(append_copied_chars(test_run().storage, s, text, 1)) << "a failed storage fails from then on";
}

// 256 characters copied take 264 bytes: the bytes and one span. Runs of
// one character each take 8 bytes a run, their room doubling from 8, until
// 256 runs would take more than an id per character of the characters and
// 128 more (4 x 384 = 1,536 bytes): at 128 runs (1,024 bytes, kept for the
// next story) they give way to those. The one paragraph run takes the
// room of 8 (64 bytes). Finishing the story codes the character ids in a
// byte each, and the paragraph id whole: 260 bytes more.
TEST(StoryTable, IdsCountAgainstTheLimit)
{
    struct limit_case {
        int64_t limit;
        bool tagged;
        bool finished;
    };
    for (limit_case c : {limit_case{264 + 1024 + 1536 + 64 + 260, true, true},
                         {264 + 1024 + 1536 + 64 + 259, true, false},
                         {264 + 1024 + 1536 - 1, false, false},
                         {264 + 1024 - 1, false, false}}) {
        SCOPED_TRACE(c.limit);
        test_doc doc = doc_of_blocks(1);
        use_document(doc, 4);
        story_storage &st = test_run().storage;
        st.limit = c.limit;
        story *s = new_story(st);
        const unsigned char text[256] = {};
        append_copied_chars(st, s, text, 256);
        auto tag_all = [s, &st] {
            for (const tag_call &t : one_character_runs(256))
                if (!tag_chars(st, s, t.from, t.count, t.id, char_format_ids))
                    return false;
            return tag_chars(st, s, 0, 256, 3, para_format_ids);
        };
        EXPECT_EQ(tag_all(), c.tagged);
        EXPECT_EQ(new_story(st) != nullptr, c.finished);
        EXPECT_EQ(st.failed, !c.finished);
        if (c.tagged) {
            EXPECT_EQ(story_char_at(st, st.table.rows[0], 255).char_format, -6);
        }
    }
}

// What a scan recorded, in a form that compares easily.
struct found_story {
    std::string text;
    std::vector<int32_t> char_ids;
    std::vector<int32_t> para_ids;
    bool operator==(const found_story &) const = default;
};

std::vector<found_story> scan(const test_doc &doc, int version)
{
    use_document(doc, version);
    walk_main_chain(test_reading());
    scan_stories(scan_of(test_run()));
    std::vector<found_story> found;
    for (int32_t i = 0; i < test_run().storage.table.count; i++) {
        const story &s = test_run().storage.table.rows[i];
        found_story f;
        for (int32_t j = 0; j < s.count; j++) {
            story_char c = story_char_at(test_run().storage, s, j);
            f.text.push_back(static_cast<char>(c.code));
            f.char_ids.push_back(c.char_format);
            f.para_ids.push_back(c.para_format);
        }
        found.push_back(f);
    }
    return found;
}

found_story uniform(const std::string &text, int32_t char_id, int32_t para_id)
{
    return found_story{text, std::vector<int32_t>(text.size(), char_id), std::vector<int32_t>(text.size(), para_id)};
}

// The worked example: five blocks, the header in block 3, "Hello" in block 4.
test_doc hello_doc(int version, const header_spec &h)
{
    test_doc doc = doc_of_blocks(5);
    put_bytes(doc, 3, 0, encode_header(version, h));
    put_bytes(doc, 4, 0, std::string("Hello"));
    return doc;
}

// The worked example's header as bytes, written out by hand rather than by
// encode_header, so that the reading is checked against the layout itself:
// text length 5; one text entry, block 5 with 5 bytes; one character run,
// id 7 over 5 characters; one paragraph run, id 2 over 5.
const byte_vector hello_header_v4 = {0, 0, 0, 5, 0, 0, 0, 8, 0, 0, 0, 5, 0, 0, 0, 5, 0, 0, 0, 8,
                                     0, 0, 0, 7, 0, 0, 0, 5, 0, 0, 0, 8, 0, 0, 0, 2, 0, 0, 0, 5};
const byte_vector hello_header_v3 = {0, 0, 0, 5, 0, 0, 0, 6, 0, 0, 0, 5, 0, 5, 0, 0, 0,
                                     6, 0, 7, 0, 0, 0, 5, 0, 0, 0, 6, 0, 2, 0, 0, 0, 5};

TEST(Recognition, WorkedExampleInBothVersions)
{
    for (int version : {3, 4}) {
        SCOPED_TRACE(version);
        test_doc doc = doc_of_blocks(5);
        put_bytes(doc, 3, 0, version == 4 ? hello_header_v4 : hello_header_v3);
        put_bytes(doc, 4, 0, std::string("Hello"));
        EXPECT_EQ(scan(doc, version), std::vector<found_story>{uniform("Hello", 7, 2)});
        std::vector<int> claimed;
        for (int32_t k = 0; k < 5; k++)
            claimed.push_back(block_claimed(test_reading().claims, k));
        EXPECT_EQ(claimed, (std::vector<int>{1, 1, 1, 1, 0}));
    }
}

struct header_case {
    const char *what;
    int version;
    std::function<void(header_spec &)> change;
    bool accepted;
};

TEST(Recognition, HeaderTestsDecideAcceptance)
{
    const std::vector<header_case> cases = {
        {"text length 0", 4, [](header_spec &h) { h.text_length = 0; }, false},
        {"negative text length", 4, [](header_spec &h) { h.text_length = INT32_MIN; }, false},
        {"text list size 12, version 4", 4, [](header_spec &h) { h.text_list_size = 12; }, false},
        {"text list size 0", 3, [](header_spec &h) { h.text_list_size = 0; }, false},
        {"text list size negative", 4, [](header_spec &h) { h.text_list_size = 0xFFFFFFF8; }, false},
        {"text list size 12 is two entries in version 3", 3,
         [](header_spec &h) {
             h.text_blocks = {{5, 2}, {5, 3}};
         },
         true},
        {"block number 0", 4, [](header_spec &h) { h.text_blocks[0].first = 0; }, false},
        {"block number past the block count", 4, [](header_spec &h) { h.text_blocks[0].first = 6; }, false},
        {"block number negative", 3, [](header_spec &h) { h.text_blocks[0].first = -1; }, false},
        {"block 0 is claimed", 4, [](header_spec &h) { h.text_blocks[0].first = 1; }, false},
        {"a main-chain block is claimed", 4, [](header_spec &h) { h.text_blocks[0].first = 3; }, false},
        {"byte count 0", 4, [](header_spec &h) { h.text_blocks[0].second = 0; }, false},
        {"byte counts above the text length", 4,
         [](header_spec &h) {
             h.text_blocks = {{5, 3}, {5, 3}};
         },
         false},
        {"byte counts below the text length", 4,
         [](header_spec &h) {
             h.text_blocks = {{5, 4}};
         },
         false},
        {"negative 16-bit byte count", 3, [](header_spec &h) { h.text_blocks[0].second = 0x8000; }, false},
        {"16-bit byte count FF FF", 3, [](header_spec &h) { h.text_blocks[0].second = 0xFFFF; }, false},
        {"character run list of size 0", 4,
         [](header_spec &h) {
             h.char_list_size = 0;
             h.char_runs = {};
         },
         false},
        {"character run list of 7 bytes", 4,
         [](header_spec &h) {
             h.char_list_size = 7;
             h.char_runs = {};
         },
         false},
        {"paragraph run list of 5 bytes, version 3", 3,
         [](header_spec &h) {
             h.para_list_size = 5;
             h.para_runs = {};
         },
         false},
        {"negative run list size", 4, [](header_spec &h) { h.char_list_size = 0xFFFFFFF8; }, false},
        {"runs that add up to less", 4,
         [](header_spec &h) {
             h.char_runs = {{7, 4}};
         },
         false},
        {"runs that add up to more", 3,
         [](header_spec &h) {
             h.para_runs = {{2, 3}, {2, 3}};
         },
         false},
        {"a negative character count", 4,
         [](header_spec &h) {
             h.char_runs = {{7, -1}, {7, 6}};
         },
         false},
        {"a zero-count run tags nothing", 4,
         [](header_spec &h) {
             h.char_runs = {{9, 0}, {7, 5}};
         },
         true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        header_spec h = simple_header(5, 5);
        c.change(h);
        EXPECT_EQ(scan(hello_doc(c.version, h), c.version).size(), c.accepted ? 1u : 0u);
    }
}

TEST(Recognition, ByteCountsUpTo256)
{
    for (int version : {3, 4}) {
        SCOPED_TRACE(version);
        test_doc doc = hello_doc(version, simple_header(5, 256));
        EXPECT_EQ(scan(doc, version).at(0).text.size(), 256u);
        doc = hello_doc(version, simple_header(5, 257));
        EXPECT_TRUE(scan(doc, version).empty());
    }
}

TEST(Recognition, RunListLeftoverBytesAreNotSkipped)
{
    // Version 4, character run list of 12 bytes: one run, and the paragraph
    // list size is read from the four bytes straight after it.
    header_spec h = simple_header(5, 5);
    h.char_list_size = 12;
    EXPECT_EQ(scan(hello_doc(4, h), 4), std::vector<found_story>{uniform("Hello", 7, 2)});
    // Version 3 ids are 16-bit and signed.
    h = simple_header(5, 5);
    h.char_runs = {{0xFFFE, 2}, {4, 3}};
    found_story want = uniform("Hello", 4, 2);
    want.char_ids[0] = want.char_ids[1] = -2;
    EXPECT_EQ(scan(hello_doc(3, h), 3), std::vector<found_story>{want});
}

TEST(Recognition, TextBlockNamedTwiceAndByTwoHeaders)
{
    test_doc doc = doc_of_blocks(7);
    header_spec twice;
    twice.text_length = 7;
    twice.text_blocks = {{7, 4}, {7, 3}};
    twice.char_runs = {{1, 4}, {2, 3}};
    twice.para_runs = {{3, 7}};
    put_bytes(doc, 3, 0, encode_header(4, twice));
    put_bytes(doc, 4, 0, encode_header(4, simple_header(7, 2)));
    put_bytes(doc, 6, 0, std::string("Bonjour"));
    found_story first{"BonjBon", {1, 1, 1, 1, 2, 2, 2}, std::vector<int32_t>(7, 3)};
    EXPECT_EQ(scan(doc, 4), (std::vector<found_story>{first, uniform("Bo", 7, 2)}));
}

TEST(Recognition, TextEntryNamingTheCandidateLeavesAnEmptyStory)
{
    test_doc doc = hello_doc(4, simple_header(4, 5));
    EXPECT_EQ(scan(doc, 4), std::vector<found_story>{found_story{}});
}

// A header of 61 entries and runs in all: 4 + 4 + 59 * 8 + 4 + 8 + 4 + 8 = 504 bytes.
header_spec long_header(int32_t text_block)
{
    header_spec h;
    h.text_length = 59;
    for (int i = 0; i < 59; i++)
        h.text_blocks.push_back({text_block, 1});
    h.char_runs = {{5, 59}};
    h.para_runs = {{6, 59}};
    return h;
}

TEST(Recognition, HeaderAcrossTwoOneBlockSegments)
{
    byte_vector header = encode_header(4, long_header(8));
    ASSERT_EQ(header.size(), 504u);
    for (int32_t final_link : {0, 1, 99, -1}) {
        SCOPED_TRACE(final_link);
        test_doc doc = doc_of_blocks(8);
        write_stream(doc, {single_at(3), single_at(5)}, header, final_link);
        put_bytes(doc, 7, 0, std::string("x"));
        EXPECT_EQ(scan(doc, 4), std::vector<found_story>{uniform(std::string(59, 'x'), 5, 6)});
        EXPECT_TRUE(block_claimed(test_reading().claims, 3) && block_claimed(test_reading().claims, 5));
        EXPECT_FALSE(block_claimed(test_reading().claims, 4) || block_claimed(test_reading().claims, 6) ||
                     block_claimed(test_reading().claims, 7));
    }
}

TEST(Recognition, HeaderAcrossAMultiBlockSegment)
{
    header_spec h = long_header(9);
    for (int i = 0; i < 40; i++)
        h.text_blocks.push_back({9, 1});
    h.text_length = h.char_runs[0].second = h.para_runs[0].second = 99;
    for (int version : {3, 4}) {
        SCOPED_TRACE(version);
        test_doc doc = doc_of_blocks(9);
        write_stream(doc, {single_at(3), multi_at(5, 3)}, encode_header(version, h));
        put_bytes(doc, 8, 0, std::string("y"));
        EXPECT_EQ(scan(doc, version), std::vector<found_story>{uniform(std::string(99, 'y'), 5, 6)});
        EXPECT_TRUE(block_claimed(test_reading().claims, 3) && block_claimed(test_reading().claims, 5));
        EXPECT_FALSE(block_claimed(test_reading().claims, 4) || block_claimed(test_reading().claims, 6) ||
                     block_claimed(test_reading().claims, 7));
    }
}

TEST(Recognition, HeaderLoopingBackToItsBlockKeepsItsFirstEntries)
{
    // Block 3 links to block 5 and block 5 back to block 3: 504 bytes a
    // lap, so the second lap reads block 3 at the same phase as the first.
    // Lap one: T = 8, one text entry (5, 8), one character run (7, 8), and
    // a paragraph list of 60 runs, all of count 0 until the second lap
    // reads the words T and B of block 3 again as the run (8, 8).
    field_writer w;
    w.be32(8).be32(8).be32(5).be32(8);
    w.be32(8).be32(7).be32(8);
    w.be32(480);
    test_doc doc = doc_of_blocks(5);
    doc.bytes.resize(6 * 256);
    write_stream(doc, {single_at(3), single_at(5)}, w.bytes, 4);
    put_bytes(doc, 4, 0, std::string("z"));
    std::string text = std::string("z") + std::string(7, '\0');
    // The dry run passes; the recording pass stops at the link back to block 3.
    EXPECT_EQ(scan(doc, 4), std::vector<found_story>{uniform(text, 7, 0)});
    EXPECT_TRUE(block_claimed(test_reading().claims, 3) && block_claimed(test_reading().claims, 5));
}

TEST(Recognition, LaterHeaderCannotEnterAnEarlierStorysBlocks)
{
    test_doc doc = doc_of_blocks(9);
    byte_vector header = encode_header(4, long_header(9));
    write_stream(doc, {single_at(3), single_at(5)}, header);
    // Block 4 begins a header whose chain leads into block 5, claimed by
    // the story of block 3 before block 4 is tried.
    write_stream(doc, {single_at(4), single_at(5)}, byte_vector(header.begin(), header.begin() + 252));
    put_bytes(doc, 8, 0, std::string("w"));
    EXPECT_EQ(scan(doc, 4).size(), 1u);
    EXPECT_FALSE(block_claimed(test_reading().claims, 4));
}

// Where a segment end may cut a list: right after an entry, between its
// two fields, or two bytes into a four-byte field (the block number of a
// text entry, the count of a run).
enum cut_place { cut_after_entry = 0, cut_between_fields = 1, cut_inside_field = 2 };

// The lists of a header with n_text text entries and n_runs runs of each
// kind: where each list's first entry starts in the header's stream.
struct header_layout {
    int64_t list_start[3];
    int32_t entries[3];
};

header_layout layout_of(int version, int32_t n_text, int32_t n_runs)
{
    int64_t eb = version == 3 ? 6 : 8;
    header_layout l{};
    l.list_start[0] = 8;
    l.list_start[1] = 8 + n_text * eb + 4;
    l.list_start[2] = l.list_start[1] + n_runs * eb + 4;
    l.entries[0] = n_text;
    l.entries[1] = n_runs;
    l.entries[2] = n_runs;
    return l;
}

// Whether a segment starting at stream offset cut cuts list kind (0 text,
// 1 character runs, 2 paragraph runs) at place, inside the list: never
// after its last entry, which is the list's end rather than a cut in it.
bool cuts(int version, const header_layout &l, int kind, cut_place place, int64_t cut)
{
    int64_t eb = version == 3 ? 6 : 8;
    int64_t into = cut - l.list_start[kind];
    if (into <= 0 || into >= l.entries[kind] * eb)
        return false;
    int64_t first_width = kind == 0 || version == 4 ? 4 : 2;
    int64_t at = into % eb;
    if (place == cut_after_entry)
        return at == 0;
    if (place == cut_between_fields)
        return at == first_width;
    return at == (kind == 0 ? 2 : first_width + 2);
}

// A chain for the header: the candidate, then segments of the lengths
// given (0 for a one-block segment), then one-block segments to the end.
std::vector<segment> chain_of(const std::vector<int32_t> &lengths, int64_t header_bytes)
{
    std::vector<segment> chain{single_at(3)};
    int64_t carried = 252;
    int32_t next = 4;
    for (size_t i = 0; carried < header_bytes; i++) {
        int32_t length = i < lengths.size() ? lengths[i] : 0;
        segment seg = length == 0 ? single_at(next) : multi_at(next, length);
        chain.push_back(seg);
        carried += segment_data(seg);
        next += std::max(length, 1);
    }
    return chain;
}

bool chain_cuts(int version, const header_layout &l, int kind, cut_place place, const std::vector<segment> &chain)
{
    int64_t cut = 0;
    for (size_t i = 0; i + 1 < chain.size(); i++) {
        cut += segment_data(chain[i]);
        if (cuts(version, l, kind, place, cut))
            return true;
    }
    return false;
}

// The first text entry count from 48 and the first lengths of the segments
// after the candidate whose chain cuts list kind at place.
bool find_cutting_chain(int version, int32_t n_runs, int kind, cut_place place, int32_t &n_text,
                        std::vector<segment> &chain)
{
    for (n_text = 48; n_text < 260; n_text++) {
        header_layout l = layout_of(version, n_text, n_runs);
        int64_t header_bytes = l.list_start[2] + n_runs * (version == 3 ? 6 : 8);
        for (int32_t code = 0; code < 5 * 5 * 5; code++) {
            std::vector<int32_t> lengths = {code % 5, code / 5 % 5, code / 25};
            chain = chain_of(lengths, header_bytes);
            if (chain_cuts(version, l, kind, place, chain))
                return true;
        }
    }
    return false;
}

// Segment ends that cut each of the three lists at each place a cut can
// fall, in both versions, with run lists at the shortcuts' floor and above
// it, so that the dry run's walks and the recording pass's steps over runs
// meet them. Text counts from 1 to 256 give spans copied and spans kept as
// references into the document, and whole blocks followed by the next one
// lengthen a span. Reading entry by entry, with the shortcuts and the
// reference reading all give the story that the entries name and the same
// claims, among them the first block of every segment the header enters.
TEST(Recognition, ListsCutBySegmentEndsAtEveryPlace)
{
    const char *places[] = {"after an entry", "between the fields", "inside a field"};
    const char *lists[] = {"text", "character runs", "paragraph runs"};
    for (int version : {3, 4}) {
        for (int32_t n_runs : {shortcut_floor, shortcut_floor + 16}) {
            for (int kind = 0; kind < 3; kind++) {
                for (cut_place place : {cut_after_entry, cut_between_fields, cut_inside_field}) {
                    SCOPED_TRACE(testing::Message() << "version " << version << ", " << n_runs << " runs, "
                                                    << lists[kind] << " cut " << places[place]);
                    int32_t n_text = 0;
                    std::vector<segment> chain;
                    ASSERT_TRUE(find_cutting_chain(version, n_runs, kind, place, n_text, chain));
                    const segment &last = chain.back();
                    const int32_t first_text = last.first + std::max(last.length, 1);
                    test_doc doc = doc_of_blocks(first_text + 8);
                    for (int32_t j = 0; j < 8; j++) {
                        // The first byte makes a negative text length, so a text block is no header.
                        for (int32_t i = 0; i < 256; i++)
                            doc.bytes[static_cast<size_t>((first_text + j) * 256 + i)] = static_cast<unsigned char>(
                                i == 0 ? 0x80 + j : j * 31 + i * 7);
                    }
                    header_spec h;
                    std::string text;
                    for (int32_t i = 0; i < n_text; i++) {
                        int32_t j = i % 8;
                        int32_t count = i % 4 == 0 ? 256 : i % 4 == 1 ? 16 + i % 50 : 1 + i % 15;
                        h.text_blocks.push_back({first_text + j + 1, count});
                        text.append(
                            reinterpret_cast<const char *>(&doc.bytes[static_cast<size_t>((first_text + j) * 256)]),
                            static_cast<size_t>(count));
                    }
                    h.text_length = static_cast<int32_t>(text.size());
                    std::vector<int32_t> char_ids, para_ids;
                    for (int32_t k = 0; k < n_runs; k++) {
                        auto chars_so_far = static_cast<int32_t>(char_ids.size());
                        auto paras_so_far = static_cast<int32_t>(para_ids.size());
                        int32_t chars = k + 1 < n_runs ? (k % 3 == 0 ? 0 : h.text_length / n_runs)
                                                       : h.text_length - chars_so_far;
                        int32_t paras = k + 1 < n_runs ? k % 5 : h.text_length - paras_so_far;
                        h.char_runs.push_back({10 + k, chars});
                        h.para_runs.push_back({-50 - k, paras});
                        char_ids.insert(char_ids.end(), static_cast<size_t>(chars), 10 + k);
                        para_ids.insert(para_ids.end(), static_cast<size_t>(paras), -50 - k);
                    }
                    std::vector<int32_t> want;
                    for (size_t i = 0; i < text.size(); i++)
                        want.insert(want.end(), {static_cast<unsigned char>(text[i]), char_ids[i], para_ids[i]});
                    byte_vector header = encode_header(version, h);
                    write_stream(doc, chain, header);

                    scan_result plain = scan_with(doc, version, 0);
                    scan_result fast = scan_with(doc, version, 1);
                    EXPECT_EQ(plain.stories, std::vector<std::vector<int32_t>>{want});
                    EXPECT_TRUE(plain == fast);
                    EXPECT_TRUE(scan_of_reference(reference_of(doc, version)) == plain);
                    for (const segment &seg : chain)
                        EXPECT_EQ(plain.claims.at(static_cast<size_t>(seg.first)), 1)
                            << "segment at block " << seg.first;
                }
            }
        }
    }
}

}  // namespace
