// SPDX-License-Identifier: MIT
// Document builder shared by the tests, the example generator and the benchmarks.
#include "doc_builder.h"

#include <cstdio>
#include <stdexcept>

// Builds document images in memory as flat byte vectors of 256-byte blocks and moves whole files
// in and out. A document starts as zeros, and the put functions overwrite fields in place, each
// going through one bounds check that throws before a byte is changed. Story headers are encoded
// separately into a byte vector, which a caller places in one block or lets write_stream spread
// over a chain of linked segments. Numbers are stored high byte first.
test_doc doc_of_blocks(int32_t n)
{
    return test_doc{byte_vector(static_cast<size_t>(n) * 256, 0)};
}

// The offset may run past 255 into later blocks, which is how the link of a multi-block segment is
// reached from its first block. In a one-block document, offset 252 with width 4 ends at 256 and
// passes, while 253 throws.
static size_t at(const test_doc &doc, int32_t block, int32_t offset, size_t width)
{
    size_t pos = static_cast<size_t>(block) * 256 + static_cast<size_t>(offset);
    if (pos + width > doc.bytes.size())
        throw std::out_of_range("field outside the test document");
    return pos;
}

void put_be32(test_doc &doc, int32_t block, int32_t offset, uint32_t value)
{
    size_t p = at(doc, block, offset, 4);
    for (size_t i = 0; i < 4; i++)
        doc.bytes[p + i] = static_cast<unsigned char>(value >> (24 - 8 * i));
}

// Keeps only the low 16 bits of value.
void put_be16(test_doc &doc, int32_t block, int32_t offset, uint32_t value)
{
    size_t p = at(doc, block, offset, 2);
    doc.bytes[p] = static_cast<unsigned char>(value >> 8);
    doc.bytes[p + 1] = static_cast<unsigned char>(value);
}

void put_bytes(test_doc &doc, int32_t block, int32_t offset, const byte_vector &data)
{
    size_t p = at(doc, block, offset, data.size());
    for (size_t i = 0; i < data.size(); i++)
        doc.bytes[p + i] = data[i];
}

void put_bytes(test_doc &doc, int32_t block, int32_t offset, const std::string &text)
{
    put_bytes(doc, block, offset, byte_vector(text.begin(), text.end()));
}

// A negative link is stored in two's complement, so -10 becomes FF FF FF F6.
void set_link(test_doc &doc, int32_t block, int32_t link)
{
    put_be32(doc, block, 252, static_cast<uint32_t>(link));
}

// For block 9 this gives 10, or -10 for a multi-block segment. Adding 1 leaves zero free to mean
// the end of a chain.
int32_t link_to(segment s)
{
    return s.length == 0 ? s.first + 1 : -(s.first + 1);
}

// A multi-block segment loses 2 bytes to its length and 4 to its link, so 3 blocks carry 768 - 6 =
// 762.
int32_t segment_data(segment s)
{
    return s.length == 0 ? 252 : s.length * 256 - 6;
}

void write_stream(test_doc &doc, const std::vector<segment> &segments, const byte_vector &stream, int32_t final_link)
{
    size_t used = 0;
    for (size_t i = 0; i < segments.size(); i++) {
        segment s = segments[i];
        int32_t data_start = 0;
        if (s.length != 0) {
            put_be16(doc, s.first, 0, static_cast<uint32_t>(s.length));
            data_start = 2;
        }
        size_t room = static_cast<size_t>(segment_data(s));
        // Once the stream is used up this is 0, yet the remaining segments still get their lengths
        // and links.
        size_t take = std::min(room, stream.size() - used);
        byte_vector piece(stream.begin() + static_cast<long>(used), stream.begin() + static_cast<long>(used + take));
        put_bytes(doc, s.first, data_start, piece);
        used += take;
        int32_t next = i + 1 < segments.size() ? link_to(segments[i + 1]) : final_link;
        // Counted from the segment's first block: 508 for a length of 2, the last 4 bytes of its
        // second block.
        int32_t link_offset = s.length == 0 ? 252 : s.length * 256 - 4;
        put_be32(doc, s.first, link_offset, static_cast<uint32_t>(next));
    }
}

field_writer &field_writer::be32(uint32_t v)
{
    for (int i = 0; i < 4; i++)
        bytes.push_back(static_cast<unsigned char>(v >> (24 - 8 * i)));
    return *this;
}

field_writer &field_writer::be16(uint32_t v)
{
    bytes.push_back(static_cast<unsigned char>(v >> 8));
    bytes.push_back(static_cast<unsigned char>(v));
    return *this;
}

// The size is in bytes, not entries: two entries give 12 in version 3 and 16 in version 4. An
// override changes only this number, so a list can claim more or less than what follows it.
static void put_list(field_writer &w, int version, int64_t size_override,
                     const std::vector<std::pair<int32_t, int32_t>> &entries, bool id_first)
{
    int32_t entry = version == 3 ? 6 : 8;
    int64_t size = size_override >= 0 ? size_override : static_cast<int64_t>(entries.size()) * entry;
    w.be32(static_cast<uint32_t>(size));
    for (const auto &[a, b] : entries) {
        if (id_first) {  // run: format id (short in version 3), then a 32-bit count
            version == 3 ? w.be16(static_cast<uint32_t>(a)) : w.be32(static_cast<uint32_t>(a));
            w.be32(static_cast<uint32_t>(b));
        } else {  // text block: 32-bit block number, then a count (short in version 3)
            w.be32(static_cast<uint32_t>(a));
            version == 3 ? w.be16(static_cast<uint32_t>(b)) : w.be32(static_cast<uint32_t>(b));
        }
    }
}

// The order of the fields is the format: text length, then the text, character and paragraph
// lists. A simple_header takes 34 bytes in version 3 and 40 in version 4.
byte_vector encode_header(int version, const header_spec &h)
{
    field_writer w;
    w.be32(static_cast<uint32_t>(h.text_length));
    put_list(w, version, h.text_list_size, h.text_blocks, false);
    put_list(w, version, h.char_list_size, h.char_runs, true);
    put_list(w, version, h.para_list_size, h.para_runs, true);
    return w.bytes;
}

header_spec simple_header(int32_t text_block_number, int32_t length)
{
    header_spec h;
    h.text_length = length;
    h.text_blocks = {{text_block_number, length}};
    h.char_runs = {{7, length}};
    h.para_runs = {{2, length}};
    return h;
}

void write_doc(const std::string &path, const test_doc &doc)
{
    std::FILE *f = std::fopen(path.c_str(), "wb");
    if (f == nullptr)
        throw std::runtime_error("cannot create " + path);
    // An empty document's data() may be null, which fwrite may not take.
    size_t n = doc.bytes.empty() ? 0 : std::fwrite(doc.bytes.data(), 1, doc.bytes.size(), f);
    // fclose is tested first so that the file is closed even after a short write, and so that a
    // failure to flush buffered bytes also throws.
    if (std::fclose(f) != 0 || n != doc.bytes.size())
        throw std::runtime_error("cannot write " + path);
}

// Leaves f open for the caller to close.
std::string read_stream(std::FILE *f)
{
    std::string text;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
        text.append(buf, n);
    return text;
}

std::string read_file(const std::string &path)
{
    std::FILE *f = std::fopen(path.c_str(), "rb");
    if (f == nullptr)
        return std::string();
    std::string text = read_stream(f);
    std::fclose(f);
    return text;
}

// Tests compare whole pages with this text and work out block edges from its size, so it must
// match the page writer's output byte for byte.
const std::string page_head = "<!DOCTYPE html PUBLIC \"-//W3C//DTD HTML 3.2//EN\">\n"
                              "<html>\n<head>\n"
                              "<title>The Varnek</title>\n"
                              "<meta http-equiv=\"Content-Type\" content=\"text/html; charset=UTF-8\">\n"
                              "</head>\n<body>\n";
const std::string page_tail = "</body>\n</html>\n";
