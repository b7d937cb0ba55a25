// SPDX-License-Identifier: MIT
// The structured documents: one chain of one-block and multi-block
// segments over the back of the document, ending past the image's end, at
// its end, in a loop or on a claimed block; headers in the front blocks
// entering it at chosen segments, so at every phase, each with one long
// list whose length is aimed at a boundary (the floor of the shortcuts, an
// entry index that ends a chunk, a bit-set word or a region, a link, the
// first failing entry, the last entry the stream gives) and whose text
// length is what the entries there add up to. Headers with short lists
// that pass claim the segments they enter before later headers read them.
#include "structured_docs.h"

#include <algorithm>
#include <random>
#include <vector>

#include "hostile_docs.h"

namespace {

const int32_t text_block = 3;  // holds the text every text entry names

enum long_kind { long_text, long_char, long_para };

// What a header reads before its long list starts, and what it reads
// after: the layout the generator aims with.
struct header_plan {
    int32_t block;
    long_kind kind;
    int32_t text_entries;  // in the header block, before a run list
    int32_t entries;       // of the long list
    int32_t text_length;
    bool exact;                 // the text length is the long list's sum
    byte_vector filler;         // the long list's first entries, in the header block
    std::vector<segment> hops;  // one-block segments between the header and the chain
    int32_t hop_first;          // the first of the two blocks its hops may take
    bool to_the_end;            // a route whose entries end on the image's last byte, if one does
    int32_t target;             // the segment of the chain the header enters
};

struct stream_cursor {
    int64_t position;
    int32_t left;
};

// One entry of a long list as the stream gives it, ignoring claims.
struct sim_entry {
    int64_t position;  // of its first byte
    bool whole;        // all its bytes in one segment
    int32_t first;
    int32_t count;
    bool passes;
};

struct maker {
    std::mt19937 random;
    int version = 4;
    int32_t e = 8;
    int32_t blocks = 0;
    test_doc doc;
    std::vector<segment> chain;
    std::vector<header_plan> headers;
    std::vector<int32_t> header_blocks;
    // Blocks holding a story that passes alone and claims only its own
    // block, which the chain's text entries name.
    std::vector<int32_t> small_stories;
    std::string shape;

    uint32_t pick(uint32_t n) { return n == 0 ? 0 : std::uniform_int_distribution<uint32_t>(0, n - 1)(random); }
    bool chance(uint32_t in) { return pick(in) == 0; }
    int32_t size() const { return static_cast<int32_t>(doc.bytes.size()); }

    uint32_t be32_at(int64_t p) const
    {
        const unsigned char *b = doc.bytes.data() + p;
        return uint32_t{b[0]} << 24 | uint32_t{b[1]} << 16 | uint32_t{b[2]} << 8 | b[3];
    }
    int32_t be16_at(int64_t p) const
    {
        const unsigned char *b = doc.bytes.data() + p;
        return static_cast<int16_t>(static_cast<uint16_t>(b[0] << 8 | b[1]));
    }

    // The stream reader's way over a link, without the block map.
    bool follow(stream_cursor &c) const
    {
        if (c.position + 4 > size())
            return false;
        int32_t n = static_cast<int32_t>(be32_at(c.position));
        if (n == 0)
            return false;
        int32_t b = n > 0 ? n - 1 : ~n;
        if (b >= blocks)
            return false;
        if (n > 0) {
            c = stream_cursor{int64_t{b} * 256, 252};
            return true;
        }
        int32_t length = be16_at(int64_t{b} * 256);
        if (length <= 0)
            return false;
        c = stream_cursor{int64_t{b} * 256 + 2, length * 256 - 6};
        return true;
    }

    bool next_byte(stream_cursor &c, int64_t &at) const
    {
        if (c.left == 0 && !follow(c))
            return false;
        if (c.position >= size())
            return false;
        at = c.position++;
        c.left--;
        return true;
    }

    // n bytes on, a segment's stretch at a time.
    bool skip(stream_cursor &c, int64_t n) const
    {
        while (n > 0) {
            if (c.left == 0 && !follow(c))
                return false;
            int64_t k = std::min<int64_t>({n, c.left, int64_t{size()} - c.position});
            if (k <= 0)
                return false;
            c.position += k;
            c.left -= static_cast<int32_t>(k);
            n -= k;
        }
        return true;
    }

    // Calls f on each entry of kind from the cursor on, up to `most` or
    // until the stream fails.
    template <typename F> void each_entry(stream_cursor c, bool text, int64_t most, F &&f) const
    {
        unsigned char bytes[8];
        for (int64_t i = 0; i < most; i++) {
            sim_entry s{c.position, true, 0, 0, false};
            if (c.left >= e && c.position + e <= size()) {
                std::copy_n(doc.bytes.data() + c.position, e, bytes);
                c.position += e;
                c.left -= e;
            } else {
                int64_t at = 0;
                for (int32_t k = 0; k < e; k++) {
                    if (!next_byte(c, at))
                        return;
                    if (k == 0)
                        s.position = at;
                    else if (at != s.position + k)
                        s.whole = false;
                    bytes[k] = doc.bytes[static_cast<size_t>(at)];
                }
            }
            auto b32 = [&](int o) {
                return static_cast<int32_t>(uint32_t{bytes[o]} << 24 | uint32_t{bytes[o + 1]} << 16 |
                                            uint32_t{bytes[o + 2]} << 8 | bytes[o + 3]);
            };
            auto b16 = [&](int o) { return static_cast<int32_t>(static_cast<int16_t>(bytes[o] << 8 | bytes[o + 1])); };
            if (text) {
                s.first = b32(0);
                s.count = version == 3 ? b16(4) : b32(4);
                s.passes = s.first >= 1 && s.first <= blocks && s.count >= 1 && s.count <= 256;
            } else {
                s.first = version == 3 ? b16(0) : b32(0);
                s.count = version == 3 ? b32(2) : b32(4);
                s.passes = s.count >= 0;
            }
            f(s);
        }
    }

    std::vector<sim_entry> read_entries(stream_cursor c, bool text, int64_t most) const
    {
        std::vector<sim_entry> out;
        out.reserve(static_cast<size_t>(std::min<int64_t>(most, int64_t{size()} / e + 64)));
        each_entry(c, text, most, [&](const sim_entry &x) { out.push_back(x); });
        return out;
    }

    // ---- the document's size and chain

    int32_t choose_blocks()
    {
        // 128 blocks in version 4 and 96 in version 3 hold 4096 entries of each phase.
        int32_t region_blocks = version == 3 ? 96 : 128;
        const int32_t near[] = {0, 0, 0, 0, 0, 0, 1, -1, 2, -2};
        int32_t delta = near[pick(10)];
        uint32_t choice = pick(100);
        if (choice < 55) {
            shape += "region-sized ";
            return region_blocks * static_cast<int32_t>(1 + pick(choice < 40 ? 2 : 4)) + delta;
        }
        if (choice < 57) {
            // 262144 entries of a phase: the top word of the failure bit set.
            shape += "bit-set-top-sized ";
            return region_blocks * 64 + delta;
        }
        if (choice < 67) {
            // 64 and 4096 entries of a phase: one word, one word of words.
            shape += "word-sized ";
            int32_t word_blocks = version == 3 ? 3 : 2;  // 96 or 64 entries' worth, near a word
            return word_blocks * static_cast<int32_t>(8 + pick(24)) + delta;
        }
        shape += "any-size ";
        return 24 + static_cast<int32_t>(pick(400));
    }

    void lay_chain(int32_t from)
    {
        chain.clear();
        int32_t b = from;
        uint32_t style = pick(4);  // 0: one-block only, 1: multi-block only, else mixed
        while (b < blocks) {
            int32_t left = blocks - b;
            bool multi = style == 1 || (style != 0 && chance(2));
            int32_t length = 0;
            if (multi) {
                const int32_t lengths[] = {1, 1, 2, 3, 4, 8, 16, 33, 64};
                length = std::min(lengths[pick(9)], left);
                if (chance(6))
                    length = left;  // one long segment to the end
            }
            chain.push_back(multi ? multi_at(b, length) : single_at(b));
            b += multi ? length : 1;
        }
        // A chain order other than the blocks' own, but for the last segment.
        if (chance(4) && chain.size() > 2)
            std::shuffle(chain.begin(), chain.end() - 1, random);
    }

    // The chain's last segment: running past the image's end, as long as a
    // segment may be; ending on it; looping back; a zero link; or a link
    // to a header block that a story claims.
    int32_t end_chain()
    {
        segment &last = chain.back();
        uint32_t choice = pick(100);
        if (choice < 50) {
            int32_t left = blocks - last.first;
            int32_t over = chance(3)   ? 1
                           : chance(2) ? 1 + static_cast<int32_t>(pick(4))
                                       : static_cast<int32_t>(pick(30000));
            last.length = std::min(left + over, 32767);
            shape += "past-end ";
            return 0;
        }
        if (choice < 65) {
            shape += "ending-on-the-end ";
            return 0;
        }
        if (choice < 85) {
            shape += "looping ";
            return link_to(chain[pick(static_cast<uint32_t>(chain.size()))]);
        }
        if (choice < 93 || header_blocks.empty()) {
            shape += "zero-link ";
            return 0;
        }
        shape += "into-a-header ";
        return header_blocks[pick(static_cast<uint32_t>(header_blocks.size()))] + 1;
    }

    // ---- the chain's entries

    bool text_content = false;
    uint32_t naming_odds = 128;  // one chain text entry in this many names a small story
    uint32_t zero_odds = 16;

    // An entry of the chain (in_chain) or of a header's own block or hops;
    // only the chain's name the small stories, so that a list reaches the
    // chain before it meets one.
    void put_entry(field_writer &w, bool text, bool failing, bool in_chain = false)
    {
        if (text) {
            int32_t named = text_block + 1;
            if (in_chain && !small_stories.empty() && chance(naming_odds))
                named = small_stories[pick(static_cast<uint32_t>(small_stories.size()))] + 1;
            else if (!header_blocks.empty() && chance(64))
                named = header_blocks[pick(static_cast<uint32_t>(header_blocks.size()))] + 1;
            else if (chance(128))
                named = chain[pick(static_cast<uint32_t>(chain.size()))].first + 1;
            uint32_t count = chance(4) ? 1 + pick(8) : 1;
            if (failing && chance(2))
                named = 0;
            else if (failing)
                count = 0;
            w.be32(static_cast<uint32_t>(named));
            version == 3 ? w.be16(count) : w.be32(count);
            return;
        }
        uint32_t id = chance(4) ? pick(4) : 0;
        if (chance(300))
            id = 0xFFFFFFFFu;  // a negative count when read out of step
        uint32_t count = chance(zero_odds) ? 1 + pick(3) : 0;
        if (chance(2000))
            count = 200 + pick(3000);
        if (failing)
            count = 0xFFFFFFFFu;
        version == 3 ? w.be16(id) : w.be32(id);
        w.be32(count);
    }

    // Image positions of the chain's data bytes, one lap, in stream order.
    std::vector<int64_t> chain_bytes(int32_t final_link)
    {
        std::vector<int64_t> out;
        for (size_t i = 0; i < chain.size(); i++) {
            const segment &s = chain[i];
            int64_t start = int64_t{s.first} * 256 + (s.length == 0 ? 0 : 2);
            int64_t data = segment_data(s);
            for (int64_t k = 0; k < data && start + k < size(); k++)
                out.push_back(start + k);
            if (s.length != 0)
                put_be16(doc, s.first, 0, static_cast<uint32_t>(s.length));
            int32_t next = i + 1 < chain.size() ? link_to(chain[i + 1]) : final_link;
            int64_t link = start + data;
            if (link + 4 <= size())
                put_be32(doc, static_cast<int32_t>(link / 256), static_cast<int32_t>(link % 256),
                         static_cast<uint32_t>(next));
        }
        return out;
    }

    // The chain's entries, with failing ones where their index in their
    // phase ends or starts a chunk, a bit-set word or a region.
    void fill_chain(const std::vector<int64_t> &bytes)
    {
        text_content = chance(3);
        naming_odds = chance(2) ? 64 : 1024;
        zero_odds = chance(2) ? 64 : 4;
        int64_t entries = static_cast<int64_t>(bytes.size()) / e;
        std::vector<bool> failing(static_cast<size_t>(entries + 1), false);
        uint32_t failures = pick(4);
        const int64_t strides[] = {32, 64, 4096, 262144};
        for (uint32_t f = 0; f < failures && entries > 0; f++) {
            int64_t stride = strides[pick(4)];
            int64_t start = pick(static_cast<uint32_t>(entries));
            for (int64_t i = start; i < entries; i++) {
                int64_t j = bytes[static_cast<size_t>(i * e)] / e;
                int64_t m = j % stride;
                if (m == 0 || m == stride - 1 || (chance(4) && (m == 1 || m == stride - 2))) {
                    failing[static_cast<size_t>(i)] = true;
                    break;
                }
            }
        }
        field_writer w;
        for (int64_t i = 0; static_cast<int64_t>(w.bytes.size()) < static_cast<int64_t>(bytes.size()); i++) {
            bool text = text_content;
            put_entry(w, text, i < entries && failing[static_cast<size_t>(i)], true);
        }
        for (size_t k = 0; k < bytes.size(); k++)
            doc.bytes[static_cast<size_t>(bytes[k])] = w.bytes[k];
    }

    // ---- headers

    // Bytes before the long list starts, in the header's own stream.
    int32_t prefix_bytes(const header_plan &h) const
    {
        if (h.kind == long_text)
            return 8;
        if (h.kind == long_char)
            return 12 + h.text_entries * e;
        return 16 + h.text_entries * e + e;
    }

    void write_header(header_plan &h)
    {
        if (h.filler.empty()) {
            field_writer f;
            while (f.bytes.size() < 252)
                put_entry(f, h.kind == long_text, false);
            h.filler = f.bytes;
        }
        field_writer w;
        int32_t t = h.text_length;
        w.be32(static_cast<uint32_t>(t));
        auto text_list = [&](int32_t n) {
            for (int32_t i = 0; i < n; i++) {
                // n entries adding up to t, each 1 to 256, where t allows it.
                int32_t share = t / n + (i < t % n ? 1 : 0);
                share = std::clamp(share, 1, 256);
                w.be32(static_cast<uint32_t>(text_block + 1));
                version == 3 ? w.be16(static_cast<uint32_t>(share)) : w.be32(static_cast<uint32_t>(share));
            }
        };
        if (h.kind == long_text) {
            w.be32(static_cast<uint32_t>(h.entries * e));
        } else {
            w.be32(static_cast<uint32_t>(h.text_entries * e));
            text_list(h.text_entries);
            if (h.kind == long_para) {
                w.be32(static_cast<uint32_t>(e));
                version == 3 ? w.be16(1) : w.be32(1);
                w.be32(static_cast<uint32_t>(t));
            }
            w.be32(static_cast<uint32_t>(h.entries * e));
        }
        // The rest of the block starts the long list.
        for (size_t i = 0; w.bytes.size() < 252; i++)
            w.bytes.push_back(h.filler[i]);
        put_bytes(doc, h.block, 0, w.bytes);
        set_link(doc, h.block, link_to(h.hops.empty() ? chain[static_cast<size_t>(h.target)] : h.hops[0]));
    }

    // What follows a long text or character list: the lists after it, of
    // one run each, written through the stream where the long list ends.
    void write_tail(const header_plan &h, stream_cursor c)
    {
        if (h.kind == long_para)
            return;
        field_writer w;
        if (h.kind == long_text) {
            w.be32(static_cast<uint32_t>(e));
            version == 3 ? w.be16(1) : w.be32(1);
            w.be32(static_cast<uint32_t>(h.text_length));
        }
        w.be32(static_cast<uint32_t>(e));
        version == 3 ? w.be16(2) : w.be32(2);
        w.be32(static_cast<uint32_t>(h.text_length));
        for (unsigned char byte : w.bytes) {
            int64_t at = 0;
            if (!next_byte(c, at))
                return;
            if (at / 256 == h.block)
                return;  // never over the header's own fields
            doc.bytes[static_cast<size_t>(at)] = byte;
        }
    }

    std::vector<sim_entry> simulate(const header_plan &h, int64_t most) const
    {
        stream_cursor c{int64_t{h.block} * 256, 252};
        if (!skip(c, prefix_bytes(h)))
            return {};
        return read_entries(c, h.kind == long_text, most);
    }

    // A list length on a boundary of what the header reads.
    int32_t aim(const std::vector<sim_entry> &s, int64_t most)
    {
        int64_t readable = static_cast<int64_t>(s.size());
        int64_t first_failure = -1;
        for (int64_t i = 0; i < readable && first_failure < 0; i++)
            if (!s[static_cast<size_t>(i)].passes)
                first_failure = i;
        int64_t near = static_cast<int64_t>(pick(5)) - 2;
        std::vector<int64_t> choices;
        uint32_t choice = pick(100);
        if (choice < 35 && readable < most) {
            choices.push_back(readable + (chance(2) ? 0 : near));  // the stream's last entry
        } else if (choice < 48 && first_failure >= 0) {
            choices.push_back(first_failure + (chance(2) ? 0 : near) + 1);
        } else if (choice < 56) {
            const int64_t floors[] = {48, 64, 47, 49, 63, 65, 0, 1, 2, 46, 50};
            choices.push_back(floors[pick(11)]);
        } else if (choice < 80) {
            // The entry whose index in its phase ends on a multiple of a stride.
            const int64_t strides[] = {32, 64, 4096, 4096, 262144};
            int64_t stride = strides[pick(5)];
            int64_t shift = chance(2) ? 0 : near;
            for (int64_t i = 0; i < readable; i++) {
                const sim_entry &x = s[static_cast<size_t>(i)];
                if (x.whole && (x.position / e + 1 + shift) % stride == 0)
                    choices.push_back(i + 1);
            }
        } else if (choice < 90) {
            // Lists ending on, before and after an entry across a link.
            for (int64_t i = 0; i < readable; i++)
                if (!s[static_cast<size_t>(i)].whole)
                    choices.push_back(i + 1 + (chance(2) ? 0 : near));
        }
        if (choices.empty())
            choices.push_back(
                static_cast<int64_t>(pick(static_cast<uint32_t>(std::min<int64_t>(readable + 3, 1 << 20)))));
        int64_t n = choices[pick(static_cast<uint32_t>(choices.size()))];
        return static_cast<int32_t>(std::clamp<int64_t>(n, 0, 1 << 24));
    }

    int64_t sum_of(const std::vector<sim_entry> &s, int32_t n) const
    {
        int64_t sum = 0;
        for (int32_t i = 0; i < n && i < static_cast<int32_t>(s.size()); i++)
            sum += s[static_cast<size_t>(i)].count;
        return sum;
    }

    // How far a header's reading is followed: past a few laps of a loop,
    // no further than the checking build reads.
    int64_t reading_limit() const { return std::min<int64_t>(int64_t{size()} / e + 1024, 300000); }

    // The sum of the first `entries` counts of the header's long list.
    int64_t list_sum(const header_plan &h) const
    {
        stream_cursor c{int64_t{h.block} * 256, 252};
        int64_t sum = 0;
        if (skip(c, prefix_bytes(h)))
            each_entry(c, h.kind == long_text, h.entries, [&](const sim_entry &x) { sum += x.count; });
        return sum;
    }

    void settle_text_length(header_plan &h) { settle_text_length(h, list_sum(h)); }

    void settle_text_length(header_plan &h, const std::vector<sim_entry> &s)
    {
        settle_text_length(h, sum_of(s, h.entries));
    }

    void settle_text_length(header_plan &h, int64_t sum)
    {
        if (!h.exact)
            sum += chance(2) ? 1 : -1;
        h.text_length = static_cast<int32_t>(std::clamp<int64_t>(sum, 1, INT32_MAX));
    }

    // A hop route after which the header's entries end on the image's last
    // byte, so at the index's last entry of phase 0, when there is one.
    std::vector<sim_entry> route_to_the_end(header_plan &h, int64_t most)
    {
        std::vector<std::vector<bool>> routes = hop_routes();
        std::shuffle(routes.begin(), routes.end(), random);
        std::vector<sim_entry> s;
        for (const std::vector<bool> &route : routes) {
            lay_hops(h, h.hop_first, route);
            write_header(h);
            s = simulate(h, most);
            if (!s.empty() && static_cast<int64_t>(s.size()) < most && s.back().whole &&
                s.back().position + e == size())
                break;
        }
        return s;
    }

    void plan_header(header_plan &h)
    {
        int64_t most = reading_limit();
        write_header(h);
        std::vector<sim_entry> s;
        if (h.to_the_end) {
            s = route_to_the_end(h, most);
            h.entries = static_cast<int32_t>(s.size()) - (chance(4) ? static_cast<int32_t>(pick(3)) : 0);
        } else {
            s = simulate(h, most);
            h.entries = aim(s, most);
        }
        settle_text_length(h, s);
        write_header(h);
        // A run list's header needs text entries enough for the length;
        // the list keeps ending where it was aimed.
        int32_t wanted = static_cast<int32_t>(std::clamp<int64_t>((int64_t{h.text_length} + 255) / 256, 1, 24));
        if (h.kind != long_text && wanted != h.text_entries) {
            h.entries = std::max(0, h.entries - (wanted - h.text_entries));
            h.text_entries = wanted;
            write_header(h);
            settle_text_length(h);
            write_header(h);
        }
    }

    void tail_of(const header_plan &h)
    {
        if (h.kind == long_para)
            return;
        stream_cursor c{int64_t{h.block} * 256, 252};
        int64_t skip_bytes = prefix_bytes(h) + int64_t{h.entries} * e;
        if (skip(c, skip_bytes))
            write_tail(h, c);
    }

    // Hops shift the phase at which a header enters the chain: in version 4
    // a one-block segment moves the entry grid by 4 bytes, a multi-block
    // segment of one block by 2; in version 3 the latter by 4.
    std::vector<std::vector<bool>> hop_routes() const
    {
        return version == 3 ? std::vector<std::vector<bool>>{{}, {true}, {true, true}, {false}}
                            : std::vector<std::vector<bool>>{{}, {true}, {false}, {true, false}, {false, true}};
    }

    void lay_hops(header_plan &h, int32_t first, const std::vector<bool> &route)
    {
        h.hops.clear();
        for (size_t k = 0; k < route.size(); k++)
            h.hops.push_back(route[k] ? multi_at(first + static_cast<int32_t>(k), 1)
                                      : single_at(first + static_cast<int32_t>(k)));
        for (size_t k = 0; k < h.hops.size(); k++) {
            const segment &hop = h.hops[k];
            field_writer w;
            while (static_cast<int32_t>(w.bytes.size()) < segment_data(hop))
                put_entry(w, h.kind == long_text, false);
            w.bytes.resize(static_cast<size_t>(segment_data(hop)));
            if (hop.length != 0)
                put_be16(doc, hop.first, 0, 1);
            put_bytes(doc, hop.first, hop.length != 0 ? 2 : 0, w.bytes);
            const segment &next = k + 1 < h.hops.size() ? h.hops[k + 1] : chain[static_cast<size_t>(h.target)];
            set_link(doc, hop.first, link_to(next));
        }
    }

    int32_t hop_base = 0;  // the first of two hop blocks for each header; 0: no room

    void make_headers(int32_t count)
    {
        headers.clear();
        for (int32_t i = 0; i < count; i++) {
            header_plan h{};
            h.block = header_blocks[static_cast<size_t>(i)];
            if (std::find(small_stories.begin(), small_stories.end(), h.block) != small_stories.end()) {
                put_bytes(doc, h.block, 0,
                          encode_header(version, simple_header(text_block + 1, 1 + static_cast<int32_t>(pick(40)))));
                continue;
            }
            uint32_t k = pick(10);
            h.kind = text_content ? (k < 6   ? long_text
                                     : k < 8 ? long_char
                                             : long_para)
                                  : (k < 2   ? long_text
                                     : k < 5 ? long_char
                                             : long_para);
            h.text_entries = 1 + static_cast<int32_t>(pick(3));
            h.exact = !chance(8);
            uint32_t where = pick(10);
            uint32_t segments = static_cast<uint32_t>(chain.size());
            h.target = where < 3   ? 0
                       : where < 5 ? static_cast<int32_t>(segments - 1 - pick(std::min(segments, 3u)))
                                   : static_cast<int32_t>(pick(segments));
            if (hop_base > 0) {
                h.hop_first = hop_base + 2 * i;
                std::vector<std::vector<bool>> routes = hop_routes();
                lay_hops(h, h.hop_first, routes[pick(static_cast<uint32_t>(routes.size()))]);
                h.to_the_end = chance(3);
            }
            headers.push_back(h);
        }
        for (header_plan &h : headers)
            plan_header(h);
        for (const header_plan &h : headers)
            tail_of(h);
        // The tails change what other lists read: settle the lengths again.
        bool tails = std::any_of(headers.begin(), headers.end(),
                                 [](const header_plan &h) { return h.kind != long_para; });
        for (int round = 0; round < (tails ? 1 : 0); round++) {
            for (header_plan &h : headers) {
                if (h.exact)
                    settle_text_length(h);
                write_header(h);
                tail_of(h);
            }
        }
    }

    // ---- the whole document

    structured_doc make(uint32_t seed)
    {
        random.seed(seed);
        version = chance(2) ? 3 : 4;
        e = version == 3 ? 6 : 8;
        shape = "v" + std::to_string(version) + " ";
        if (chance(40))
            return hostile();
        blocks = std::max(choose_blocks(), 16);
        doc = doc_of_blocks(blocks);
        std::string text;
        for (int i = 0; i < 256; i++)
            text.push_back(static_cast<char>('a' + (i * 7 + static_cast<int>(seed)) % 26));
        put_bytes(doc, text_block, 0, text);
        // Fewer headers in the largest documents, which every header reads whole.
        uint32_t most_headers = blocks > 2048 ? 5 : 15;
        int32_t count = 2 +
                        static_cast<int32_t>(pick(std::min<uint32_t>(most_headers, static_cast<uint32_t>(blocks / 4))));
        header_blocks.clear();
        for (int32_t i = 0; i < count; i++)
            header_blocks.push_back(4 + i);
        small_stories.clear();
        if (chance(2))
            for (int32_t i = 1; i < count; i++)
                if (chance(3))
                    small_stories.push_back(4 + i);
        hop_base = blocks >= 4 + 3 * count + 8 && !chance(4) ? 4 + count : 0;
        lay_chain(4 + count + (hop_base > 0 ? 2 * count : 0));
        int32_t final_link = end_chain();
        fill_chain(chain_bytes(final_link));
        make_headers(count);
        shape += std::to_string(blocks) + " blocks, " + std::to_string(count) + " headers, " +
                 std::to_string(chain.size()) + " segments";
        return structured_doc{std::move(doc), version, shape};
    }

    // A hostile family at a size whose entry count is a whole number of
    // regions, or one or two blocks either side.
    structured_doc hostile()
    {
        const std::vector<hostile_family> &families = hostile_families();
        int32_t region_blocks = version == 3 ? 96 : 128;
        int32_t n = region_blocks * static_cast<int32_t>(1 + pick(2)) + static_cast<int32_t>(pick(5)) - 2;
        uint32_t saved = hostile_list_limit;
        hostile_list_limit = 64 * 1024;
        // Not the families whose main chain is rejected before any scan.
        const hostile_family *family = nullptr;
        hostile_doc h{};
        do {
            family = &families[pick(static_cast<uint32_t>(families.size()))];
            h = family->make(version, n);
        } while (h.stories < 0);
        const hostile_family &f = *family;
        hostile_list_limit = saved;
        return structured_doc{std::move(h.doc), version,
                              shape + "hostile " + f.name + " " + std::to_string(n) + " blocks"};
    }
};

}  // namespace

structured_doc make_structured_doc(uint32_t seed)
{
    maker m;
    return m.make(seed);
}
