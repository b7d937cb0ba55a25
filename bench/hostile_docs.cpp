// SPDX-License-Identifier: MIT
// Generators of the hostile document families, all in version 4.
#include "hostile_docs.h"

namespace {

const int32_t text_block = 3;  // holds "x"; every header names it
const uint32_t huge_list = 0x7FFFFFF8u;  // the largest list size that is whole entries

test_doc base(int32_t blocks)
{
    test_doc doc = doc_of_blocks(blocks);
    put_bytes(doc, text_block, 0, std::string("x"));
    return doc;
}

// A one-character story whose paragraph list is as long as a list can be:
// its runs are read from wherever the header's chain leads. With a closing
// run of one character it passes once its zero runs are used up.
byte_vector long_paragraph_header(bool closing_run)
{
    field_writer w;
    w.be32(1).be32(8).be32(text_block + 1).be32(1);
    w.be32(8).be32(7).be32(1);
    w.be32(huge_list);
    if (closing_run)
        w.be32(2).be32(1);
    return w.bytes;
}

// Each candidate links to a block of its own that links to itself.
test_doc self_loops(int32_t blocks, bool passing)
{
    test_doc doc = base(blocks);
    for (int32_t k = 4; k + 1 < blocks; k += 2) {
        put_bytes(doc, k, 0, long_paragraph_header(passing));
        set_link(doc, k, k + 2);
        set_link(doc, k + 1, k + 2);
    }
    return doc;
}

test_doc loop_failing(int32_t blocks) { return self_loops(blocks, false); }
test_doc loop_passing(int32_t blocks) { return self_loops(blocks, true); }

// Four candidates that enter one cycle through all the other blocks.
test_doc long_cycle(int32_t blocks)
{
    test_doc doc = base(blocks);
    for (int32_t k = 4; k < 8; k++) {
        put_bytes(doc, k, 0, long_paragraph_header(false));
        set_link(doc, k, 9);
    }
    for (int32_t k = 8; k < blocks; k++)
        set_link(doc, k, k + 2 < blocks + 1 ? k + 2 : 9);
    set_link(doc, blocks - 1, 9);
    return doc;
}

// Half the blocks are candidates that all enter one chain through the
// other half, which ends with a zero link: every dry run reads it all.
test_doc late_failing(int32_t blocks)
{
    test_doc doc = base(blocks);
    int32_t chain = blocks / 2;
    for (int32_t k = 4; k < chain; k++) {
        put_bytes(doc, k, 0, long_paragraph_header(false));
        set_link(doc, k, chain + 1);
    }
    for (int32_t k = chain; k + 1 < blocks; k++)
        set_link(doc, k, k + 2);
    return doc;
}

// As late_failing, but each paragraph list is exactly as long as the
// chain, so that it ends where the chain does and fails on its sum: no
// dry run can stop before the end of its list.
test_doc late_exact(int32_t blocks)
{
    test_doc doc = late_failing(blocks);
    int32_t chain = blocks / 2;
    // 31 entries fit in a candidate after its 32 header bytes, with 4 bytes
    // over; the chain's 252-byte blocks then hold 31.5 entries each.
    int64_t entries = 28 + int64_t{blocks - 1 - chain} * 252 / 8;
    for (int32_t k = 4; k < chain; k++)
        put_be32(doc, k, 28, static_cast<uint32_t>(entries * 8));
    return doc;
}

// Nested multi-block segments S_i = [r + i, r + m - i) over the last half
// of the document, linked S_0 -> S_1 -> ... through two hop blocks each, so
// that every dry run reads the region about eight times over. The record
// phase is kept so that every inner length field falls on a run's id and
// every inner link on a count, which the text length (from a text list
// shared by all headers) absorbs; the last segment's zero link fails.
test_doc overlapping(int32_t blocks)
{
    test_doc doc = base(blocks);
    const int32_t nested = 8;
    const int32_t entries = blocks / 4;  // a text length of 64 per block outweighs the counts read
    int32_t candidates = blocks / 16;
    int32_t list = 4 + candidates;
    int32_t list_length = (entries * 8 + 64) / 256 + 1;
    int32_t first_hop = list + list_length;
    int32_t hops = first_hop + 1;
    int32_t region = hops + 2 * nested;
    int32_t m = blocks - region;

    field_writer w;
    w.be32(static_cast<uint32_t>(entries) * 256).be32(static_cast<uint32_t>(entries) * 8);
    for (int32_t i = 0; i < entries; i++)
        w.be32(text_block + 1).be32(256);
    w.be32(8).be32(7).be32(static_cast<uint32_t>(entries) * 256);
    w.be32(huge_list);
    // The runs start on a whole entry; 252 bytes in the candidate, 2 mod 8
    // in the shared segment and 252 in a hop leave the stream two bytes
    // into an entry as it enters S_0.
    for (int32_t k = 4; k < list; k++)
        write_stream(doc, {single_at(k), multi_at(list, list_length)}, w.bytes, first_hop + 1);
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
    return doc;
}

// A main chain through every block that loops back to its middle.
test_doc main_chain_loop(int32_t blocks)
{
    test_doc doc = doc_of_blocks(blocks);
    for (int32_t k = 2; k + 1 < blocks; k++)
        set_link(doc, k, k + 2);
    set_link(doc, blocks - 1, blocks / 2);
    return doc;
}

}  // namespace

const std::vector<hostile_family> &hostile_families()
{
    static const std::vector<hostile_family> families = {
        {"loop-fail", "one self-looping header per two blocks, list sizes 2^31-8, failing at the end",
         loop_failing, true},
        {"loop-pass", "the same, passing: each recording pass stops at its loop and keeps a partial story",
         loop_passing, true},
        {"long-cycle", "four headers entering one cycle through every other block", long_cycle, true},
        {"main-loop", "a main chain through every block that loops back to its middle", main_chain_loop, true},
        {"late-fail", "half the blocks are headers entering one chain through the other half, failing at its end",
         late_failing, false},
        {"late-exact", "the same, each list ending just where the chain ends, so that it is read to the end",
         late_exact, false},
        {"overlap", "headers whose paragraph list runs through 8 nested multi-block segments over half the document",
         overlapping, false},
    };
    return families;
}
