// SPDX-License-Identifier: MIT
// Writes the 512 KiB version 3 document whose one story comes within 128
// text entries of the longest a story may be, 2^31 - 1 characters: its
// text list of some 8.4 million entries, each naming 256 bytes, runs
// through nested multi-block segments that all read the same 400 KiB.
//   make_long_story OUTPUT
//
// Segment S_j covers blocks [R + 3j, R + 3j + L_j), L_j = M - 6j, so each
// lies inside the one before; the stream reads S_0, then S_1, and so on.
// The document's bytes repeat one entry, block T and 256 bytes, laid so
// that every segment reads it at the same phase: blocks of 256 bytes,
// strides of 3 blocks (768 bytes, 128 entries) and data that starts 2
// bytes into a segment keep it. What lies inside the outer segments reads
// as entries too: S_j's length sits where an entry's low block number
// bytes are, so that entry names block L_j with 256 bytes; S_j's link, at
// an entry's start, names the one-block hop A_j it enters, which the outer
// segments read before the stream reaches it. A_j (252 bytes, whole
// entries) leads to B_j, a multi-block segment of one block whose 250
// bytes leave the stream 4 bytes into an entry, where S_{j+1} takes it up.
// The last segment's hop holds the two run lists instead.
#include <cstdint>
#include <cstdio>
#include <string>

#include "doc_builder.h"

namespace {

constexpr int32_t doc_blocks = 2048;
constexpr int32_t candidate = 3;
constexpr int32_t text = 4;                // T, the block the repeated entry names
constexpr int32_t first_segment = 6;       // R
constexpr int64_t most_entries = 8388607;  // 256 characters each, the growth rule's last

struct plan {
    int32_t m;     // S_0's blocks
    int32_t n;     // segments
    int32_t last;  // the last segment's blocks
    int64_t entries;
};

int64_t entries_ending_in(int32_t blocks)
{
    return (int64_t{blocks} * 256 - 8) / 6 + 1;
}

// The entries a layout holds: 40 in the header block, those ending in each
// segment, 83 in each pair of hops between segments.
int64_t entries_of(int32_t m, int32_t n, int32_t last)
{
    int64_t e = 40;
    for (int32_t j = 0; j + 1 < n; j++)
        e += entries_ending_in(m - 6 * j) + 83;
    return e + entries_ending_in(last);
}

// The most entries up to most_entries: the segments and hops must fit the
// document, and lengths keep M's remainder mod 3 for the phase.
plan best_plan()
{
    plan best{0, 0, 0, 0};
    for (int32_t n = 2; n < 400; n++) {
        int32_t m = doc_blocks - first_segment - 2 * n;
        m -= ((m - 2) % 3 + 3) % 3;  // 256 M = 2 mod 6
        if (m - 6 * (n - 1) < 8)
            break;
        for (int32_t last = m - 6 * (n - 1); last >= 8; last -= 3) {
            int64_t e = entries_of(m, n, last);
            if (e <= most_entries && e > best.entries)
                best = plan{m, n, last, e};
            if (e <= most_entries)
                break;
        }
    }
    return best;
}

void put_entry(test_doc &doc, int64_t at, uint32_t block)
{
    for (int i = 0; i < 4; i++)
        doc.bytes[static_cast<size_t>(at + i)] = static_cast<unsigned char>(block >> (24 - 8 * i));
    doc.bytes[static_cast<size_t>(at + 4)] = 1;
    doc.bytes[static_cast<size_t>(at + 5)] = 0;
}

void put_be32_at(test_doc &doc, int64_t at, uint32_t v)
{
    for (int i = 0; i < 4; i++)
        doc.bytes[static_cast<size_t>(at + i)] = static_cast<unsigned char>(v >> (24 - 8 * i));
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc != 2) {
        std::fputs("usage: make_long_story OUTPUT\n", stderr);
        return 2;
    }
    plan p = best_plan();
    test_doc doc = doc_of_blocks(doc_blocks);
    std::string prose;
    while (prose.size() < 256)
        prose += "The quay at dawn, the caf\x8e still shut; gulls over the nets.\r";
    put_bytes(doc, text, 0, prose.substr(0, 256));

    // The repeated entry over the whole region, at the phase where S_0's
    // data starts 4 bytes into an entry.
    const int64_t region = int64_t{first_segment} * 256;
    const int64_t origin = region + 2 - 4;
    for (int64_t at = origin; at + 6 <= region + int64_t{p.m} * 256; at += 6)
        put_entry(doc, at, text + 1);
    const int32_t hops = first_segment + p.m;
    for (int32_t j = 0; j < p.n; j++) {
        int32_t start = first_segment + 3 * j;
        int32_t length = j + 1 == p.n ? p.last : p.m - 6 * j;
        int32_t a = hops + 2 * j;
        int32_t b = a + 1;
        put_be16(doc, start, 0, static_cast<uint32_t>(length));
        put_be32_at(doc, int64_t{start + length} * 256 - 4, static_cast<uint32_t>(a + 1));
        if (j + 1 == p.n) {
            field_writer w;
            w.be32(6).be16(1).be32(static_cast<uint32_t>(p.entries * 256));
            w.be32(6).be16(2).be32(static_cast<uint32_t>(p.entries * 256));
            put_bytes(doc, a, 0, w.bytes);
            set_link(doc, a, 0);
            break;
        }
        for (int32_t e = 0; e < 42; e++)
            put_entry(doc, int64_t{a} * 256 + 6 * e, text + 1);
        set_link(doc, a, -(b + 1));
        put_be16(doc, b, 0, 1);
        for (int32_t e = 0; e < 41; e++)
            put_entry(doc, int64_t{b} * 256 + 2 + 6 * e, text + 1);
        put_be32_at(doc, int64_t{b} * 256 + 2 + 246, text + 1);
        put_be32_at(doc, int64_t{b} * 256 + 252, static_cast<uint32_t>(-(first_segment + 3 * (j + 1) + 1)));
    }

    // The header: the text length and the list's size, 40 entries and the
    // first 4 bytes of the next, then the link into S_0.
    field_writer h;
    h.be32(static_cast<uint32_t>(p.entries * 256)).be32(static_cast<uint32_t>(p.entries * 6));
    for (int32_t e = 0; e < 40; e++)
        h.be32(text + 1).be16(256);
    h.be32(text + 1);
    put_bytes(doc, candidate, 0, h.bytes);
    set_link(doc, candidate, -(first_segment + 1));
    write_doc(argv[1], doc);
    std::fprintf(stderr, "S_0 of %d blocks, %d segments, the last of %d blocks: %lld entries, %lld characters\n", p.m,
                 p.n, p.last, static_cast<long long>(p.entries), static_cast<long long>(p.entries * 256));
    return 0;
}
