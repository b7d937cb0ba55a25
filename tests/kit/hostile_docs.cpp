// SPDX-License-Identifier: MIT
// Generators of the hostile document families, each in version 3 or 4.
#include "hostile_docs.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <sys/wait.h>
#include <unistd.h>

namespace {

const int32_t text_block = 3;  // holds "x"; every header names it
const int32_t one_block_data = 252;
const int32_t multi_hop_data = 250;  // a multi-block segment of one block
// A segment length is a signed 16-bit field.
const int32_t longest_segment = 32767;
// Links to blocks below this one read as a count of 0 where the nested
// segments' entry grid lays a link across a count and the next id.
const int32_t small_link_blocks = 65534;

int32_t entry_size(int version)
{
    return version == 3 ? 6 : 8;
}

// The largest list size of whole entries: 2^31 - 8 bytes in version 4, 2^31 - 2 in version 3.
uint32_t longest_list(int version)
{
    uint32_t limit = std::min<uint32_t>(hostile_list_limit, INT32_MAX);
    return limit / static_cast<uint32_t>(entry_size(version)) * static_cast<uint32_t>(entry_size(version));
}

// The size of a list of that many entries, held at the largest a list can be.
uint32_t list_size_for(int version, int64_t entries)
{
    return static_cast<uint32_t>(std::min<int64_t>(entries * entry_size(version), longest_list(version)));
}

test_doc base(int32_t blocks)
{
    test_doc doc = doc_of_blocks(blocks);
    put_bytes(doc, text_block, 0, std::string("x"));
    return doc;
}

// A one-character story whose paragraph list is para_list_size bytes long:
// its runs are read from wherever the header's chain leads. With a closing
// run of one character it passes once its zero runs are used up.
byte_vector candidate_header(int version, uint32_t para_list_size, bool closing_run)
{
    header_spec h;
    h.text_length = 1;
    h.text_blocks = {{text_block + 1, 1}};
    h.char_runs = {{7, 1}};
    h.para_list_size = para_list_size;
    if (closing_run)
        h.para_runs = {{2, 1}};
    return encode_header(version, h);
}

// Where a candidate_header keeps its paragraph list size, and the bytes
// of its paragraph runs in its own block: 220 in version 4 (the link
// comes 4 bytes into an entry), 224 in version 3 (2 bytes into one).
int32_t para_size_offset(int version)
{
    return 12 + 2 * entry_size(version);
}
int32_t candidate_para_bytes(int version)
{
    return one_block_data - para_size_offset(version) - 4;
}

void put_candidate(test_doc &doc, int version, int32_t block, uint32_t para_list_size, int32_t link)
{
    put_bytes(doc, block, 0, candidate_header(version, para_list_size, false));
    set_link(doc, block, link);
}

// A story that fits in its block and passes: recording it claims that one
// block and starts a new claim epoch.
void put_small_story(test_doc &doc, int version, int32_t block)
{
    put_bytes(doc, block, 0, encode_header(version, simple_header(text_block + 1, 1)));
}

// Hop segments laid from block first on, each true a multi-block segment
// of one block (250 data bytes) and each false a one-block segment (252),
// the last linking to target. Returns the link that enters the first.
int32_t lay_hops(test_doc &doc, int32_t first, const std::vector<bool> &multi, int32_t target)
{
    int32_t link = target;
    for (size_t i = multi.size(); i-- > 0;) {
        int32_t b = first + static_cast<int32_t>(i);
        if (multi[i])
            put_be16(doc, b, 0, 1);
        set_link(doc, b, link);
        link = multi[i] ? -(b + 1) : b + 1;
    }
    return link;
}

int32_t hop_bytes(const std::vector<bool> &multi)
{
    int32_t bytes = 0;
    for (bool m : multi)
        bytes += m ? multi_hop_data : one_block_data;
    return bytes;
}

// Hop routes that bring a candidate's paragraph runs into a segment at
// each phase that a list can have there: all stream fields and segment
// data are an even number of bytes, so version 4 has four phases (a
// one-block hop moves the grid by 4, a multi-block one by 2) and version
// 3 three (by 0 and 4).
std::vector<std::vector<bool>> phase_routes(int version)
{
    if (version == 3)
        return {{}, {true}, {true, true}};
    return {{}, {false}, {true}, {false, true}};
}

// ---- the families of the first hostile benchmark, now in either version

// Each candidate links to a block of its own that links to itself.
hostile_doc self_loops(int version, int32_t blocks, bool passing)
{
    test_doc doc = base(blocks);
    int32_t candidates = 0;
    for (int32_t k = 4; k + 1 < blocks; k += 2) {
        put_bytes(doc, k, 0, candidate_header(version, longest_list(version), passing));
        set_link(doc, k, k + 2);
        set_link(doc, k + 1, k + 2);
        candidates++;
    }
    // A passing header's recording pass stops at its loop and keeps a partial story.
    return {std::move(doc), passing ? candidates : 0};
}

hostile_doc loop_failing(int version, int32_t blocks)
{
    return self_loops(version, blocks, false);
}
hostile_doc loop_passing(int version, int32_t blocks)
{
    return self_loops(version, blocks, true);
}

// Four candidates that enter one cycle through all the other blocks.
hostile_doc long_cycle(int version, int32_t blocks)
{
    test_doc doc = base(blocks);
    for (int32_t k = 4; k < 8; k++) {
        put_bytes(doc, k, 0, candidate_header(version, longest_list(version), false));
        set_link(doc, k, 9);
    }
    for (int32_t k = 8; k < blocks; k++)
        set_link(doc, k, k + 2 < blocks + 1 ? k + 2 : 9);
    set_link(doc, blocks - 1, 9);
    return {std::move(doc), 0};
}

// Half the blocks are candidates that all enter one chain through the
// other half, which ends with a zero link: every dry run reads it all.
hostile_doc late_failing(int version, int32_t blocks)
{
    test_doc doc = base(blocks);
    int32_t chain = blocks / 2;
    for (int32_t k = 4; k < chain; k++)
        put_candidate(doc, version, k, longest_list(version), chain + 1);
    for (int32_t k = chain; k + 1 < blocks; k++)
        set_link(doc, k, k + 2);
    return {std::move(doc), 0};
}

// As late_failing, but each paragraph list holds exactly the whole entries
// from the candidate to the chain's end, so that it ends where the chain
// does and fails on its sum: no dry run can stop before the end of its list.
hostile_doc late_exact(int version, int32_t blocks)
{
    hostile_doc h = late_failing(version, blocks);
    int32_t chain = blocks / 2;
    int64_t bytes = candidate_para_bytes(version) + int64_t{blocks - chain} * one_block_data;
    for (int32_t k = 4; k < chain; k++)
        put_be32(h.doc, k, para_size_offset(version), list_size_for(version, bytes / entry_size(version)));
    return h;
}

// ---- nested overlapping multi-block segments

// Segments S_j over one region, each inside the one before: S_j starts
// stride * j blocks into the region and ends as far before its end. S_j
// links to S_j+1 through a one-block hop (hops + 2j) and a multi-block hop
// of one block (hops + 2j + 1), which bring the entry grid back to where
// it was. Entered at the phase a candidate_header's own block leaves (4
// bytes into an entry in version 4, 2 in version 3), every inner length
// field lies in a run's id, and every inner link across the high half of a
// count and the next id, so that with hops below block 65534 each count
// the region yields is 0 and the stream is as long as all the segments
// together. Version 3 needs the stride 3 and a region of 2 mod 3 blocks
// for that, as its blocks are not whole entries.
struct nest {
    int32_t first;   // S_0's first block
    int32_t length;  // S_0's blocks
    int32_t stride;
    int32_t count;  // segments
    int32_t hops;   // the first of the 2 (count - 1) hop blocks
};

nest plan_nest(int version, int32_t first, int32_t room, int32_t wanted, int32_t hops)
{
    nest n{first, std::min(room, longest_segment), version == 3 ? 3 : 1, 1, hops};
    if (version == 3)
        n.length -= (n.length + 1) % 3;
    // The innermost segment keeps at least 2 * stride + 1 blocks, so that
    // no block is both a segment's first and another's last.
    int32_t most = std::max(1, (n.length - 1) / (2 * n.stride));
    most = std::min(most, (small_link_blocks - hops) / 2);
    n.count = std::clamp(wanted, 1, most);
    return n;
}

int32_t nest_blocks(const nest &n, int32_t j)
{
    return n.length - 2 * n.stride * j;
}

// Stream bytes from S_0's first data byte to S_j's last, hops included.
int64_t nest_bytes_through(const nest &n, int32_t j)
{
    int64_t segments = j + 1;
    int64_t data = segments * (int64_t{n.length} * 256 - 6) - int64_t{256} * n.stride * j * (j + 1);
    return data + int64_t{j} * (one_block_data + multi_hop_data);
}

void lay_nest(test_doc &doc, const nest &n, int32_t final_link)
{
    for (int32_t j = 0; j < n.count; j++) {
        int32_t start = n.first + n.stride * j;
        int32_t last = start + nest_blocks(n, j) - 1;
        put_be16(doc, start, 0, static_cast<uint32_t>(nest_blocks(n, j)));
        if (j + 1 == n.count) {
            set_link(doc, last, final_link);
            break;
        }
        int32_t hop = n.hops + 2 * j;
        set_link(doc, last, hop + 1);
        lay_hops(doc, hop, {false, true}, -(start + n.stride + 1));
    }
}

int32_t nest_entry(const nest &n)
{
    return -(n.first + 1);
}

// S_0 over the last half of the document (at most a segment's length),
// about blocks / 16 segments, hops from block 4 on.
nest half_document_nest(int version, int32_t blocks)
{
    int32_t room = blocks / 2;
    return plan_nest(version, blocks - room, room, std::max(2, blocks / 16), 4);
}

// The candidates' blocks after the hops, up to the region.
int32_t after_hops(const nest &n)
{
    return n.hops + 2 * (n.count - 1);
}

// Candidates over the nested stream, each list one entry short of the
// stream's end so that no count of passing entries cuts it short, each
// failing on what it still owes; a one-block story between every two
// candidates starts a new claim epoch before each of them.
hostile_doc claims_overlap(int version, int32_t blocks)
{
    test_doc doc = base(blocks);
    nest n = half_document_nest(version, blocks);
    lay_nest(doc, n, 0);
    int64_t entries = (candidate_para_bytes(version) + nest_bytes_through(n, n.count - 1)) / entry_size(version);
    int32_t stories = 0;
    for (int32_t b = after_hops(n); b < n.first; b += 2) {
        put_candidate(doc, version, b, list_size_for(version, entries - 1), nest_entry(n));
        if (b + 2 < n.first) {
            put_small_story(doc, version, b + 1);
            stories++;
        }
    }
    return {std::move(doc), stories};
}

// Candidates over the nested stream, no claims; candidate i's list ends
// one entry short of the end of segment i mod count, inside it.
hostile_doc nested_overlap(int version, int32_t blocks)
{
    test_doc doc = base(blocks);
    nest n = half_document_nest(version, blocks);
    lay_nest(doc, n, 0);
    int32_t i = 0;
    for (int32_t b = after_hops(n); b < n.first; b++, i++) {
        int64_t bytes = candidate_para_bytes(version) + nest_bytes_through(n, i % n.count);
        put_candidate(doc, version, b, list_size_for(version, bytes / entry_size(version) - 1), nest_entry(n));
    }
    return {std::move(doc), 0};
}

// One candidate that passes: its paragraph list runs through as many
// nested segments as a list of at most 2^31 bytes can, all zero-count
// runs, to a closing run in a block after the innermost segment. Its
// dry run may take shortcuts; its recording pass reads the whole stream.
hostile_doc recording_overlap(int version, int32_t blocks)
{
    test_doc doc = base(blocks);
    const int32_t closing = 4;
    const int32_t candidate = 5;
    const int32_t hops = 6;
    // Version 4 nests one segment per block of stride, so its hops take as
    // many blocks as its region; version 3 one per 3 and a third as many.
    int32_t area = blocks - hops;
    int32_t room = version == 3 ? area * 3 / 4 : area / 2;
    nest n = plan_nest(version, blocks - room, room, INT32_MAX, hops);
    n.count = std::min(n.count, (n.first - hops) / 2 + 1);
    // The innermost segment leaves the stream 6 (version 4) or 4 (version 3)
    // bytes into an entry; the closing block's first 2 bytes end it, and
    // the next entry is the closing run (id 2, count 1).
    int32_t e = entry_size(version);
    auto list_bytes = [&](int32_t count) {
        return candidate_para_bytes(version) + nest_bytes_through(n, count - 1) + 2 + e;
    };
    while (n.count > 1 && list_bytes(n.count) > longest_list(version))
        n.count--;
    lay_nest(doc, n, closing + 1);
    if (version == 3) {
        put_be16(doc, closing, 2, 2);
        put_be32(doc, closing, 4, 1);
    } else {
        put_be32(doc, closing, 2, 2);
        put_be32(doc, closing, 6, 1);
    }
    put_candidate(doc, version, candidate, static_cast<uint32_t>(list_bytes(n.count)), nest_entry(n));
    return {std::move(doc), 1};
}

// Nested multi-block segments S_i = [r + i, r + m - i) over the last half
// of the document, linked S_0 -> S_1 -> ... through two hop blocks each, so
// that every dry run reads the region about eight times over. The record
// phase is kept so that every inner length field falls on a run's id and
// every inner link on a count, which the text length (from a text list
// shared by all headers) absorbs; the last segment's zero link fails.
// Version 3 lays its eight segments out as a nest (above) instead.
hostile_doc overlapping(int version, int32_t blocks)
{
    test_doc doc = base(blocks);
    const int32_t nested = 8;
    const int32_t entries = blocks / 4;  // a text length of 64 per block outweighs the counts read
    int32_t e = entry_size(version);
    int32_t candidates = blocks / 16;
    int32_t list = 4 + candidates;
    int32_t list_length = (entries * e + 64) / 256 + 1;

    field_writer w;
    w.be32(static_cast<uint32_t>(entries) * 256).be32(static_cast<uint32_t>(entries * e));
    for (int32_t i = 0; i < entries; i++) {
        w.be32(text_block + 1);
        version == 3 ? w.be16(256) : w.be32(256);
    }
    w.be32(static_cast<uint32_t>(e));
    version == 3 ? w.be16(7) : w.be32(7);
    w.be32(static_cast<uint32_t>(entries) * 256);
    w.be32(longest_list(version));
    int32_t first_hop = list + list_length;
    int32_t after_list = first_hop + 1;  // the shared segment's link
    if (version == 3) {
        // Paragraph runs from here on; a multi-block hop moves the grid by
        // 4, so none, one or two of them bring it to the nest's phase.
        int64_t before = one_block_data + int64_t{list_length} * 256 - 6 - static_cast<int64_t>(w.bytes.size());
        std::vector<bool> phase_hops;
        while ((before + multi_hop_data * static_cast<int64_t>(phase_hops.size())) % 6 != 2)
            phase_hops.push_back(true);
        int32_t nest_hops = first_hop + static_cast<int32_t>(phase_hops.size());
        int32_t region = nest_hops + 2 * (nested - 1);
        nest n = plan_nest(version, region, blocks - region, nested, nest_hops);
        lay_nest(doc, n, 0);
        after_list = lay_hops(doc, first_hop, phase_hops, nest_entry(n));
    } else {
        int32_t hops = first_hop + 1;
        int32_t region = hops + 2 * nested;
        // S_0 is at most a segment's length; past 16 MiB the region's tail is unused.
        int32_t m = std::min(blocks - region, longest_segment);
        // The runs start on a whole entry; 252 bytes in the candidate, 2 mod 8
        // in the shared segment and 252 in a hop leave the stream two bytes
        // into an entry as it enters S_0.
        set_link(doc, first_hop, -(region + 1));
        for (int32_t i = 0; i < nested; i++) {
            int32_t start = region + i;
            int32_t length = m - 2 * i;
            put_be16(doc, start, 0, static_cast<uint32_t>(length));
            if (i + 1 == nested)
                break;
            // 2 + 2 (S_i's data) + 4 (one-block hop) + 2 (one-block multi hop) = 2 mod 8.
            int32_t hop_single = hops + 2 * i;
            int32_t hop_multi = hop_single + 1;
            put_be32(doc, start + length - 1, 252, static_cast<uint32_t>(hop_single + 1));
            set_link(doc, hop_single, -(hop_multi + 1));
            put_be16(doc, hop_multi, 0, 1);
            set_link(doc, hop_multi, -(start + 2));
        }
    }
    // The shared segment is written once; each candidate holds the same first 252 bytes.
    if (list == 4)
        return {std::move(doc), 0};
    write_stream(doc, {single_at(4), multi_at(list, list_length)}, w.bytes, after_list);
    size_t in_candidate = std::min(w.bytes.size(), static_cast<size_t>(one_block_data));
    byte_vector head(w.bytes.begin(), w.bytes.begin() + static_cast<long>(in_candidate));
    for (int32_t k = 5; k < list; k++) {
        put_bytes(doc, k, 0, head);
        set_link(doc, k, -(list + 1));
    }
    return {std::move(doc), 0};
}

// ---- claims between candidates, shared loops, a full memory

// Candidates at every other block of the first half, each a one-block
// story apart, over a chain X of one-block segments through the second
// half; X ends in a zero link, or closes on itself.
hostile_doc claims_over_chain(int version, int32_t blocks, bool loop)
{
    test_doc doc = base(blocks);
    int32_t half = blocks / 2;
    for (int32_t b = half; b + 1 < blocks; b++)
        set_link(doc, b, b + 2);
    set_link(doc, blocks - 1, loop ? half + 1 : 0);
    int64_t bytes = candidate_para_bytes(version) + int64_t{blocks - half} * one_block_data;
    uint32_t list = loop ? longest_list(version) : list_size_for(version, bytes / entry_size(version) - 1);
    int32_t stories = 0;
    for (int32_t b = 4; b < half; b += 2) {
        put_candidate(doc, version, b, list, half + 1);
        if (b + 2 < half) {
            put_small_story(doc, version, b + 1);
            stories++;
        }
    }
    return {std::move(doc), stories};
}

hostile_doc claims_chain(int version, int32_t blocks)
{
    return claims_over_chain(version, blocks, false);
}
hostile_doc claims_loop(int version, int32_t blocks)
{
    return claims_over_chain(version, blocks, true);
}

// Candidates through the first half, lists of the largest size, all
// entering one loop of one-block segments through the second half; with
// shifted, the loop's last block is a multi-block segment of one block.
hostile_doc shared_loop_of(int version, int32_t blocks, bool shifted)
{
    test_doc doc = base(blocks);
    int32_t half = blocks / 2;
    for (int32_t b = 4; b < half; b++)
        put_candidate(doc, version, b, longest_list(version), half + 1);
    for (int32_t b = half; b + 1 < blocks; b++)
        set_link(doc, b, b + 2);
    set_link(doc, blocks - 1, half + 1);
    if (shifted) {
        put_be16(doc, blocks - 1, 0, 1);
        set_link(doc, blocks - 2, -blocks);
    }
    return {std::move(doc), 0};
}

hostile_doc shared_loop(int version, int32_t blocks)
{
    return shared_loop_of(version, blocks, false);
}
hostile_doc shared_loop_shifted(int version, int32_t blocks)
{
    return shared_loop_of(version, blocks, true);
}

// A few walkers enter one long chain X of one-block segments, each at
// another phase, so that each segment of X is a new key for each of them;
// X is long enough (0.55 of the blocks in version 4, 0.72 in version 3,
// which has a phase fewer) that once the key memory's floor is passed
// (8 MiB) they make more keys than it holds. Then every other block up to
// X is a candidate that fails at X's end.
hostile_doc full_memory(int version, int32_t blocks)
{
    test_doc doc = base(blocks);
    int32_t chain = static_cast<int32_t>(int64_t{blocks} * (version == 3 ? 72 : 55) / 100);
    int32_t x = blocks - chain;
    for (int32_t b = x; b + 1 < blocks; b++)
        set_link(doc, b, b + 2);
    std::vector<std::vector<bool>> routes = phase_routes(version);
    int32_t walkers = static_cast<int32_t>(routes.size());
    int32_t hop = 4 + walkers;
    for (int32_t w = 0; w < walkers; w++) {
        int32_t link = lay_hops(doc, hop, routes[static_cast<size_t>(w)], x + 1);
        hop += static_cast<int32_t>(routes[static_cast<size_t>(w)].size());
        put_candidate(doc, version, 4 + w, longest_list(version), link);
    }
    for (int32_t b = hop; b < x; b++)
        put_candidate(doc, version, b, longest_list(version), x + 1);
    return {std::move(doc), 0};
}

// ---- built against per-segment memories of any kind

// One long multi-block segment Y of zero runs over the last half (at most
// a segment's length), entered through shared hop routes at every phase;
// candidate i's list ends at its own point inside Y and fails on what it
// owes. The last candidate's list ends on Y's last data byte, whose count
// is its closing run: it passes without Y's zero link being read.
hostile_doc phase_ends(int version, int32_t blocks)
{
    test_doc doc = base(blocks);
    int32_t e = entry_size(version);
    int32_t length = std::min(blocks / 2, longest_segment);
    int32_t y = blocks - length;
    int64_t y_data = int64_t{length} * 256 - 6;
    put_be16(doc, y, 0, static_cast<uint32_t>(length));
    std::vector<std::vector<bool>> routes = phase_routes(version);
    int32_t groups = static_cast<int32_t>(routes.size());
    std::vector<int32_t> entry_link;
    std::vector<int64_t> before;  // paragraph bytes ahead of Y
    int32_t hop = 4;
    int32_t exact = 0;  // the route whose entries end on Y's last byte
    for (int32_t g = 0; g < groups; g++) {
        entry_link.push_back(lay_hops(doc, hop, routes[static_cast<size_t>(g)], -(y + 1)));
        hop += static_cast<int32_t>(routes[static_cast<size_t>(g)].size());
        before.push_back(candidate_para_bytes(version) + hop_bytes(routes[static_cast<size_t>(g)]));
        if ((before[static_cast<size_t>(g)] + y_data) % e == 0)
            exact = g;
    }
    put_be32(doc, y + length - 1, 248, 1);
    int32_t candidates = y - hop;
    for (int32_t i = 0; i < candidates; i++) {
        bool last = i + 1 == candidates;
        int32_t g = last ? exact : i % groups;
        int64_t first = before[static_cast<size_t>(g)] / e + 1;       // the first entry wholly in Y
        int64_t all = (before[static_cast<size_t>(g)] + y_data) / e;  // through Y's last whole entry
        int64_t entries = last ? all : first + (all - first - 1) * (i + 1) / (candidates + 1);
        put_candidate(doc, version, hop + i, list_size_for(version, entries), entry_link[static_cast<size_t>(g)]);
    }
    return {std::move(doc), candidates > 0 ? 1 : 0};
}

// Text lists that run on from each candidate into one long multi-block
// segment Y of text entries (counts 1 to 256, block numbers of the text
// block or of the one-block stories between the candidates). The entry
// naming story t lies further from Y's end for each later t, so each
// recording pass moves the first failing entry of every later dry run to
// a new place inside Y; the first candidate reads all of Y and fails on
// what it owes.
hostile_doc text_claims(int version, int32_t blocks)
{
    test_doc doc = base(blocks);
    int32_t e = entry_size(version);
    int32_t length = std::min(blocks / 2, longest_segment);
    int32_t y = blocks - length;
    int64_t y_data = int64_t{length} * 256 - 6;
    // The candidate holds T, B, whole entries and the block number of one
    // more; Y starts with that entry's count.
    int32_t own = (one_block_data - 8) / e;
    int64_t in_y = (y_data - (e - 4)) / e;
    std::vector<int32_t> story_blocks;
    for (int32_t b = 5; b + 1 < y; b += 2)
        story_blocks.push_back(b);
    std::vector<int32_t> names(static_cast<size_t>(in_y), text_block + 1);
    int64_t stories = static_cast<int64_t>(story_blocks.size());
    for (int64_t t = 0; t < stories; t++)
        names[static_cast<size_t>(in_y - 1 - t * in_y / stories)] = story_blocks[static_cast<size_t>(t)] + 1;
    field_writer w;
    version == 3 ? w.be16(1) : w.be32(1);
    int64_t sum = own + 1;
    for (int64_t j = 0; j < in_y; j++) {
        uint32_t count = static_cast<uint32_t>(j % 256 + 1);
        w.be32(static_cast<uint32_t>(names[static_cast<size_t>(j)]));
        version == 3 ? w.be16(count) : w.be32(count);
        sum += count;
    }
    write_stream(doc, {multi_at(y, length)}, w.bytes, 0);
    field_writer head;
    head.be32(static_cast<uint32_t>(sum + 1)).be32(static_cast<uint32_t>((own + 1 + in_y) * e));
    for (int32_t j = 0; j < own; j++) {
        head.be32(text_block + 1);
        version == 3 ? head.be16(1) : head.be32(1);
    }
    head.be32(text_block + 1);
    for (int32_t b = 4; b < y; b += 2) {
        put_bytes(doc, b, 0, head.bytes);
        set_link(doc, b, -(y + 1));
    }
    for (int32_t s : story_blocks)
        put_small_story(doc, version, s);
    return {std::move(doc), static_cast<int32_t>(stories)};
}

// Candidates a one-block story apart, entering one chain X (one-block and
// one-block multi-block segments in turn, ending in a zero link) through
// shared hop routes, one phase after another; each list ends one entry
// short of X's end and fails on what it owes.
hostile_doc phase_chains(int version, int32_t blocks)
{
    test_doc doc = base(blocks);
    int32_t e = entry_size(version);
    int32_t x = blocks - blocks / 2;
    int64_t x_bytes = 0;
    for (int32_t b = x; b < blocks; b++) {
        bool multi = (b - x) % 2 == 1;
        if (multi)
            put_be16(doc, b, 0, 1);
        x_bytes += multi ? multi_hop_data : one_block_data;
        bool next_multi = (b + 1 - x) % 2 == 1;
        set_link(doc, b, b + 1 == blocks ? 0 : next_multi ? -(b + 2) : b + 2);
    }
    std::vector<std::vector<bool>> routes = phase_routes(version);
    int32_t groups = static_cast<int32_t>(routes.size());
    std::vector<int32_t> entry_link;
    std::vector<uint32_t> list;
    int32_t hop = 4;
    for (int32_t g = 0; g < groups; g++) {
        entry_link.push_back(lay_hops(doc, hop, routes[static_cast<size_t>(g)], x + 1));
        hop += static_cast<int32_t>(routes[static_cast<size_t>(g)].size());
        int64_t bytes = candidate_para_bytes(version) + hop_bytes(routes[static_cast<size_t>(g)]) + x_bytes;
        list.push_back(list_size_for(version, bytes / e - 1));
    }
    int32_t stories = 0;
    int32_t i = 0;
    for (int32_t b = hop; b < x; b += 2, i++) {
        size_t g = static_cast<size_t>(i % groups);
        put_candidate(doc, version, b, list[g], entry_link[g]);
        if (b + 2 < x) {
            put_small_story(doc, version, b + 1);
            stories++;
        }
    }
    return {std::move(doc), stories};
}

// Candidates whose character or paragraph run list size straddles the
// link into one long multi-block segment Y of zero runs: its first half
// comes from the candidate's own hop blocks, its second from Y's first
// data bytes, shared by all. The text entries and runs in front of it
// straddle the candidate's own links. Each list starts 2 bytes into Y and
// ends at its own multiple of 64 KiB (and 3 KiB) into Y, failing on what
// it owes. (T and B lie in the candidate's block, which never ends inside
// them.)
hostile_doc straddle(int version, int32_t blocks)
{
    test_doc doc = base(blocks);
    int32_t e = entry_size(version);
    int32_t length = std::min(blocks / 2, longest_segment);
    int32_t y = blocks - length;
    int64_t y_data = int64_t{length} * 256 - 6;
    const uint32_t low_half = 0x0C00;
    int64_t spread = std::max<int64_t>(1, (y_data - 2 - low_half) / 65536 + 1);
    // A size field straddles when it starts 2 bytes before the route's
    // end; pick the first route whose entries bring it there.
    const std::vector<std::vector<bool>> routes = {{true}, {false, true}, {true, true}};
    auto route_for = [&](int32_t fixed) -> const std::vector<bool> & {
        for (const std::vector<bool> &r : routes)
            if ((one_block_data + hop_bytes(r) - 2 - fixed) % e == 0)
                return r;
        return routes.front();
    };
    const std::vector<bool> &r_route = route_for(8);          // T, B, text entries, then R
    const std::vector<bool> &p_route = route_for(8 + e + 4);  // T, B, one entry, R, runs, then P
    int32_t i = 0;
    for (int32_t b = 4;; i++) {
        bool para = i % 2 == 0;
        const std::vector<bool> &route = para ? p_route : r_route;
        int32_t used = 1 + static_cast<int32_t>(route.size());
        if (b + used > y)
            break;
        int32_t fill = one_block_data + hop_bytes(route) - 2;
        uint32_t size = static_cast<uint32_t>(i / 2 % spread) << 16 | low_half;
        field_writer w;
        if (para) {
            int32_t runs = (fill - 8 - e - 4) / e;
            w.be32(1).be32(static_cast<uint32_t>(e)).be32(text_block + 1);
            version == 3 ? w.be16(1) : w.be32(1);
            w.be32(static_cast<uint32_t>(runs * e));
            version == 3 ? w.be16(7) : w.be32(7);
            w.be32(1);
            for (int32_t r = 1; r < runs; r++)
                version == 3 ? w.be16(0).be32(0) : w.be32(0).be32(0);
        } else {
            int32_t texts = (fill - 8) / e;
            w.be32(static_cast<uint32_t>(texts)).be32(static_cast<uint32_t>(texts * e));
            for (int32_t t = 0; t < texts; t++) {
                w.be32(text_block + 1);
                version == 3 ? w.be16(1) : w.be32(1);
            }
        }
        w.be32(size);
        std::vector<segment> chain = {single_at(b)};
        for (size_t h = 0; h < route.size(); h++)
            chain.push_back(route[h] ? multi_at(b + 1 + static_cast<int32_t>(h), 1)
                                     : single_at(b + 1 + static_cast<int32_t>(h)));
        chain.push_back(multi_at(y, length));
        write_stream(doc, chain, w.bytes, 0);
        b += used;
    }
    return {std::move(doc), 0};
}

// ---- shapes built against the forest of vertices

// Fills [from, to) of the image with the word 4, which reads as the text
// entry (block 3, 4 bytes) and as runs at every word boundary in version
// 4, and repeats the 6-byte text entry (block 3, 4 bytes) in version 3.
void fill_entries(test_doc &doc, int version, size_t from, size_t to)
{
    field_writer w;
    if (version == 3)
        w.be32(text_block + 1).be16(4);
    else
        w.be32(text_block + 1);
    for (size_t i = from; i < to; i++)
        doc.bytes[i] = w.bytes[(i - from) % w.bytes.size()];
}

// The two chains of the vertex floods, both filled with entries: one-block
// segments over [x1, x2) linked through positive links, one-block
// multi-block segments over [x2, end). From hop on, the hops that enter
// each chain through each phase route; hop ends past the last of them,
// and the links that enter the routes come back in order.
std::vector<int32_t> lay_two_chains(test_doc &doc, int version, int32_t x1, int32_t x2,
                                    const std::vector<std::vector<bool>> &routes, int32_t &hop)
{
    auto blocks = static_cast<int32_t>(doc.bytes.size() / 256);
    fill_entries(doc, version, static_cast<size_t>(x1) * 256, doc.bytes.size());
    for (int32_t b = x1; b < x2; b++)
        set_link(doc, b, b + 1 == x2 ? 0 : b + 2);
    for (int32_t b = x2; b < blocks; b++) {
        put_be16(doc, b, 0, 1);
        set_link(doc, b, b + 1 == blocks ? 0 : -(b + 2));
    }
    std::vector<int32_t> entry_link;
    for (int32_t chain : {x1, x2}) {
        for (const std::vector<bool> &route : routes) {
            entry_link.push_back(lay_hops(doc, hop, route, chain == x1 ? x1 + 1 : -(x2 + 1)));
            fill_entries(doc, version, static_cast<size_t>(hop) * 256, static_cast<size_t>(hop) * 256 + 252);
            hop += static_cast<int32_t>(route.size());
        }
    }
    return entry_link;
}

// Header i of a row laid in pairs over the chains: the even one a
// candidate whose list of the largest size enters its chain, the odd one
// a block of entries headed by a text length of INT32_MAX and a text list
// of the largest size, which read on into the same chain.
void put_header_of_pair(test_doc &doc, int version, int32_t b, int32_t i, const std::vector<int32_t> &entry_link)
{
    int32_t link = entry_link[static_cast<size_t>(i / 2) % entry_link.size()];
    if (i % 2 == 0) {
        put_candidate(doc, version, b, longest_list(version), link);
        return;
    }
    fill_entries(doc, version, static_cast<size_t>(b) * 256, static_cast<size_t>(b) * 256 + 252);
    field_writer w;
    w.be32(INT32_MAX).be32(longest_list(version));
    put_bytes(doc, b, 0, w.bytes);
    set_link(doc, b, link);
}

// As many vertices as walks can make: two chains of one-block segments
// over a quarter of the document each, one entered and linked through
// positive links, the other as multi-block segments of one block; every
// block holds entries that pass at some phases. Candidates, round-robin,
// take each chain through each phase route with a text list or a run list
// of the largest size, and fail at the chain's zero link.
hostile_doc vertex_flood(int version, int32_t blocks)
{
    test_doc doc = base(blocks);
    int32_t quarter = blocks / 4;
    int32_t x1 = blocks - 2 * quarter;
    int32_t x2 = blocks - quarter;
    int32_t hop = 4;
    std::vector<int32_t> entry_link = lay_two_chains(doc, version, x1, x2, phase_routes(version), hop);
    int32_t i = 0;
    for (int32_t b = hop; b < x1; b++, i++)
        put_header_of_pair(doc, version, b, i, entry_link);
    return {std::move(doc), 0};
}

// Text entries, one in four naming a block that becomes a story, in one
// long multi-block segment entered at N/64 nested starting points by the
// candidates before that story and after it: every claim-made failure
// lies under many vertices' slices at once.
hostile_doc name_flood(int version, int32_t blocks)
{
    test_doc doc = base(blocks);
    int32_t e = entry_size(version);
    int32_t starts = std::max(blocks / 64, 4);
    int32_t candidates = std::min(starts, (blocks / 4 - 8) / 2);
    int32_t story = 4 + candidates;
    int32_t m = 8 + 2 * candidates + 2;  // after the candidates and one zero block
    int32_t segment = std::min(blocks - m, longest_segment);
    // The candidates' entry across the link finishes in the segment's first
    // bytes: the rest of a byte count of 1. The entries follow in step.
    size_t from = static_cast<size_t>(m) * 256 + 2;
    int32_t lead = e - (one_block_data - 8) % e;
    doc.bytes[from + static_cast<size_t>(lead) - 1] = 1;
    from += static_cast<size_t>(lead);
    size_t to = static_cast<size_t>(m + segment) * 256 - 4;
    field_writer w;
    for (size_t at = from; at < to; at += static_cast<size_t>(e)) {
        bool naming = (at - from) / static_cast<size_t>(e) % 4 == 3;
        w.bytes.clear();
        w.be32(static_cast<uint32_t>(naming ? story + 1 : text_block + 1));
        version == 3 ? w.be16(1) : w.be32(1);
        for (size_t k = 0; k < w.bytes.size() && at + k < to; k++)
            doc.bytes[at + k] = w.bytes[k];
    }
    // The nested segments' lengths, laid over the entries; their common
    // link leads to a block where every list fails after one entry, so that
    // the vertices in the segment are not the walk's end.
    for (int32_t s = 0; s < starts && s < segment; s++)
        put_be16(doc, m + s, 0, static_cast<uint32_t>(segment - s));
    int32_t last = 4 + 2 * candidates + 1;
    put_be32(doc, m + segment - 1, 252, static_cast<uint32_t>(last) + 1);
    put_be16(doc, last, 0, 1);  // finishes the entry across the segment's link
    put_small_story(doc, version, story);
    int32_t stories = 1;
    for (int32_t i = 0; i < 2 * candidates; i++) {
        int32_t b = i < candidates ? 4 + i : story + 1 + (i - candidates);
        field_writer h;
        h.be32(INT32_MAX).be32(longest_list(version));
        put_bytes(doc, b, 0, h.bytes);
        fill_entries(doc, version, static_cast<size_t>(b) * 256 + 8, static_cast<size_t>(b) * 256 + 252);
        set_link(doc, b, -(m + (i % starts) + 1));
    }
    return {std::move(doc), stories};
}

// ---- the shapes of the engine's costs: lists read once, claims, stories

// The main chain through about N/2 multi-block segments that start a block
// apart, each as long as the document leaves room for (at most a segment's
// length), so that every segment lies over the ones before it but for its
// last block: claiming each segment whole costs N/2 times a segment.
hostile_doc main_overlap(int, int32_t blocks)
{
    test_doc doc = doc_of_blocks(blocks);
    const int32_t first = 3;
    int32_t count = std::max(1, blocks / 2 - 2);
    int32_t length = std::min(longest_segment, blocks - first - count);
    if (length < 1)
        return {std::move(doc), 0};
    set_link(doc, 2, -(first + 1));
    for (int32_t i = 0; i < count; i++) {
        int32_t start = first + i;
        put_be16(doc, start, 0, static_cast<uint32_t>(length));
        put_be32(doc, start + length - 1, 252, i + 1 == count ? 0 : static_cast<uint32_t>(-(start + 2)));
    }
    return {std::move(doc), 0};
}

// As vertex_flood, with only 16 headers, over two chains that take all the
// blocks after them: every list ends early, so that reading each entry
// costs little, while the engine's vertices cover both chains.
hostile_doc two_chains(int version, int32_t blocks)
{
    test_doc doc = base(blocks);
    std::vector<std::vector<bool>> routes = phase_routes(version);
    int32_t hop_blocks = 0;
    for (const std::vector<bool> &route : routes)
        hop_blocks += 2 * static_cast<int32_t>(route.size());
    const int32_t headers = 16;
    int32_t x1 = 4 + hop_blocks + headers;
    int32_t x2 = x1 + (blocks - x1) / 2;
    if (x2 <= x1 || x2 >= blocks)
        return {std::move(doc), 0};
    int32_t hop = 4;
    std::vector<int32_t> entry_link = lay_two_chains(doc, version, x1, x2, routes, hop);
    for (int32_t i = 0; i < headers; i++)
        put_header_of_pair(doc, version, hop + i, i, entry_link);
    return {std::move(doc), 0};
}

// A header that passes over the one-block segments [first, first +
// segments): a text list of 1-byte entries all naming the text block, as
// many as the segments hold, then one character run and one paragraph run
// over them all.
void put_text_story(test_doc &doc, int version, int32_t first, int32_t segments)
{
    int32_t e = entry_size(version);
    int64_t room = int64_t{segments} * one_block_data - 12 - 2 * (4 + e);
    int32_t entries = static_cast<int32_t>(std::max<int64_t>(1, room / e));
    field_writer w;
    w.be32(static_cast<uint32_t>(entries)).be32(static_cast<uint32_t>(entries * e));
    for (int32_t i = 0; i < entries; i++) {
        w.be32(text_block + 1);
        version == 3 ? w.be16(1) : w.be32(1);
    }
    for (uint32_t id : {7u, 2u}) {
        w.be32(static_cast<uint32_t>(e));
        version == 3 ? w.be16(id) : w.be32(id);
        w.be32(static_cast<uint32_t>(entries));
    }
    std::vector<segment> chain;
    for (int32_t b = first; b < first + segments; b++)
        chain.push_back(single_at(b));
    write_stream(doc, chain, w.bytes, 0);
}

// Headers that all pass: the first over a chain of a quarter of the
// blocks, then headers of 1, 2 and 3 blocks in turn, each a text list of
// 1-byte entries naming the one text block. Every list is read once.
hostile_doc passing_texts(int version, int32_t blocks)
{
    test_doc doc = base(blocks);
    int32_t first = std::max(1, blocks / 4);
    int32_t stories = 0;
    if (4 + first > blocks)
        return {std::move(doc), 0};
    put_text_story(doc, version, 4, first);
    stories++;
    int32_t b = 4 + first;
    for (int32_t i = 0;; i++) {
        int32_t size = 1 + i % 3;
        if (b + size > blocks)
            break;
        put_text_story(doc, version, b, size);
        stories++;
        b += size;
    }
    return {std::move(doc), stories};
}

// Text entries that name the text block with a count of c bytes, read at
// another phase, name a block of the document with 4 bytes: in version 3
// the entry 00 00 00 04 00 cc read from its fifth byte names block c *
// 65536 - 1 (c is the block count / 65536 - 1, at least 1: that block
// lies among the candidates at 16 MiB and from 64 MiB on, past the end
// below 16 MiB, inside X at 32 MiB), in version 4 00 00 00 04 00 00 00
// cc block c - 1 (c is 15, a block the scan reaches first). That block is
// a one-block story. Candidates over the second half, with text lists of
// the largest size, read a chain X of one-block segments of those entries
// over the first half at both phases, through a hop route each that keeps
// the entries in step, and fail on the entry after the 1024 they owe.
// Until the story is claimed both phases pass; after it, the named phase
// fails at once.
hostile_doc late_named(int version, int32_t blocks)
{
    test_doc doc = base(blocks);
    int32_t e = entry_size(version);
    int32_t count = version == 3 ? std::max(1, blocks / 65536 - 1) : 15;
    int64_t named = version == 3 ? int64_t{count} * 65536 - 1 : count - 1;
    field_writer pattern;
    pattern.be32(text_block + 1);
    version == 3 ? pattern.be16(static_cast<uint32_t>(count)) : pattern.be32(static_cast<uint32_t>(count));
    // Writes the entries into block's data from byte from on, starting
    // phase bytes into an entry; returns the phase at the data's end.
    auto fill = [&](int32_t block, int32_t from, int32_t phase) {
        for (int32_t i = from; i < one_block_data; i++)
            doc.bytes[static_cast<size_t>(block) * 256 + static_cast<size_t>(i)] =
                pattern.bytes[static_cast<size_t>(phase + i - from) % pattern.bytes.size()];
        return (phase + one_block_data - from) % e;
    };
    std::vector<std::vector<bool>> routes = phase_routes(version);
    int32_t hop_blocks = 0;
    for (const std::vector<bool> &route : routes)
        hop_blocks += static_cast<int32_t>(route.size());
    // Version 4's named block is the first after the text block; the hops follow it.
    int32_t hop = version == 4 ? static_cast<int32_t>(named) + 1 : 4;
    int32_t x = hop + hop_blocks;
    int32_t candidates_from = x + (blocks - x) / 2;
    if (candidates_from >= blocks)
        return {std::move(doc), 0};
    auto is_named = [&](int32_t b) { return b == named; };
    int32_t previous = -1;
    int32_t phase = 0;
    for (int32_t b = x; b < candidates_from; b++) {
        if (is_named(b))
            continue;
        if (previous >= 0)
            set_link(doc, previous, b + 1);
        else
            x = b;
        phase = fill(b, 0, phase);
        previous = b;
    }
    if (previous < 0)
        return {std::move(doc), 0};
    set_link(doc, previous, 0);
    // For each reading phase (the text entry's and the named block's), the
    // route whose hops bring the stream to X's first byte in step.
    std::vector<int32_t> entry_link;
    std::vector<int32_t> reading;
    for (const std::vector<bool> &route : routes) {
        for (int32_t q : {0, 4}) {
            int32_t at = (q + one_block_data - 8) % e;
            if ((at + hop_bytes(route)) % e != 0)
                continue;
            entry_link.push_back(lay_hops(doc, hop, route, x + 1));
            reading.push_back(q);
            for (size_t h = 0; h < route.size(); h++)
                at = fill(hop + static_cast<int32_t>(h), route[h] ? 2 : 0, at);
        }
        hop += static_cast<int32_t>(route.size());
    }
    // Each list owes what 1024 entries of the text block hold and fails on
    // the entry after them, so that reading each entry costs a bounded
    // amount per candidate.
    const int32_t owed_entries = 1024;
    int32_t stories = 0;
    size_t i = 0;
    for (int32_t b = candidates_from; b < blocks && !entry_link.empty(); b++) {
        if (is_named(b)) {
            put_small_story(doc, version, b);
            stories++;
            continue;
        }
        size_t r = i++ % entry_link.size();
        fill(b, 8, reading[r]);
        field_writer w;
        w.be32(static_cast<uint32_t>(count * owed_entries)).be32(longest_list(version));
        put_bytes(doc, b, 0, w.bytes);
        set_link(doc, b, entry_link[r]);
    }
    if (version == 4 && named < blocks) {
        put_small_story(doc, version, static_cast<int32_t>(named));
        stories++;
    }
    return {std::move(doc), stories};
}

// A one-block story in every block after the text block; with runs, each
// has 12 characters in 12 one-character runs of 12 formats.
hostile_doc story_per_block(int version, int32_t blocks, bool runs)
{
    test_doc doc = base(blocks);
    header_spec h = simple_header(text_block + 1, 1);
    if (runs) {
        h.text_length = 12;
        h.text_blocks = {{text_block + 1, 12}};
        h.char_runs.clear();
        for (int32_t id = 1; id <= 12; id++)
            h.char_runs.push_back({id, 1});
        h.para_runs = {{2, 12}};
    }
    byte_vector header = encode_header(version, h);
    for (int32_t b = 4; b < blocks; b++)
        put_bytes(doc, b, 0, header);
    return {std::move(doc), std::max(0, blocks - 4)};
}

hostile_doc block_stories(int version, int32_t blocks)
{
    return story_per_block(version, blocks, false);
}
hostile_doc run_stories(int version, int32_t blocks)
{
    return story_per_block(version, blocks, true);
}

// A main chain through every block that loops back to its middle.
hostile_doc main_chain_loop(int, int32_t blocks)
{
    test_doc doc = doc_of_blocks(blocks);
    for (int32_t k = 2; k + 1 < blocks; k++)
        set_link(doc, k, k + 2);
    set_link(doc, blocks - 1, blocks / 2);
    return {std::move(doc), -1};
}

}  // namespace

uint32_t hostile_list_limit = INT32_MAX;

const std::vector<hostile_family> &hostile_families()
{
    static const std::vector<hostile_family> families = {
        {"loop-fail", "one self-looping header per two blocks, list sizes of the largest, failing at the end",
         loop_failing},
        {"loop-pass", "the same, passing: each recording pass stops at its loop and keeps a partial story",
         loop_passing},
        {"long-cycle", "four headers entering one cycle through every other block", long_cycle},
        {"main-loop", "a main chain through every block that loops back to its middle", main_chain_loop},
        {"late-fail", "half the blocks are headers entering one chain through the other half, failing at its end",
         late_failing},
        {"late-exact", "the same, each list ending just where the chain ends, so that it is read to the end",
         late_exact},
        {"overlap", "headers whose paragraph list runs through 8 nested multi-block segments over half the document",
         overlapping},
        {"claims-overlap",
         "3N/16 headers a one-block story apart over N/16 nested multi-block segments, lists one entry short of the "
         "stream's end",
         claims_overlap},
        {"claims-chain",
         "N/4 headers a one-block story apart over a chain of N/2 one-block segments, lists one entry short of its end",
         claims_chain},
        {"claims-loop", "the same over a loop: the chain closes on itself", claims_loop},
        {"shared-loop", "N/2 headers with lists of the largest size entering one loop of N/2 one-block segments",
         shared_loop},
        {"shared-loop-shifted",
         "the same with a one-block multi-block segment in the loop: a lap spans 4 passes (3 in version 3)",
         shared_loop_shifted},
        {"recording-overlap",
         "one passing header whose recording pass reads up to 2^31 bytes of zero runs through the nested segments",
         recording_overlap},
        {"nested-overlap",
         "3N/8 headers over N/16 nested multi-block segments, each list one entry short of the end of a segment",
         nested_overlap},
        {"full-memory",
         "walks at every phase of one long chain make more keys than the memory holds (from 8 MiB), then late "
         "failures",
         full_memory},
        {"phase-ends",
         "N/2 headers entering one long multi-block segment at every phase, each list ending at its own point inside",
         phase_ends},
        {"text-claims",
         "text lists in one long multi-block segment; each one-block story moves the first failing entry inside it",
         text_claims},
        {"phase-chains",
         "headers a one-block story apart entering one mixed chain at every phase, lists one entry short of its end",
         phase_chains},
        {"vertex-flood",
         "walks of both kinds through every phase route into two chains, one of one-block segments, one of "
         "one-block multi-block segments: as many vertices as walks can make",
         vertex_flood},
        {"name-flood",
         "text lists entering one long segment at N/64 nested points, one entry in four naming a story between "
         "them: claims fail entries under many slices at once",
         name_flood},
        {"main-overlap",
         "a main chain of N/2 multi-block segments a block apart, each as long as there is room for, up to 32767 "
         "blocks",
         main_overlap},
        {"two-chains",
         "16 headers with lists of the largest size through every phase route into two chains over all the other "
         "blocks, each list ending early",
         two_chains},
        {"passing-texts",
         "passing headers, one over a quarter of the blocks then of 1 to 3 blocks, text lists of 1-byte entries "
         "naming one text block",
         passing_texts},
        {"late-named",
         "text lists of the largest size through a chain of text entries that another phase reads as naming a story "
         "the scan claims late",
         late_named},
        {"block-stories", "a one-block story in every block", block_stories},
        {"run-stories", "a one-block story in every block, 12 characters in 12 one-character runs of 12 formats",
         run_stories},
        {"straddle",
         "run list sizes straddling the link into one long multi-block segment, lists ending at their own points in it",
         straddle},
    };
    return families;
}

bool family_wanted(const char *only, const std::string &family, const std::string &versioned)
{
    return only == nullptr || std::strcmp(only, "all") == 0 || family == only || versioned == only;
}

void write_family_doc(const hostile_family &f, int version, int32_t kib, const std::string &path)
{
    pid_t maker = fork();
    if (maker == 0) {
        write_doc(path, f.make(version, kib * 4).doc);
        _exit(0);
    }
    waitpid(maker, nullptr, 0);
}
