// SPDX-License-Identifier: MIT
// Writes the example documents: a few kilobytes each, a main chain, opaque
// picture blocks and several stories of Mac OS Roman prose. Run it again
// to rebuild examples/*.xpb byte for byte.
//   make_examples OUTPUT-FOLDER
#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include "doc_builder.h"
#include "page/mac_roman.h"

namespace {

// UTF-8 text to Mac OS Roman; "\n" becomes the carriage return of a paragraph end.
byte_vector mac_roman(const std::string &utf8)
{
    // Each UTF-8 sequence is decoded to one code point, so every character yields exactly one
    // output byte. Later lengths count these bytes, not the UTF-8 ones.
    byte_vector out;
    for (size_t i = 0; i < utf8.size();) {
        unsigned char b = static_cast<unsigned char>(utf8[i]);
        uint32_t x = b;
        size_t n = b < 0x80 ? 1 : b < 0xE0 ? 2 : 3;
        // The lead byte keeps its low bits and each continuation byte adds six: é is C3 A9, giving
        // 3 << 6 | 0x29 = 0xE9, and € is E2 82 AC, giving 0x20AC.
        if (n == 2)
            x = ((b & 0x1Fu) << 6) | (static_cast<unsigned char>(utf8[i + 1]) & 0x3Fu);
        if (n == 3)
            x = ((b & 0x0Fu) << 12) | ((static_cast<unsigned char>(utf8[i + 1]) & 0x3Fu) << 6) |
                (static_cast<unsigned char>(utf8[i + 2]) & 0x3Fu);
        i += n;
        if (x == '\n') {
            out.push_back(0x0D);
            continue;
        }
        if (x < 0x80) {
            out.push_back(static_cast<unsigned char>(x));
            continue;
        }
        int found = -1;
        // The table covers only the upper half of the set, so entry k stands for byte 0x80 + k.
        for (int k = 0; k < 128; k++)
            if (mac_roman_to_unicode[k] == x)
                found = k;
        // A character with no match stops the run instead of being replaced, so no example is
        // written with altered text.
        if (found < 0)
            throw std::runtime_error("character outside Mac OS Roman in " + utf8);
        out.push_back(static_cast<unsigned char>(0x80 + found));
    }
    return out;
}

// A document being built from front to back. next_block counts the blocks handed out so far, and
// noise carries on from one filled block to the next. It must start nonzero, because xorshift
// never leaves zero.
struct layout {
    test_doc doc;
    int32_t next_block = 0;
    uint32_t noise = 0x2545F491u;
};

// Hands out the next block, counted from 0, and grows the document with zeros to hold it. Blocks
// come out consecutively, so the order of calls is the layout of the file.
int32_t take_block(layout &l)
{
    int32_t k = l.next_block++;
    l.doc.bytes.resize(static_cast<size_t>(l.next_block) * 256, 0);
    return k;
}

// Opaque bytes such as a picture would hold, from a fixed xorshift sequence.
void fill_noise(layout &l, int32_t block)
{
    for (int i = 0; i < 256; i++) {
        l.noise ^= l.noise << 13;
        l.noise ^= l.noise >> 17;
        l.noise ^= l.noise << 5;
        l.doc.bytes[static_cast<size_t>(block) * 256 + static_cast<size_t>(i)] = static_cast<unsigned char>(l.noise >>
                                                                                                            24);
    }
}

// Puts the text into fresh blocks of up to 256 bytes and lists them.
std::vector<std::pair<int32_t, int32_t>> place_text(layout &l, const byte_vector &text)
{
    std::vector<std::pair<int32_t, int32_t>> entries;
    // Text of 600 bytes becomes entries of 256, 256 and 88; empty text takes no block and gives an
    // empty list.
    for (size_t at = 0; at < text.size(); at += 256) {
        size_t n = std::min<size_t>(256, text.size() - at);
        int32_t k = take_block(l);
        put_bytes(l.doc, k, 0,
                  byte_vector(text.begin() + static_cast<long>(at), text.begin() + static_cast<long>(at + n)));
        // Entries number blocks from 1, while take_block and put_bytes count from 0.
        entries.push_back({k + 1, static_cast<int32_t>(n)});
    }
    return entries;
}

int32_t total(const std::vector<std::pair<int32_t, int32_t>> &entries)
{
    int32_t sum = 0;
    for (const auto &e : entries)
        sum += e.second;
    return sum;
}

const char *quay_text = "The Harbour at Dawn\n"
                        "Before the first ferry, the quay belongs to the gulls and to Zoë, who opens the café "
                        "at half past five. She sets out the chairs, chalks the day’s soup on the board – "
                        "leek & potato, €4 – and waits for the fishermen, who come in smelling of diesel and salt.\n"
                        "“Déjà vu,” says old Anaïs every morning, and every morning Zoë laughs as if she had "
                        "never heard it. The naïve tourists think the façade is new; it is older than the pier, "
                        "older than the lighthouse, almost as old as the argument about who owns the mooring rings.\n"
                        "By seven the harbour is loud. By nine it is only busy.";

const char *signs_text = "Notices on the harbour board\n"
                         "Mooring fee per night: <10 m, 12 €; >10 m, 18 €.\n"
                         "Fresh fish – cash only – salt & pepper at the counter.\n"
                         "Lost: one oar, \"blue\", answers to nothing.\tAsk at the office.";

// Each string ends in a newline and so forms a paragraph of its own. The title is the one line
// without a colon, which add_tide_story allows for.
const std::vector<const char *> tide_lines = {
    "Tide table for the week\n",
    "Monday: high water 06:12, low water 12:31.\n",
    "Tuesday: high water 06:58, low water 13:16.\n",
    "Wednesday: high water 07:41, low water 14:02.\n",
    "Thursday: high water 08:25, low water 14:47.\n",
    "Friday: high water 09:10, low water 15:33.\n",
    "Saturday: high water 09:57, low water 16:20.\n",
    "Sunday: high water 10:46, low water 17:09.\n",
};
// Must stay within 256 bytes, since add_tide_story keeps only the first entry place_text returns
// for it.
const char *tide_refrain = "The sea keeps its own hours; the harbour master keeps his.\n";

// Writes a header that fits one block, with a single paragraph run over the whole text. The
// lengths in char_runs should add up to that of the text.
void add_story(layout &l, int version, int32_t header_block, const std::vector<std::pair<int32_t, int32_t>> &text,
               const std::vector<std::pair<int32_t, int32_t>> &char_runs, int32_t para_id)
{
    header_spec h;
    h.text_blocks = text;
    h.text_length = total(text);
    h.char_runs = char_runs;
    h.para_runs = {{para_id, h.text_length}};
    byte_vector header = encode_header(version, h);
    if (header.size() > 252)
        throw std::runtime_error("header needs a second segment");
    put_bytes(l.doc, header_block, 0, header);
}

// The tide table: every line its own text block, the refrain block named
// after each day, and a character run per piece, so that the header runs
// on into a second segment.
void add_tide_story(layout &l, int version)
{
    // Taken before any text so that the header's first block precedes it; the second is taken only
    // after the text and a block of noise, which keeps the two apart.
    int32_t first = take_block(l);
    int32_t refrain = place_text(l, mac_roman(tide_refrain))[0].first;
    std::vector<std::pair<int32_t, int32_t>> text, runs, paragraphs;
    for (size_t i = 0; i < tide_lines.size(); i++) {
        std::string line_text = tide_lines[i];
        auto line = place_text(l, mac_roman(line_text));
        text.insert(text.end(), line.begin(), line.end());
        // The day in one character format, the times in another.
        size_t cut = line_text.find(':');
        // The first run includes the colon: "Monday:" gives 6 + 1 = 7. The title is cut after its
        // first space, 4 + 1 = 5. This index into UTF-8 matches the converted text only while the
        // characters before the cut are ASCII.
        int32_t head = static_cast<int32_t>(cut == std::string::npos ? line_text.find(' ') : cut) + 1;
        runs.push_back({10, head});
        runs.push_back({11, total(line) - head});
        paragraphs.push_back({20, total(line)});
        // True for i = 2, 4 and 6, after Tuesday, Thursday and Saturday. Each time the same block
        // is named again, so the list has 11 entries over 9 blocks, and text_length counts the
        // refrain three times.
        if (i > 0 && i % 2 == 0) {
            int32_t n = static_cast<int32_t>(mac_roman(tide_refrain).size());
            text.push_back({refrain, n});
            runs.push_back({12, n});
            paragraphs.push_back({21, n});
        }
    }
    fill_noise(l, take_block(l));
    int32_t second = take_block(l);
    header_spec h;
    h.text_blocks = text;
    h.text_length = total(text);
    h.char_runs = runs;
    h.para_runs = paragraphs;
    byte_vector header = encode_header(version, h);
    // Guards the example's purpose: if edited lines shrink or grow the header past these bounds,
    // the build of the examples stops.
    if (header.size() <= 252 || header.size() > 504)
        throw std::runtime_error("the tide header must span exactly two segments");
    write_stream(l.doc, {single_at(first), single_at(second)}, header);
}

// Blocks are taken in file order, so moving a call renumbers everything after it. Both versions
// share the same layout and differ in how their headers are encoded.
test_doc harbour(int version)
{
    layout l;
    for (int i = 0; i < 2; i++)
        fill_noise(l, take_block(l));  // the document header, opaque here

    // Main chain: block 2, a two-block segment, and one more block later on.
    int32_t chain_start = take_block(l);
    int32_t chain_multi = take_block(l);
    // The second block of the segment. Its number is not kept because it is chain_multi + 1, which
    // holds only while nothing is taken between these two calls.
    take_block(l);
    // Noise overwrites all 256 bytes, so this has to come before the link is set in the same block
    // further down.
    fill_noise(l, chain_multi + 1);
    put_be16(l.doc, chain_multi, 0, 2);
    // Links count blocks from 1, and a negative one leads to a segment of several blocks: block 3
    // is written as -4.
    set_link(l.doc, chain_start, -(chain_multi + 1));

    int32_t quay_header = take_block(l);
    auto quay = place_text(l, mac_roman(quay_text));
    add_story(l, version, quay_header, quay, {{1, total(quay)}}, 1);

    fill_noise(l, take_block(l));
    fill_noise(l, take_block(l));
    int32_t chain_end = take_block(l);
    // The link out of a longer segment sits in its last block. It is positive here because
    // chain_end is a single block, which itself stays zero and gets no link.
    set_link(l.doc, chain_multi + 1, chain_end + 1);

    add_tide_story(l, version);

    int32_t signs_header = take_block(l);
    auto signs = place_text(l, mac_roman(signs_text));
    int32_t n = total(signs);
    // The first 29 bytes are the heading with its paragraph end, so this number must follow any
    // change to that line.
    add_story(l, version, signs_header, signs, {{4, 29}, {5, n - 29}}, 2);

    for (int i = 0; i < 3; i++)
        fill_noise(l, take_block(l));
    return l.doc;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc != 2) {
        std::fputs("usage: make_examples OUTPUT-FOLDER\n", stderr);
        return 2;
    }
    std::string folder = argv[1];
    // Each call starts from a fresh layout with the same noise seed, which makes the output
    // repeatable and independent of the order of these two lines.
    write_doc(folder + "/harbour.v4.xpb", harbour(4));
    write_doc(folder + "/harbour.v3.xpb", harbour(3));
    return 0;
}
