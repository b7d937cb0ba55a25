// SPDX-License-Identifier: MIT
// Writes a deterministic document of about the given size that looks like
// real work: a main chain, mostly opaque picture bytes, and many stories of
// Mac OS Roman prose (about a tenth of the bytes) whose headers run across
// several one-block segments. A size of NNk gives a small document of NN
// KiB, laid out the same way at a smaller scale; a seed gives another
// document of the same kind.
//   make_realistic VERSION MIB|KIBk OUTPUT [SEED]
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "doc_builder.h"

namespace {

struct generator {
    test_doc doc;
    int version;
    int32_t next = 0;
    uint64_t state = 0x9E3779B97F4A7C15u;

    uint32_t random()
    {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return static_cast<uint32_t>(state >> 16);
    }

    int32_t take(int32_t n)
    {
        int32_t first = next;
        next += n;
        return first;
    }

    void noise(int32_t first, int32_t n)
    {
        unsigned char *p = doc.bytes.data() + static_cast<size_t>(first) * 256;
        for (size_t i = 0; i < static_cast<size_t>(n) * 256; i += 4) {
            uint32_t r = random();
            p[i] = static_cast<unsigned char>(r);
            p[i + 1] = static_cast<unsigned char>(r >> 8);
            p[i + 2] = static_cast<unsigned char>(r >> 16);
            p[i + 3] = static_cast<unsigned char>(r >> 24);
        }
    }
};

// Words in Mac OS Roman: plain ones, and some with the accented letters
// and typographic marks that old documents are full of.
const std::vector<std::string> words = {
    "the",
    "harbour",
    "of",
    "and",
    "a",
    "to",
    "in",
    "was",
    "light",
    "boats",
    "morning",
    "water",
    "ferry",
    "quay",
    "gulls",
    "nets",
    "salt",
    "wind",
    "tide",
    "old",
    "rope",
    "stone",
    "bell",
    "caf\x8e",
    "na\x95ve",
    "fa\x8d"
    "ade",
    "d\x8ej\x88",
    "\x81ngstr\x9am",
    "Zo\x91",
    "\xd2quoted\xd3",
    "se\xa4or",
    "\xdb"
    "4",
    "pi\x8f"
    "ce",
    "\xa5",
    "\xd0",
    "r\x8esum\x8e",
    "H\x9aller",
    "\xc9",
};

std::string paragraph(generator &g)
{
    std::string text;
    uint32_t sentences = 2 + g.random() % 6;
    for (uint32_t s = 0; s < sentences; s++) {
        uint32_t n = 6 + g.random() % 14;
        for (uint32_t w = 0; w < n; w++) {
            std::string word = words[g.random() % words.size()];
            if (w == 0 && word[0] >= 'a' && word[0] <= 'z')
                word[0] = static_cast<char>(word[0] - 32);
            text += word;
            text += w + 1 == n ? ". " : (g.random() % 9 == 0 ? ", " : " ");
        }
    }
    text.back() = '\r';
    return text;
}

// One story: its text in fresh blocks, a run per sentence-ish stretch and
// one per paragraph, and its header in a chain of one-block segments; false,
// with nothing written, when the document has no room left for it.
bool add_story(generator &g, int32_t text_bytes)
{
    std::string text;
    std::vector<int32_t> paragraph_lengths;
    while (static_cast<int32_t>(text.size()) < text_bytes) {
        std::string p = paragraph(g);
        paragraph_lengths.push_back(static_cast<int32_t>(p.size()));
        text += p;
    }
    int32_t text_blocks = static_cast<int32_t>((text.size() + 255) / 256);
    header_spec h;
    h.text_length = static_cast<int32_t>(text.size());
    int32_t first_text = g.next;
    for (int32_t b = 0; b < text_blocks; b++)
        h.text_blocks.push_back({first_text + b + 1, std::min<int32_t>(256, h.text_length - b * 256)});
    for (int32_t left = h.text_length; left > 0;) {
        int32_t n = std::min<int32_t>(left, 40 + static_cast<int32_t>(g.random() % 400));
        h.char_runs.push_back({static_cast<int32_t>(g.random() % 12), n});
        left -= n;
    }
    for (int32_t n : paragraph_lengths)
        h.para_runs.push_back({static_cast<int32_t>(g.random() % 5), n});
    byte_vector header = encode_header(g.version, h);
    auto header_blocks = static_cast<int64_t>((header.size() + 251) / 252);
    if (g.next + text_blocks + header_blocks > static_cast<int64_t>(g.doc.bytes.size() / 256))
        return false;
    g.take(text_blocks);
    std::memcpy(g.doc.bytes.data() + static_cast<size_t>(first_text) * 256, text.data(), text.size());
    std::vector<segment> chain;
    for (size_t at = 0; at < header.size(); at += 252)
        chain.push_back(single_at(g.take(1)));
    write_stream(g.doc, chain, header);
    return true;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc != 4 && argc != 5) {
        std::fputs("usage: make_realistic VERSION MIB|KIBk OUTPUT [SEED]\n", stderr);
        return 2;
    }
    generator g;
    g.version = std::atoi(argv[1]);
    bool small = std::strchr(argv[2], 'k') != nullptr;
    int64_t blocks = int64_t{std::atoi(argv[2])} * (small ? 4 : 4096);
    if (argc == 5)
        g.state ^= uint64_t{std::strtoul(argv[4], nullptr, 10)} * 0xD1B54A32D192ED03u;
    g.doc = doc_of_blocks(static_cast<int32_t>(blocks));
    // What one round below takes at most: a picture, loose blocks and
    // stories with their headers.
    int64_t round = small ? 64 : 1100;
    int32_t small_part = static_cast<int32_t>(std::max<int64_t>(blocks / 16, 1));
    g.noise(g.take(2), 2);
    g.take(1);  // block 2, the main chain's first segment
    int32_t chain_end = 2;
    // Pieces of about 140 KiB: a picture in the main chain, opaque blocks
    // outside it, and about 14 KB of stories of 1 to 12 KiB each.
    bool room = true;
    while (room && g.next + round < blocks) {
        int32_t picture = 1 + static_cast<int32_t>(g.random() % (small ? static_cast<uint32_t>(small_part) : 400));
        if (g.next + picture > blocks)
            break;
        int32_t inside = g.take(picture);
        g.noise(inside, picture);
        put_be16(g.doc, inside, 0, static_cast<uint32_t>(picture));
        set_link(g.doc, chain_end, -(inside + 1));
        int32_t link_block = inside + picture - 1;
        put_be32(g.doc, link_block, 252, 0);
        chain_end = link_block;
        int32_t loose = small ? small_part / 2 + static_cast<int32_t>(g.random() % static_cast<uint32_t>(small_part))
                              : 200 + static_cast<int32_t>(g.random() % 200);
        if (g.next + loose > blocks)
            break;
        g.noise(g.take(loose), loose);
        for (int32_t budget = small ? static_cast<int32_t>(blocks * 256 / 10) : 14000; budget > 0;) {
            int32_t size = small ? 512 + static_cast<int32_t>(g.random() % 2560)
                                 : 1024 + static_cast<int32_t>(g.random() % (11 * 1024));
            room = add_story(g, size);
            if (!room)
                break;
            budget -= size;
        }
    }
    g.noise(g.next, static_cast<int32_t>(blocks) - g.next);
    write_doc(argv[3], g.doc);
    return 0;
}
