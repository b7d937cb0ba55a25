// SPDX-License-Identifier: MIT
// Builds documents from blocks, big-endian fields, links, segments and story
// headers, so that a fixture reads like the document it describes.
#pragma once
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

using byte_vector = std::vector<unsigned char>;

struct test_doc {
    byte_vector bytes;
};

// A document of n zero blocks: its main chain is block 2 alone, ending in a zero link.
test_doc doc_of_blocks(int32_t n);

void put_be32(test_doc &doc, int32_t block, int32_t offset, uint32_t value);
void put_be16(test_doc &doc, int32_t block, int32_t offset, uint32_t value);
void put_bytes(test_doc &doc, int32_t block, int32_t offset, const std::string &text);
void put_bytes(test_doc &doc, int32_t block, int32_t offset, const byte_vector &data);

// The link in bytes 252-255 of a one-block segment at block.
void set_link(test_doc &doc, int32_t block, int32_t link);

// A segment of a chain: a one-block segment (length 0) or a multi-block
// segment of length blocks, whose first two bytes hold that length.
struct segment {
    int32_t first;
    int32_t length;
};
inline segment single_at(int32_t block)
{
    return {block, 0};
}
inline segment multi_at(int32_t block, int32_t length)
{
    return {block, length};
}

// The link value that enters a segment: block + 1, negative for a multi-block one.
int32_t link_to(segment s);

// Data bytes a segment carries.
int32_t segment_data(segment s);

// Lays the stream across the segments in order, linking each to the next
// and the last to final_link. Bytes that do not fit are dropped; the rest
// of each segment's data is left as it was.
void write_stream(test_doc &doc, const std::vector<segment> &segments, const byte_vector &stream,
                  int32_t final_link = 0);

// Big-endian fields appended one after another.
struct field_writer {
    byte_vector bytes;
    field_writer &be32(uint32_t v);
    field_writer &be16(uint32_t v);
};

// A story header. The list sizes default to the entries given; set one to
// write another size in front of the same entries.
struct header_spec {
    int32_t text_length = 0;
    std::vector<std::pair<int32_t, int32_t>> text_blocks;  // (block number from 1, byte count)
    std::vector<std::pair<int32_t, int32_t>> char_runs;    // (format id, character count)
    std::vector<std::pair<int32_t, int32_t>> para_runs;
    int64_t text_list_size = -1;
    int64_t char_list_size = -1;
    int64_t para_list_size = -1;
};

byte_vector encode_header(int version, const header_spec &h);

// A header whose one text block of the given length is covered by one run
// of each kind, with the ids 7 and 2.
header_spec simple_header(int32_t text_block_number, int32_t length);

void write_doc(const std::string &path, const test_doc &doc);

// The whole contents of a stream or a file; empty when it cannot be read.
std::string read_stream(std::FILE *f);
std::string read_file(const std::string &path);

// The fixed frame of every page: what comes before the first story and
// after the last.
extern const std::string page_head;
extern const std::string page_tail;
