// SPDX-License-Identifier: MIT
// A slow reading of a document that shares no code with the converter: the
// format's algorithm written out step by step (the chain read a byte at a
// time, every entry read, the characters kept one by one, the page written
// a byte at a time through its own Mac OS Roman table), for the tests to
// hold the converter's answers against.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

// The Mac OS Roman characters of the bytes 0x80 to 0xFF, by byte - 0x80.
extern const uint32_t reference_mac_roman[128];

struct reference_story {
    int32_t candidate;  // the header's block, counted from 0
    std::vector<unsigned char> codes;
    std::vector<int32_t> char_ids;
    std::vector<int32_t> para_ids;
};

enum reference_end {
    reference_whole,      // the page is written
    reference_bad_chain,  // the main chain leaves the document, loops or has a bad length
    reference_too_long,   // the reading needed more than its budget of steps
};

struct reference_result {
    reference_end end;
    std::vector<reference_story> stories;
    std::vector<unsigned char> claims;  // the block map after the scan
    std::string page;                   // empty unless end is reference_whole
};

// The budget that the comparisons give a document: steps of the stream
// reader, characters kept and page bytes, together.
constexpr int64_t reference_default_budget = int64_t{1} << 26;

// Reads the size bytes at bytes (a whole number of blocks) as format
// version 3 or 4, spending at most budget steps.
reference_result reference_read(const unsigned char *bytes, int64_t size, int version, int64_t budget);

// The page of a story table, written one byte at a time.
std::string reference_page(const std::vector<reference_story> &stories);

// What one byte becomes on the page.
std::string reference_char(unsigned char b);
